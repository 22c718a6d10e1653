/*
 * Keeps one process-wide examiner pointer in an atomic slot: installing swaps it and returns the
 * former one, reading answers null beforehand.
 */
#include "workstore/export_reverifier.h"

#include <atomic>

namespace zediz::internal {

namespace {
std::atomic<ExportGenerationReverifier> installed{nullptr};
}  // namespace

ExportGenerationReverifier install_export_generation_reverifier(
    ExportGenerationReverifier examiner) {
    return installed.exchange(examiner);
}

ExportGenerationReverifier installed_export_generation_reverifier() { return installed.load(); }

}  // namespace zediz::internal
