/*
 * Slides a page-sized window one sector at a time over the sources and saves each hit as an
 * artifact file. The run first begins a generation in the store, checks the task's identity, pins
 * the artifact folder and records the sources. scan_one_source then reads chunks and hands their
 * windows to detect_page_at_sector, which adds hits to a shared batch. Counters, batch and current
 * source travel in one S1ScanContext. Hits are counted only when seal_s1_artifacts succeeds: on a
 * full batch, before a progress report and after a chunk.
 */
#include "scan/s1_stage.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>

#include "pgformat/page_header.h"
#include "scan/s1_artifact_batch.h"
#include "scan/s1_artifact_files.h"
#include "sources/source_open.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps two generation ids apart when both are made within the same microsecond.
std::atomic<uint64_t> g_generation_counter{0};

constexpr uint64_t kProgressEveryWindows = 10000;
// The clock is read once per this many windows; a due report waits at most that long.
constexpr uint64_t kProgressClockEvery = 64;

// A source that is open and recorded but not yet scanned. `start_sector` and `sector_count` are
// the range to scan, which may be smaller than the stream's own capacity; `source_id` is filled by
// the store's insert.
struct OpenedScanSource {
    std::unique_ptr<SectorStream> stream;
    int64_t source_id = 0;
    uint32_t ordinal = 0;
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
};

// An empty callback means the run cannot be cancelled.
bool cancel_requested(const CancelCallback& cancel) { return cancel && invoke_cancel(cancel); }

uint64_t elapsed_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Sectors known unreadable in the current stretch of one source. Windows only move forward,
// so a sector below the current window start is never asked about again and is dropped: the
// set never holds more than one window's sectors.
class GapSet {
  public:
    // True only for a sector not yet in the set, which is how overlapping windows avoid recording
    // it twice.
    bool insert(uint64_t sector) { return sectors_.insert(sector).second; }
    void forget_below(uint64_t sector) {
        sectors_.erase(sectors_.begin(), sectors_.lower_bound(sector));
    }

  private:
    std::set<uint64_t> sectors_;
};

// Reads each of the `count` sectors from `first` alone and records every unreadable one not
// yet recorded as a gap of one sector. False only when a gap row could not be inserted.
bool reread_failed_sectors(WorkStore& store, SectorStream& stream, const std::string& generation,
                           int64_t source_id, uint64_t first, uint32_t count, GapSet& gaps,
                           S1ScanResult& result) {
    std::vector<uint8_t> sector;
    for (uint32_t i = 0; i < count; ++i) {
        result.read_calls += 1;
        result.requested_read_bytes += kSectorBytes;
        std::string read_error;
        // A readable sector inside a failed window is no gap, although the window as a whole is
        // lost.
        if (stream.read_sectors(first + i, 1, sector, &read_error)) continue;
        // Neighbouring windows overlap, so one bad sector makes several of them fail; without this
        // test each would insert its own gap row.
        if (!gaps.insert(first + i)) continue;
        if (!store.insert_scan_gap(
                generation, source_id, first + i, 1,
                read_error.empty() ? std::string("scan_sector_read_failed") : read_error)) {
            result.error = "scan_gap_transaction_failed";
            return false;
        }
        // Counted after the insert, so the total matches the rows in the store.
        result.gap_sectors += 1;
    }
    return true;
}

// `cancelled` still seals what the chunk had found; `failed` means that result.error already holds
// the reason.
enum class SourceEnd { done, cancelled, failed };

