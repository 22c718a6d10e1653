/*
 * Turns a stage's own percent and message into the task-wide percent and text, then stores them on
 * the task or passes them to report_task_progress. Two basic builders fill a small value object:
 * one for a straight line, one for a loop over tables whose position is read through pointers. The
 * named builders further down fix the stage, offset, scale and text of each pipeline step.
 * Adapters keep raw pointers to user data, messages and counters, so those must outlive the last
 * call of any copy.
 */
#include "tasks/progress_adapters.h"

#include <algorithm>

#include "tasks/task_manager.h"

namespace zediz::internal {

namespace {

// Adapters keep the bare pointer, which a string literal allows because it lives as long as the
// program.
constexpr const char* kRescuePages = "recovering rescue pages";
constexpr const char* kUnattributedPages = "recovering unattributed pages";

}  // namespace

ProgressAdapter ProgressAdapter::linear(::ProgressCallback callback, void* user_data,
                                        std::int64_t task_id, ProgressStage stage, double offset,
                                        double scale) {
    ProgressAdapter adapter;
    adapter.callback_ = callback;
    adapter.user_data_ = user_data;
    adapter.task_id_ = task_id;
    adapter.stage_ = stage;
    adapter.offset_ = offset;
    adapter.scale_ = scale;
    return adapter;
}

// Starts from linear with offset 0, which percent_for ignores once both counters are set. The
// pointers are kept rather than the numbers, so the pipeline moves its own counters from table to
// table and goes on using one adapter.
ProgressAdapter ProgressAdapter::per_table(::ProgressCallback callback, void* user_data,
                                           std::int64_t task_id, ProgressStage stage, double scale,
                                           double span, const std::uint64_t* index,
                                           const std::uint64_t* count) {
    ProgressAdapter adapter = linear(callback, user_data, task_id, stage, 0.0, scale);
    adapter.span_ = span;
    adapter.index_ = index;
    adapter.count_ = count;
    return adapter;
}

double ProgressAdapter::percent_for(double p) const {
    // Either pointer missing selects the straight line: offset 55 and scale 0.2 turn p = 50 into
    // 65.
    if (index_ == nullptr || count_ == nullptr) return offset_ + scale_ * p;
    const double i = static_cast<double>(*index_);
    const double n = static_cast<double>(*count_);
    // n is at least 1 whenever a table is being worked on; the guard only keeps a stray
    // report before the first table from dividing by zero.
    const double done = n > 0.0 ? span_ * i / n : 0.0;
    // The first term is the current table's share, the second the tables already done. With scale
    // 0.8, span 80, i = 1 and n = 4, p = 50 gives 0.8 * 50 / 4 + 80 * 1 / 4 = 10 + 20 = 30.
    return scale_ * p / std::max(n, 1.0) + done;
}

// A fixed text wins even over a null message. The default stands in for null only, so an empty
// string passes through unchanged, and the result is null when the message is null and no default
// was set.
const char* ProgressAdapter::message_for(const char* message) const {
    if (fixed_message_ != nullptr) return fixed_message_;
    if (message == nullptr) return default_message_;
    return message;
}

void ProgressAdapter::operator()(double p, const char* message) const {
    const double percent = percent_for(p);
    const char* text = message_for(message);
    const auto stage = static_cast<std::int32_t>(stage_);
    if (store_only_) {
        try {
            TaskManager::instance().store_progress(task_id_, stage, percent, text);
        } catch (...) {
            // Progress never stops a pipeline.
        }
        // Returning here keeps a store-only adapter from reaching the callback path below.
        return;
    }
    report_task_progress(callback_, user_data_, task_id_, stage, percent, text);
}

namespace progress_adapters {

// The three scan steps share one stage and one scale: each offset is the point where the step
// before it ends (0.55 * 100 = 55, then 55 + 0.2 * 100 = 75). Changing one scale means moving the
// offsets after it, or the percent jumps.
ProgressAdapter scan_s1(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::SCAN, 0.0, 0.55);
}
ProgressAdapter scan_s2a(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::SCAN, 55.0, 0.2);
}
ProgressAdapter scan_s2b(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::SCAN, 75.0, 0.25);
}
ProgressAdapter recovery_ingest(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::SCAN, 0.0, 1.0);
}
ProgressAdapter recovery_catalog(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::CATALOG, 0.0, 1.0);
}
// The callback may be null because the store-only path never reads it. store_only returns a
// reference to the temporary adapter, which the by-value return copies before the temporary ends.
ProgressAdapter attach_rebuild(std::int64_t id) {
    return ProgressAdapter::linear(nullptr, nullptr, id, ProgressStage::SCAN, 75.0, 0.25)
        .store_only();
}
ProgressAdapter pair_recovery(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::SCAN, 45.0, 0.4)
        .with_fixed_message("recovering data");
}
// With scale 1 and span 100 the loop covers the whole range: i = 2 of n = 4 at p = 50 gives 12.5 +
// 50 = 62.5.
ProgressAdapter select_rescue_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                    const std::uint64_t* i, const std::uint64_t* n) {
    return ProgressAdapter::per_table(cb, ud, id, ProgressStage::RECOVERY, 1.0, 100.0, i, n)
        .with_default_message(kRescuePages);
}
ProgressAdapter select_pool_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                  const std::uint64_t* i, const std::uint64_t* n) {
    return ProgressAdapter::per_table(cb, ud, id, ProgressStage::RECOVERY, 1.0, 100.0, i, n)
        .with_default_message(kUnattributedPages);
}
// The last table ends at 80, not 100: i = 3 of n = 4 at p = 100 gives 20 + 60. Scale and span must
// stay in step (0.8 and 80), or the percent jumps between tables.
ProgressAdapter export_all_rescue_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                        const std::uint64_t* i, const std::uint64_t* n) {
    return ProgressAdapter::per_table(cb, ud, id, ProgressStage::EXPORT, 0.8, 80.0, i, n)
        .with_default_message(kRescuePages);
}
ProgressAdapter export_all_pool_table(::ProgressCallback cb, void* ud, std::int64_t id,
                                      const std::uint64_t* i, const std::uint64_t* n) {
    return ProgressAdapter::per_table(cb, ud, id, ProgressStage::EXPORT, 0.8, 80.0, i, n)
        .with_default_message(kUnattributedPages);
}
ProgressAdapter export_table_rescue(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::EXPORT, 0.0, 0.9)
        .with_default_message(kRescuePages);
}
ProgressAdapter export_table_pool(::ProgressCallback cb, void* ud, std::int64_t id) {
    return ProgressAdapter::linear(cb, ud, id, ProgressStage::EXPORT, 0.0, 0.9)
        .with_default_message(kUnattributedPages);
}

}  // namespace progress_adapters

}  // namespace zediz::internal
