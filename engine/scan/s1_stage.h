#pragma once
// Stage S1: every 512-byte sector of every scan source is tested as the start of an
// 8192-byte window; each window that is a PostgreSQL 16 WAL page or a plausible PostgreSQL 16
// relation page becomes a sealed artifact file of a new S1 generation, each sector that
// cannot be read becomes a gap row.
//
// The artifacts of a chunk are made durable and sealed together (S1ArtifactBatch): one data
// flush, one folder flush and one transaction per chunk, or per batch of a share of the
// descriptor limit when a chunk holds more hits, and before each progress report. The
// counters count sealed artifacts only; a cancel seals the batch written before the stage
// ends.
//
// Runs on the calling thread and starts none; the work store is used by this thread only.
// Memory: one chunk buffer of at most 32,783 sectors (16,784,896 bytes), kept for all of a
// source's chunks, one window buffer, a gap set of at most 16 sectors and one batch of
// pending artifacts (names and descriptors, never page bytes), whatever the size of the
// sources.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cancel.h"
#include "foundation/progress.h"
#include "sources/sector_stream.h"

namespace zediz::internal {

class WorkStore;
struct S1ArtifactFolder;
class S1ArtifactBatch;

struct S1ScanResult {
    bool ok = false;
    bool cancelled = false;
    uint32_t sources = 0;
    int32_t relation_candidates = 0;
    int32_t wal_candidates = 0;
    int32_t known_non_pg16_wal_pages = 0;
    uint64_t sectors_scanned = 0;
    uint64_t logical_bytes_scanned = 0;
    uint64_t requested_read_bytes = 0;
    uint64_t read_calls = 0;
    uint64_t peak_scan_buffer_bytes = 0;
    uint64_t elapsed_ms = 0;
    uint64_t gap_sectors = 0;
    int32_t degraded_sources = 0;
    std::string generation;
    std::string report_json;
    std::string error;
};

inline constexpr uint32_t kS1ChunkWindows = 32768;
inline constexpr uint32_t kS1WindowSectors = 16;
inline constexpr uint32_t kS1CancelEveryWindows = 2048;

// Opens the sources of `specs` in order (all or none), scans them and finishes the
// generation "complete", "cancelled" or "failed". `ok` only for "complete"; `error` holds
// one token on failure (empty when cancelled). Exceptions of the callbacks or of allocation
// pass to the caller, leaving the generation 'collecting'.
S1ScanResult run_scan_stage_s1(WorkStore& store, const std::vector<ScanSourceSpec>& specs,
                               const ProgressCallback& progress, const CancelCallback& cancel);

// The same with the sources opened by `opener` instead of open_scan_source (same contract:
// a stream, or none and one token in the error text). For sources that no file can stand for,
// such as a stream that fails chosen reads.
using ScanSourceOpener =
    std::function<std::unique_ptr<SectorStream>(const ScanSourceSpec&, std::string*)>;
S1ScanResult run_scan_stage_s1_with_opener(WorkStore& store,
                                           const std::vector<ScanSourceSpec>& specs,
                                           const ScanSourceOpener& opener,
                                           const ProgressCallback& progress,
                                           const CancelCallback& cancel);

// One source of kind 0 (recognised from its content), whole, per path, in the order given.
S1ScanResult run_scan_stage_s1_on_paths(WorkStore& store, const std::vector<std::string>& paths,
                                        const ProgressCallback& progress,
                                        const CancelCallback& cancel);

// "s1_<microseconds since 1970 UTC>_<process-wide counter>".
std::string make_s1_generation_id();

// The one-line report document of a result in `state`.
std::string build_s1_report_json(const S1ScanResult& result, const std::string& state);

// What the stage's per-source scan shares with page detection and progress.
struct S1ScanContext {
    S1ScanResult* result = nullptr;
    WorkStore* store = nullptr;
    const S1ArtifactFolder* folder = nullptr;
    S1ArtifactBatch* batch = nullptr;
    uint32_t ordinal = 0;
    int64_t source_id = 0;
    const ProgressCallback* progress = nullptr;
    uint64_t total_windows = 0;
    std::chrono::steady_clock::time_point last_report{};
};

// Tests the window at `virtual_sector` and adds it to the batch when it is a page (sealing
// the batch when it is full); false only when writing or sealing failed (the token is in the
// result's `error`).
bool detect_page_at_sector(S1ScanContext& context, uint64_t virtual_sector, const uint8_t* window);

// Seals the pending batch and counts what it sealed; false with the token in the result's
// `error`.
bool seal_s1_artifacts(S1ScanContext& context);

// Counts one tested window start and reports progress when due, after sealing the pending
// batch; false only when that seal failed (the token is in the result's `error`).
bool report_s1_progress(S1ScanContext& context);

}  // namespace zediz::internal