SourceEnd scan_one_source(S1ScanContext& context, OpenedScanSource& source,
                          const CancelCallback& cancel) {
    S1ScanResult& result = *context.result;
    // detect_page_at_sector labels artifacts with these two values, so they must be set before the
    // source's first window.
    context.ordinal = source.ordinal;
    context.source_id = source.source_id;
    // Sector numbers belong to one stream, so the set must not outlive its source.
    GapSet gaps;
    bool degraded = false;
    SourceEnd end = SourceEnd::done;
    // Counts the positions where a whole window fits. A source exactly one window long has one,
    // and a source one sector shorter has none; the comparison also keeps the unsigned subtraction
    // from wrapping.
    const uint64_t total = source.sector_count > kS1WindowSectors - 1
                               ? source.sector_count - (kS1WindowSectors - 1)
                               : 0;
    // One chunk buffer for all of the source's chunks: each read overwrites it whole, so it is
    // neither freed nor zero-filled again between chunks (both cost as much as the read).
    // Single windows of a failed chunk are read into a buffer of their own, so the chunk
    // buffer never shrinks and grows again.
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> window;
    for (uint64_t cursor = 0; cursor < total && end == SourceEnd::done;) {
        if (cancel_requested(cancel)) {
            end = SourceEnd::cancelled;
            break;
        }
        // This is a number of window starts, not of sectors; the last chunk takes what remains.
        const uint32_t n =
            static_cast<uint32_t>(std::min<uint64_t>(total - cursor, kS1ChunkWindows));
        const uint64_t first = source.start_sector + cursor;
        result.read_calls += 1;
        // The last start still needs a whole window behind it, hence the extra sectors. The next
        // chunk reads them again, so pages across a chunk border are found and the requested bytes
        // exceed the size of the range.
        result.requested_read_bytes +=
            static_cast<uint64_t>(n + kS1WindowSectors - 1) * kSectorBytes;
        if (source.stream->read_sectors(first, n + kS1WindowSectors - 1, buffer, nullptr)) {
            result.peak_scan_buffer_bytes =
                std::max<uint64_t>(result.peak_scan_buffer_bytes, buffer.size());
            for (uint32_t j = 0; j < n; ++j) {
                // Also asked at j = 0, directly after the chunk read, which may have taken long.
                if (j % kS1CancelEveryWindows == 0 && cancel_requested(cancel)) {
                    end = SourceEnd::cancelled;
                    break;
                }
                // Each window begins one sector further into the same buffer, so no bytes are
                // copied between positions.
                if (!detect_page_at_sector(context, first + j,
                                           buffer.data() + static_cast<size_t>(j) * kSectorBytes)) {
                    end = SourceEnd::failed;
                    break;
                }
            }
        } else {
            // One bad sector fails the whole chunk read. Going window by window limits the loss to
            // the windows that touch it.
            degraded = true;
            for (uint32_t i = 0; i < n; ++i) {
                // Asked for each window here, because each one costs at least one read of its own.
                if (cancel_requested(cancel)) {
                    end = SourceEnd::cancelled;
                    break;
                }
                gaps.forget_below(first + i);
                result.read_calls += 1;
                result.requested_read_bytes += kS1WindowSectors * kSectorBytes;
                if (source.stream->read_sectors(first + i, kS1WindowSectors, window, nullptr)) {
                    result.peak_scan_buffer_bytes =
                        std::max<uint64_t>(result.peak_scan_buffer_bytes, window.size());
                    if (!detect_page_at_sector(context, first + i, window.data())) {
                        end = SourceEnd::failed;
                        break;
                    }
                } else {
                    if (!reread_failed_sectors(*context.store, *source.stream,
                                               context.folder->generation, source.source_id,
                                               first + i, kS1WindowSectors, gaps, result)) {
                        end = SourceEnd::failed;
                        break;
                    }
                    // An unreadable window still counts as a finished position; otherwise the
                    // percentage would stay short of 100. In the readable case
                    // detect_page_at_sector does this.
                    if (!report_s1_progress(context)) {
                        end = SourceEnd::failed;
                        break;
                    }
                }
            }
        }
        // The chunk's artifacts are sealed before the next chunk, also when a cancel ended it.
        if (end != SourceEnd::failed && !seal_s1_artifacts(context)) end = SourceEnd::failed;
        // Advances by starts, not by sectors read, so no window position is skipped between
        // chunks.
        cursor += n;
    }
    // Counts the source once, however many of its chunks failed.
    if (degraded) result.degraded_sources += 1;
    return end;
}

