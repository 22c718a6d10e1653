/*
 * Lays out the fields of a page source or a branch in one fixed byte order and hashes the buffer.
 * Any change to the order, widths or domain text changes every fingerprint.
 */
#include "scan/s2b_fingerprints.h"

#include <algorithm>

#include "foundation/sha256.h"
#include "workstore/sql_helpers.h"

namespace zediz::internal {

// Length prefixes keep neighbouring texts apart: "ab" then "c" differs from "a" then "bc". The
// local ids are part of the hash, so renumbering candidates or contents changes the result.
std::string compute_page_source_id(const std::string& scan_generation, int64_t candidate_id,
                                   int64_t artifact_id, int64_t source_id, int64_t virtual_sector,
                                   int64_t content_id, const std::string& artifact_sha256) {
    std::string buffer = "ZeDIZ.scan.s2b.page_source.v2";
    append_length_prefixed_text(buffer, scan_generation);
    for (const int64_t value : {candidate_id, artifact_id, source_id, virtual_sector, content_id}) {
        append_u64_be(buffer, static_cast<uint64_t>(value));
    }
    append_length_prefixed_text(buffer, artifact_sha256);
    return sha256_hex(buffer);
}

// Takes the pages by value because it sorts them.
std::string compute_s2b_branch_fingerprint(const S2bRelationKey& key, const std::string& kind,
                                           const std::string* parent_key,
                                           const std::string& branch_key,
                                           std::vector<S2bBranchFingerprintPage> pages) {
    std::string buffer = "ZeDIZ.scan.s2b.branch.v2";
    append_u64_be(buffer, key.system_id);
    append_u64_be(buffer, key.timeline);
    append_u64_be(buffer, key.spc);
    append_u64_be(buffer, key.db);
    append_u64_be(buffer, key.rel);
    append_u64_be(buffer, key.fork);
    append_length_prefixed_text(buffer, kind);
    append_length_prefixed_text(
        buffer, parent_key != nullptr ? std::string_view(*parent_key) : std::string_view());
    append_length_prefixed_text(buffer, branch_key);
    // Pages for blocks 9 and 2 are hashed as 2, then 9. Entries with the same block keep the order
    // they were passed in.
    std::stable_sort(pages.begin(), pages.end(),
                     [](const S2bBranchFingerprintPage& a, const S2bBranchFingerprintPage& b) {
                         return a.absolute_block < b.absolute_block;
                     });
    for (const S2bBranchFingerprintPage& page : pages) {
        append_u64_be(buffer, page.absolute_block);
        append_length_prefixed_text(buffer, page.content_sha256);
        append_length_prefixed_text(buffer, page.role);
    }
    return sha256_hex(buffer);
}

}  // namespace zediz::internal
