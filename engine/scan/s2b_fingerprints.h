#pragma once
// Keys of the rescue pool and the two fingerprints whose bytes the rescue stage lays out.
// Canonical bytes: a fixed domain text first (no length), integers as 8 big-endian bytes,
// texts as an 8-byte big-endian length and their bytes; the fingerprint is the lower-case
// SHA-256 hex of the whole buffer. Neither function can fail; both are pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zediz::internal {

// One relation fork of one WAL stream; ordered member by member, each unsigned.
struct S2bRelationKey {
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint32_t spc = 0;
    uint32_t db = 0;
    uint32_t rel = 0;
    uint8_t fork = 0;
    auto tie() const { return std::tie(system_id, timeline, spc, db, rel, fork); }
    bool operator<(const S2bRelationKey& other) const { return tie() < other.tie(); }
    bool operator==(const S2bRelationKey& other) const { return tie() == other.tie(); }
};

// One block of a relation fork; ordered by the relation key, then the block.
struct S2bBlockKey {
    S2bRelationKey relation;
    uint32_t absolute_block = 0;
    bool operator<(const S2bBlockKey& other) const {
        if (relation < other.relation) return true;
        if (other.relation < relation) return false;
        return absolute_block < other.absolute_block;
    }
};

// The lineage fingerprint of one page source ("ZeDIZ.scan.s2b.page_source.v2").
std::string compute_page_source_id(const std::string& scan_generation, int64_t candidate_id,
                                   int64_t artifact_id, int64_t source_id, int64_t virtual_sector,
                                   int64_t content_id, const std::string& artifact_sha256);

// One page of a branch as its fingerprint sees it: block, content digest, role.
struct S2bBranchFingerprintPage {
    uint32_t absolute_block = 0;
    std::string_view content_sha256;
    std::string_view role;
};

// The fingerprint of one branch ("ZeDIZ.scan.s2b.branch.v2"). `parent_key` null: no parent
// (an empty text). The pages are sorted by block here; the caller's order does not matter.
std::string compute_s2b_branch_fingerprint(const S2bRelationKey& key, const std::string& kind,
                                           const std::string* parent_key,
                                           const std::string& branch_key,
                                           std::vector<S2bBranchFingerprintPage> pages);

}  // namespace zediz::internal