// Writes the comma first, so the object must already have a field before it.
void append_number(std::string& out, const char* key, uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

}  // namespace

std::string make_s1_generation_id() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The wall clock can repeat or step back, so the counter is what keeps ids of one process
    // distinct.
    return "s1_" + std::to_string(micros) + "_" + std::to_string(g_generation_counter.fetch_add(1));
}

// Strings are inserted without JSON escaping. That holds for the fixed state words and for ids of
// letters, digits and underscores; any free text added here would need escaping.
std::string build_s1_report_json(const S1ScanResult& result, const std::string& state) {
    std::string out = "{\"mode\":\"scan_v2_s1\",\"state\":\"" + state + "\",\"generation\":\"" +
                      result.generation + "\"";
    append_number(out, "sources", result.sources);
    append_number(out, "sectors_scanned", result.sectors_scanned);
    append_number(out, "logical_bytes_scanned", result.logical_bytes_scanned);
    append_number(out, "requested_read_bytes", result.requested_read_bytes);
    append_number(out, "read_calls", result.read_calls);
    append_number(out, "peak_scan_buffer_bytes", result.peak_scan_buffer_bytes);
    append_number(out, "elapsed_ms", result.elapsed_ms);
    append_number(out, "relation_candidates", static_cast<uint64_t>(result.relation_candidates));
    append_number(out, "wal_candidates", static_cast<uint64_t>(result.wal_candidates));
    append_number(out, "known_non_pg16_wal_pages",
                  static_cast<uint64_t>(result.known_non_pg16_wal_pages));
    // Each sealed file is counted under exactly one of the two kinds, so their sum is the number
    // of artifacts.
    append_number(out, "artifacts",
                  static_cast<uint64_t>(result.relation_candidates) +
                      static_cast<uint64_t>(result.wal_candidates));
    append_number(out, "gap_sectors", result.gap_sectors);
    append_number(out, "degraded_sources", static_cast<uint64_t>(result.degraded_sources));
    out += ",\"catalog_built\":false,\"base_built\":false,\"recovery_run\":false}";
    return out;
}

// Must run exactly once per window position, since it does the counting as well as the reporting.
// The counting comes first and also happens without a callback. False means that the seal before a
// report failed.
bool report_s1_progress(S1ScanContext& context) {
    S1ScanResult& result = *context.result;
    result.sectors_scanned += 1;
    result.logical_bytes_scanned += kSectorBytes;
    if (context.progress == nullptr || !*context.progress) return true;
    // Tested apart from the clock interval because 10000 is not a multiple of 64. Position 64
    // reads the clock and reports only if a second has passed; position 10000 reports whatever the
    // time.
    const bool counted = result.sectors_scanned % kProgressEveryWindows == 0;
    if (!counted && result.sectors_scanned % kProgressClockEvery != 0) return true;
    const Clock::time_point now = Clock::now();
    if (!counted && now - context.last_report < std::chrono::seconds(1)) return true;
    // A report never runs ahead of what is sealed: a run that ends at it (a kill, a cancel
    // asked from the callback) keeps every page found before it.
    if (context.batch != nullptr && !seal_s1_artifacts(context)) return false;
    const double percentage = context.total_windows == 0
                                  ? 0.0
                                  : static_cast<double>(result.sectors_scanned) /
                                        static_cast<double>(context.total_windows) * 100.0;
    invoke_progress(*context.progress, percentage, "sector scan");
    // Uses the time taken before the seal and the callback, so their duration counts towards the
    // next second.
    context.last_report = now;
    return true;
}

