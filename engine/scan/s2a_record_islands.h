#pragma once
// Record islands and page-LSN matching of stage S2a. The island builder lives for one stage
// run across every decode window: it drops records already taken (windows can decode a record
// twice), opens a new island where the decoder could not verify a back-link, traces each
// record to the artifacts of every page it occupies, and indexes block references by their
// record's end position, which is what the page LSN of the page a record changed holds.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pgformat/wal_record_types.h"
#include "scan/s2a_artifact_read.h"
#include "workstore/s2a_evidence_records.h"

namespace zediz::internal {

// (system identifier, timeline, page address) -> artifact ids of the accepted page.
using WalPageProvenance = std::map<std::tuple<uint64_t, uint32_t, uint64_t>, std::vector<int64_t>>;

struct WalIslandBuilder {
    std::set<std::tuple<uint64_t, uint32_t, uint64_t, uint64_t>>
        taken;  // sysid, timeline, start, end
    int64_t next_island = 1;
    int64_t next_record = 1;
    int64_t next_block_ref = 1;
    S2aEvidenceBundle* bundle = nullptr;
    WalPageProvenance provenance;
    std::map<uint64_t, std::vector<int64_t>> refs_by_end;  // record end -> block-reference ids
    int64_t current_island = 0;  // of the window being built; 0 = none yet
};

// One window's kept records, in decoder order. False when a record occupies a page without an
// accepted artifact (the stage fails with "s2a_record_provenance_failed").
bool build_wal_record_islands(WalIslandBuilder& builder, const std::vector<WalRecord>& records);

// The same in steps: a window begins with no current island, and its records may come in any
// number of consecutive parts; the evidence is that of one call over all of them.
void begin_wal_window(WalIslandBuilder& builder);
bool add_wal_window_records(WalIslandBuilder& builder, const std::vector<WalRecord>& records);

// Appends the relation artifact's links and rescue evidence and counts it in `result`.
void match_relation_page(WalIslandBuilder& builder, const VerifiedScanArtifact& artifact,
                         S2aEvidenceResult& result);

}  // namespace zediz::internal
