/*
 * Keeps one context pointer per thread, so code deep in tuple decoding can report a failure or a
 * skipped column without being handed the context. Installing returns the earlier pointer and
 * restoring puts it back, so installs can nest. With no context installed, the queries answer with
 * empty values and the recorders do nothing.
 */
#include "pgformat/toast_context.h"

namespace zediz::internal {

namespace {
thread_local ToastRecoveryContext* current_context = nullptr;
}  // namespace

ToastRecoveryContext* install_toast_context(ToastRecoveryContext* context) {
    ToastRecoveryContext* previous = current_context;
    // A context reused for the next tuple would otherwise still report the last tuple's failure.
    if (context != nullptr) {
        context->failed = false;
        context->failure_message.clear();
    }
    current_context = context;
    return previous;
}

// Unlike a second install, this leaves the saved context's failure state intact.
void restore_toast_context(ToastRecoveryContext* saved) { current_context = saved; }

ToastRecoveryContext* current_toast_context() { return current_context; }

bool toast_failed() { return current_context != nullptr && current_context->failed; }

std::string toast_failure_message() {
    return current_context != nullptr ? current_context->failure_message : std::string();
}

ToastSkipObservation toast_skip_observation() {
    return current_context != nullptr ? current_context->skip_observation
                                      : ToastSkipObservation{};
}

void record_toast_skip(const std::string& column_name, std::uint16_t column_index) {
    if (current_context == nullptr) {
        return;
    }
    // The external pointer fields of the observation keep their values.
    current_context->skip_observation.column_name = column_name;
    current_context->skip_observation.column_index = column_index;
}

void fail_toast_recovery(const std::string& message) {
    if (current_context == nullptr) {
        return;
    }
    current_context->failed = true;
    if (current_context->failure_message.empty()) {
        current_context->failure_message = message.empty() ? "TOAST recovery failed" : message;
    }
}

}  // namespace zediz::internal