// `window` must hold kScanArtifactBytes readable bytes. Each successful path ends in one
// report_s1_progress call, which keeps the position count right. A hit is written to its file
// before this returns, so the caller may reuse the buffer.
bool detect_page_at_sector(S1ScanContext& context, uint64_t virtual_sector, const uint8_t* window) {
    // Windows refused here are never classified, so WAL pages of another major version are counted
    // only if they pass this first test.
    if (!may_be_page_or_wal_page(window)) return report_s1_progress(context);
    S1ScanResult& result = *context.result;
    const BlockKind kind = classify_block(window, kScanArtifactBytes);
    if (kind == BlockKind::none) {
        if (is_other_major_wal_page(window, kScanArtifactBytes))
            result.known_non_pg16_wal_pages += 1;
        return report_s1_progress(context);
    }
    // The spelling matters beyond the store row: "relation" also selects the letter in the file
    // name and the counter that a seal increases.
    const std::string candidate_kind = kind == BlockKind::wal_page ? "wal" : "relation";
    // On false the batch has already removed its unsealed files and set the error, so there is
    // nothing left to seal.
    if (!context.batch->add(context.ordinal, context.source_id, virtual_sector, candidate_kind,
                            window, &result.error)) {
        return false;
    }
    // Sealing as soon as the batch is full keeps the next add within the batch's share of file
    // descriptors.
    if (context.batch->full() && !seal_s1_artifacts(context)) return false;
    return report_s1_progress(context);
}

// Cheap to call with nothing pending: an empty batch answers true and resets its sealed counts to
// 0, so earlier hits are not added twice. On failure the totals stay as they were.
bool seal_s1_artifacts(S1ScanContext& context) {
    S1ScanResult& result = *context.result;
    if (!context.batch->seal(&result.error)) return false;
    result.relation_candidates += context.batch->sealed_relation();
    result.wal_candidates += context.batch->sealed_wal();
    return true;
}

S1ScanResult run_scan_stage_s1(WorkStore& store, const std::vector<ScanSourceSpec>& specs,
                               const ProgressCallback& progress, const CancelCallback& cancel) {
    return run_scan_stage_s1_with_opener(
        store, specs,
        [](const ScanSourceSpec& spec, std::string* error) {
            return open_scan_source(spec, error);
        },
        progress, cancel);
}

