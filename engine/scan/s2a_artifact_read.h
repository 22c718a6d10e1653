#pragma once
// The result of stage S2a and the read-back of one sealed stage-1 artifact: the artifact's
// bytes are used only after its recorded size and SHA-256 are proved against the file.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "workstore/s2a_evidence_records.h"

namespace zediz::internal {

class WorkStore;

struct S2aEvidenceResult {
    bool ok = false;
    bool cancelled = false;
    int32_t wal_artifacts = 0;
    int32_t wal_pages_accepted = 0;
    int32_t wal_pages_rejected = 0;
    int32_t wal_record_islands = 0;
    int32_t wal_records = 0;
    int32_t wal_block_refs = 0;
    int32_t relation_candidates = 0;
    int32_t matched_relation_candidates = 0;
    int32_t unmatched_relation_candidates = 0;
    int32_t multiple_ref_candidates = 0;
    int32_t isolated_wal_chains = 0;
    int32_t wal_crc_failures = 0;
    int32_t wal_continuation_failures = 0;
    int32_t wal_decode_failures = 0;
    int32_t wal_previous_chain_failures = 0;
    std::string report_json;
    std::string error;
};

struct VerifiedScanArtifact {
    ScanArtifactRecord record;
    std::array<uint8_t, 8192> bytes{};
};

// Reads the artifact's file below the task folder and proves it. On false `error` holds one
// of "s2a_artifact_metadata_invalid", "s2a_artifact_path_invalid",
// "s2a_artifact_containment_failed", "s2a_artifact_read_failed",
// "s2a_artifact_integrity_failed", and `artifact` is untouched. The file is opened relative
// to its proved folder without following a link, and read through that handle.
bool read_verified_scan_artifact(const WorkStore& store, const ScanArtifactRecord& record,
                                 VerifiedScanArtifact& artifact, std::string* error);

// Entries whose validation state is "accepted" or "duplicate".
int32_t count_accepted_wal_pages(const std::vector<WalPageEvidence>& page_evidence);

}  // namespace zediz::internal
