/*
 * Gives the ingests a clock for naming generations and wraps the caller's cancel callback, which
 * may be empty, so that it can be asked repeatedly.
 */
#include "manifest/ingest_common.h"

#include <chrono>
#include <memory>
#include <utility>

namespace zediz::internal {

std::int64_t now_100ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

CancelCallback latch_cancel(CancelCallback cancel) {
    if (!cancel) return {};
    // Held by pointer, so copies of the returned callback share one latch.
    auto latched = std::make_shared<bool>(false);
    return [cancel = std::move(cancel), latched]() {
        if (!*latched && invoke_cancel(cancel)) *latched = true;
        return *latched;
    };
}

bool cancelled(const CancelCallback& cancel) { return cancel && invoke_cancel(cancel); }

}  // namespace zediz::internal
