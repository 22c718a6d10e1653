#pragma once
// The stage-2a WAL evidence as the work store receives it (S2aEvidenceBundle, built and owned
// by stage 2a; the store only reads it), the stored generation row as read back
// (S2aGenerationRow), and one sealed stage-1 artifact with its candidate
// (ScanArtifactRecord), the input of stage 2a. Plain values.
//
// Local ids are numbers the stage gives its islands, records and block references so that
// they can refer to each other before the rows have database ids.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

struct S2aGenerationRow {
    bool exists = false;
    std::string state;
    bool active = false;  // true only when the column holds 1
    std::string algorithm_version;
    std::string inventory_fingerprint;
    std::string report_json;
};

struct ScanArtifactRecord {
    int64_t artifact_id = 0;
    int64_t candidate_id = 0;
    int64_t source_id = 0;
    int64_t virtual_sector = 0;
    std::string candidate_kind;  // "relation" or "wal"
    std::string relative_path;
    int64_t byte_size = 0;
    std::string sha256;
};

// The validation verdict of one WAL-kind artifact.
struct WalPageEvidence {
    int64_t artifact_id = 0;
    bool identity_resolved = false;
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint64_t page_addr = 0;        // xlp_pageaddr
    uint32_t remaining_bytes = 0;  // xlp_rem_len
    bool long_header = false;
    std::string validation_state;  // "accepted", "duplicate" or "rejected"
    std::string reason_token;
};

struct WalIslandEvidence {
    int64_t local_id = 0;
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint64_t start = 0;  // start of its first record
    uint64_t end = 0;    // end of its last record
    int32_t record_count = 0;
};

struct WalRecordEvidence {
    int64_t local_id = 0;
    int64_t island_id = 0;  // island local id
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t prev = 0;  // xl_prev
    uint32_t total_length = 0;
    uint32_t transaction_id = 0;
    uint8_t resource_manager = 0;
    uint8_t info = 0;
    uint32_t stored_crc = 0;
    bool crossed_page = false;
    std::vector<int64_t> artifact_ids;  // the WAL page artifacts the record was read from
};

struct WalBlockRefEvidence {
    int64_t local_id = 0;
    int64_t record_id = 0;  // record local id
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint64_t end = 0;  // end of its record
    uint8_t block_id = 0;
    uint32_t tablespace_oid = 0;
    uint32_t database_oid = 0;
    uint32_t relation_number = 0;
    uint8_t fork = 0;
    uint32_t block_number = 0;
    bool has_image = false;
    bool apply_image = false;
    bool has_data = false;
    bool will_init = false;
    bool same_relation = false;
    uint16_t image_length = 0;
    uint16_t hole_offset = 0;
    uint16_t hole_length = 0;
    uint8_t image_info = 0;
};

// A relation-page candidate whose page LSN equals the end of a record that references a block.
struct RelationWalLinkEvidence {
    int64_t candidate_id = 0;
    int64_t block_ref_id = 0;  // block-reference local id
    uint64_t page_lsn = 0;
};
using RelationWalLink = RelationWalLinkEvidence;

// The outcome for one relation-kind candidate.
struct RescueEvidence {
    int64_t candidate_id = 0;
    uint64_t page_lsn = 0;
    int32_t candidate_count = 0;  // its number of links
    std::string reason_token;
};

struct S2aEvidenceBundle {
    std::vector<WalPageEvidence> page_evidence;
    std::vector<WalIslandEvidence> islands;
    std::vector<WalRecordEvidence> records;
    std::vector<WalBlockRefEvidence> block_refs;
    std::vector<RelationWalLinkEvidence> relation_links;
    std::vector<RescueEvidence> rescue_evidence;
};

}  // namespace zediz::internal
