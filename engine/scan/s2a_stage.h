#pragma once
// Stage S2a: the WAL pages of a complete stage-1 generation proved, decoded into records and
// islands, and every relation page matched by its page LSN to the block references of the
// records ending there; published in one work-store transaction, or a stored equal
// generation re-proved and reused without reading any artifact.
//
// Runs on the calling thread. Memory: the evidence rows (per WAL page its header entry, artifact
// ids and digest) plus one decode piece; page bytes are read back from the verified artifacts
// when needed and relation artifacts are read one at a time, so the WAL's size never decides.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/cancel.h"
#include "foundation/progress.h"
#include "scan/s2a_artifact_read.h"

namespace zediz::internal {

class WorkStore;

inline constexpr char kS2aAlgorithmVersion[] = "zediz16.s2a.wal_evidence.v2";

S2aEvidenceResult run_scan_stage_s2a(WorkStore& store, const std::string& generation,
                                     const ProgressCallback& progress,
                                     const CancelCallback& cancel);

std::string build_s2a_report_json(const S2aEvidenceResult& result, const std::string& state);
// Fills `result` (ok true) from a complete report; false leaves it untouched.
bool validate_s2a_report_json(const std::string& report, S2aEvidenceResult& result);
// The digits after the first "<key>": of `json`; false unless they start right there and
// the value is at most 2147483647.
bool json_integer_field(const std::string& json, const std::string& key, int32_t& value);

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS
// Test builds only: pages per decode piece of later runs (0: each window in one piece). Not
// for use while a stage runs on another thread.
void set_s2a_decode_piece_pages(size_t pages);
#endif

}  // namespace zediz::internal
