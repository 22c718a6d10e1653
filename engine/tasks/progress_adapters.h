#pragma once
// Progress adapters: each pipeline stage reports its own percent p (0 to 100) and a message;
// an adapter rescales p into the task's overall percent for one stage of the task and hands
// it to report_task_progress. The arithmetic is 64-bit floating point without rounding or
// clamping. Adapters are small values (copy them into the stage's callback); the per-table
// ones read the pipeline's current table index and count when they are called.

#include <cstdint>
#include <string>

#include "tasks/task_progress.h"
#include "varnholt_core.h"

namespace zediz::internal {

class ProgressAdapter {
  public:
    // percent = offset + scale * p; `default_message` (may be null) replaces a null message;
    // `fixed_message` (may be null) replaces every message.
    static ProgressAdapter linear(::ProgressCallback callback, void* user_data,
                                  std::int64_t task_id, ProgressStage stage, double offset,
                                  double scale);
    // percent = scale * p / max(n, 1) + span * i / n, with i and n read at each call.
    static ProgressAdapter per_table(::ProgressCallback callback, void* user_data,
                                     std::int64_t task_id, ProgressStage stage, double scale,
                                     double span, const std::uint64_t* index,
                                     const std::uint64_t* count);

    ProgressAdapter& with_default_message(const char* message) {
        default_message_ = message;
        return *this;
    }
    ProgressAdapter& with_fixed_message(const char* message) {
        fixed_message_ = message;
        return *this;
    }
    // Stores the progress without calling the callback (a pipeline whose caller gets no
    // callbacks).
    ProgressAdapter& store_only() {
        store_only_ = true;
        return *this;
    }

    // The task percent for a stage percent.
    double percent_for(double p) const;
    // The message that goes on for a given one (may be null).
    const char* message_for(const char* message) const;

    void operator()(double p, const char* message) const;
    // The form the engine's stages call; a stage's text is always a present message.
    void operator()(double p, const std::string& message) const { (*this)(p, message.c_str()); }

  private:
    ProgressAdapter() = default;

    ::ProgressCallback callback_ = nullptr;
    void* user_data_ = nullptr;
    std::int64_t task_id_ = 0;
    ProgressStage stage_ = ProgressStage::SCAN;
    double offset_ = 0.0;
    double scale_ = 1.0;
    double span_ = 0.0;
    const std::uint64_t* index_ = nullptr;
    const std::uint64_t* count_ = nullptr;
    const char* default_message_ = nullptr;
    const char* fixed_message_ = nullptr;
    bool store_only_ = false;
};

// The adapters of the pipelines, one per stage.
namespace progress_adapters {

// Scan task: S1 page carving 0..55, S2a WAL evidence 55..75, S2b rescue pool 75..100.
ProgressAdapter scan_s1(::ProgressCallback cb, void* ud, std::int64_t id);
ProgressAdapter scan_s2a(::ProgressCallback cb, void* ud, std::int64_t id);
ProgressAdapter scan_s2b(::ProgressCallback cb, void* ud, std::int64_t id);
// Recovery task: scan and ingest as stage SCAN, the catalog build as stage CATALOG, both p.
ProgressAdapter recovery_ingest(::ProgressCallback cb, void* ud, std::int64_t id);
ProgressAdapter recovery_catalog(::ProgressCallback cb, void* ud, std::int64_t id);
// Attach: rebuild from the stored sources, 75 + 0.25 p, stored only.
ProgressAdapter attach_rebuild(std::int64_t id);
// Pair task: row recovery 45 + 0.4 p, always "recovering data".
ProgressAdapter pair_recovery(::ProgressCallback cb, void* ud, std::int64_t id);
// Table selection, stage RECOVERY: p / max(n, 1) + 100 i / n.
ProgressAdapter select_rescue_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                    const std::uint64_t* i, const std::uint64_t* n);
ProgressAdapter select_pool_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                  const std::uint64_t* i, const std::uint64_t* n);
// Export of a table list, stage EXPORT: 0.8 p / max(n, 1) + 80 i / n.
ProgressAdapter export_all_rescue_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                        const std::uint64_t* i, const std::uint64_t* n);
ProgressAdapter export_all_pool_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                      const std::uint64_t* i, const std::uint64_t* n);
// Single-table export, stage EXPORT: 0.9 p.
ProgressAdapter export_table_rescue(::ProgressCallback cb, void* ud, std::int64_t id);
ProgressAdapter export_table_pool(::ProgressCallback cb, void* ud, std::int64_t id);

}  // namespace progress_adapters

}  // namespace zediz::internal
