#pragma once
// Stage S2b, the rescue pool: every verified relation page of a complete scan generation
// stored once in pack files, with every place it was found, every relation block WAL says it
// may belong to, the competing contents per block and the branches over each relation fork.
// A complete stored generation built from the same evidence is re-proved by the full audit
// and taken over; otherwise a new one is written whole to a stage folder, moved to its pack
// folder name and published in one work-store transaction. The stage either publishes a
// complete generation or leaves task.db as it was (a failed build leaves no folder of its
// own behind, except that a failed stage-folder creation keeps what it made).
//
// Runs on the calling thread, takes no lock. Memory: the candidate list with its links, the
// generation's rows and one page at a time; page bytes go straight into the open pack.
// Progress: 0, then (i + 1) * 35 / c after every 256th and the last candidate, then 100; the
// cancel callback is asked before each candidate only.

#include <string>

#include "foundation/cancel.h"
#include "foundation/progress.h"
#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

class WorkStore;

inline constexpr char kS2bAlgorithmVersion[] = "zediz16.s2b.rescue_first.v2";

// The callbacks are taken over (moved in) and may be empty.
S2bRescueResult run_scan_stage_s2b(WorkStore& store, const std::string& scan_generation,
                                   ProgressCallback progress, CancelCallback cancel);
S2bRescueResult build_s2b_rescue_generation(WorkStore& store, const std::string& scan_generation,
                                            ProgressCallback progress, CancelCallback cancel);

}  // namespace zediz::internal