S1ScanResult run_scan_stage_s1_with_opener(WorkStore& store,
                                           const std::vector<ScanSourceSpec>& specs,
                                           const ScanSourceOpener& opener,
                                           const ProgressCallback& progress,
                                           const CancelCallback& cancel) {
    S1ScanResult result;
    const Clock::time_point start = Clock::now();
    result.generation = make_s1_generation_id();
    result.sources = static_cast<uint32_t>(specs.size());
    // These first two exits write no report to the store, since no generation has begun that could
    // be finished.
    if (specs.empty()) {
        result.error = "scan_sources_required";
        return result;
    }
    if (!store.begin_scan_generation(result.generation)) {
        result.error = "scan_generation_begin_failed";
        return result;
    }
    // Exits between the begin and the scan go through here; without it the generation would be
    // left in the store without an end state.
    const auto finish_failed = [&] {
        result.report_json = build_s1_report_json(result, "failed");
        store.finish_scan_generation(result.generation, "failed", result.report_json);
        return result;
    };

    {
        TaskPgIdentity identity;
        std::string error;
        // The order matters: the fingerprint is recorded only for an identity that was read, is
        // present and has major version 16. An absent identity or another version may leave
        // `error` empty, which is why a default token follows.
        if (!store.read_task_pg_identity(identity, &error) || !identity.present ||
            identity.pg_major_version != 16 ||
            !store.record_scan_generation_version(result.generation, identity.identity_fingerprint,
                                                  &error)) {
            result.error = error.empty() ? std::string("scan_inventory_identity_mismatch") : error;
            result.elapsed_ms = elapsed_since(start);
            return finish_failed();
        }
    }

    // Declared before the batch so that it is destroyed after it: the batch's destructor still
    // needs the folder handle to remove unsealed files.
    S1ArtifactFolder folder;
    if (!open_s1_artifact_folder(store, result.generation, folder, &result.error)) {
        if (result.error.empty()) result.error = "scan_artifact_directory_create_failed";
        return finish_failed();
    }

    // All sources are opened and recorded before the first is scanned. A bad one then fails the
    // run before any window is tested, and the percentage has its full total from the start.
    std::vector<OpenedScanSource> opened;
    uint64_t total_sectors = 0;
    uint64_t total_windows = 0;
    for (size_t ordinal = 0; ordinal < specs.size(); ++ordinal) {
        const ScanSourceSpec& spec = specs[ordinal];
        OpenedScanSource source;
        source.ordinal = static_cast<uint32_t>(ordinal);
        source.stream = opener(spec, &result.error);
        // The stream is checked before it is asked for its size, and the range check fills the
        // start and count. The overflow test subtracts from the maximum, so it cannot wrap itself.
        if (!source.stream ||
            !check_scan_source_range(spec, source.stream->sector_count(), source.start_sector,
                                     source.sector_count, &result.error) ||
            source.sector_count > std::numeric_limits<uint64_t>::max() - total_sectors) {
            if (result.error.empty()) result.error = "scan_source_open_failed";
            return finish_failed();
        }
        ScanSourceRow row;
        row.ordinal = source.ordinal;
        row.source_kind = spec.kind;
        row.source_path = spec.path;
        row.source_format = source.stream->format_name();
        row.capacity_sectors = source.stream->sector_count();
        row.start_sector = source.start_sector;
        row.sector_count = source.sector_count;
        if (!store.insert_scan_source(result.generation, row, source.source_id)) {
            result.error = "scan_source_transaction_failed";
            return finish_failed();
        }
        total_sectors += source.sector_count;
        // Must stay the same formula as `total` in scan_one_source, or progress would not end at
        // 100.
        total_windows += source.sector_count > kS1WindowSectors - 1
                             ? source.sector_count - (kS1WindowSectors - 1)
                             : 0;
        opened.push_back(std::move(source));
    }
    // Drops any text a successful open or range check left behind, so that an error seen later
    // comes from the scan.
    result.error.clear();

    // Files of a batch that is never sealed (a failure) are removed when it goes.
    S1ArtifactBatch batch(store, folder);
    S1ScanContext context;
    context.result = &result;
    context.store = &store;
    context.folder = &folder;
    context.batch = &batch;
    context.progress = &progress;
    context.total_windows = total_windows;
    // Starts the one-second report interval at the scan, not at the slower opening of the sources.
    context.last_report = Clock::now();
    bool failed = false;
    for (OpenedScanSource& source : opened) {
        const SourceEnd end = scan_one_source(context, source, cancel);
        // Releases the source as soon as its scan ends, also after a cancel or a failure, instead
        // of holding it to the end of the run.
        source.stream.reset();
        if (end == SourceEnd::cancelled) {
            result.cancelled = true;
            break;
        }
        if (end == SourceEnd::failed) {
            failed = true;
            break;
        }
    }
    // Artifacts sealed before a cancel or a failure stay in the store under either state.
    const std::string state = result.cancelled ? "cancelled" : failed ? "failed" : "complete";
    result.elapsed_ms = elapsed_since(start);
    result.report_json = build_s1_report_json(result, state);
    if (!store.finish_scan_generation(result.generation, state, result.report_json)) {
        // Replaces any earlier scan error, because the store did not accept the end state at all.
        result.error = "scan_generation_finish_failed";
        result.ok = false;
        return result;
    }
    result.ok = state == "complete";
    // Sent only once the complete state is stored. The periodic reports depend on counts and time
    // and may stop short of 100.
    if (result.ok && progress) invoke_progress(progress, 100.0, "scan ready");
    return result;
}

S1ScanResult run_scan_stage_s1_on_paths(WorkStore& store, const std::vector<std::string>& paths,
                                        const ProgressCallback& progress,
                                        const CancelCallback& cancel) {
    // Only kind and path are filled in; the other fields keep the defaults of ScanSourceSpec.
    std::vector<ScanSourceSpec> specs;
    specs.reserve(paths.size());
    for (const std::string& path : paths) {
        ScanSourceSpec spec;
        spec.kind = 0;
        spec.path = path;
        specs.push_back(spec);
    }
    return run_scan_stage_s1(store, specs, progress, cancel);
}

}  // namespace zediz::internal
