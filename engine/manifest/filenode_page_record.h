#pragma once
// One row of cat_filenode_page, the engine's index of PostgreSQL pages: which relation and
// block a page image belongs to, where its 8192 bytes can be read (path and offset), from
// which source and manifest generation it comes, and what it holds.
//
// content_state: "unattributed" (nothing read), "valid_pg" (non-zero page whose header
// passes, and its data checksum when it was verified), "new_zero" (8192 zero bytes, as
// PostgreSQL leaves a block it extended but never wrote), "corrupt" (non-zero page with a
// failing header or checksum), "logical_valid" (a page proven by WAL whose LSN equals the
// record's end).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manifest/verified_file.h"

namespace zediz::internal {

struct FilenodePageRecord {
    std::int64_t id = 0;
    std::string identity_kind = "physical";  // "physical" or "logical"
    std::string authority_kind = "none";     // "none", "complete_fpi", "complete_replay"
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t relation_manifest_id = 0;
    std::int64_t latest_record_end_lsn = 0;
    std::string content_state = "unattributed";
    bool locator_known = false;
    std::int64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::int32_t fork = 0;
    bool block_known = false;
    std::int64_t absolute_block_number = -1;
    std::string img_path;  // UTF-8, lexical normal form once stored
    std::int64_t materialized_offset = 0;
    std::int32_t score = 0;
    std::string proof_kind;               // filled by the proven-page readers
    std::shared_ptr<VerifiedFile> lease;  // likewise; the writer ignores both and `id`
    // For the writer only (never stored): the page comes from a cluster with data checksums,
    // so a non-zero page whose checksum (at `absolute_block_number`) fails is "corrupt".
    bool verify_page_checksum = false;

    // The 8192 bytes of the page through its lease. False, with `bytes` empty, without a
    // lease, for a negative materialized offset, or when the read fails or returns another
    // length; `error` (when given) then holds the lease's text or "page_lease_missing",
    // "page_offset_negative", "page_read_short".
    bool read_page(std::vector<std::uint8_t>& bytes, std::string* error = nullptr) const;
};

}  // namespace zediz::internal
