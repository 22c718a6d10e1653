/*
 * Keeps one error code and message for the whole process behind a mutex, and hands readers a
 * per-thread copy of the message. The setters replace both fields under one lock, but code and
 * message are read by separate calls, so another thread's write may fall between them.
 */
#include "tasks/last_error.h"

namespace zediz::internal {
namespace {

// Released when the thread ends.
thread_local std::string last_error_snapshot;

}  // namespace

LastErrorStore& last_error_store() {
    static LastErrorStore store;
    return store;
}

void clear_last_error() { set_last_error(0, nullptr); }

void set_last_error(std::int32_t code, const char* message) {
    LastErrorStore& store = last_error_store();
    // Copying before locking keeps the allocation outside the lock, and if it throws, the old pair
    // stays whole. After the swap, text holds the old message, which is freed once the lock is
    // released.
    std::string text = message == nullptr ? std::string() : std::string(message);
    std::lock_guard<std::mutex> lock(store.mutex);
    store.code = code;
    store.message.swap(text);
}

void set_last_error(LastErrorCode code, std::string_view message) {
    LastErrorStore& store = last_error_store();
    std::string text(message);
    std::lock_guard<std::mutex> lock(store.mutex);
    store.code = static_cast<std::int32_t>(code);
    store.message.swap(text);
}

void set_last_error_noexcept(std::int32_t code, const char* message) noexcept {
    try {
        set_last_error(code, message);
    } catch (...) {
        // The store cannot take the text; there is nowhere left to report that.
    }
}

void set_last_error_noexcept(LastErrorCode code, const char* message) noexcept {
    set_last_error_noexcept(static_cast<std::int32_t>(code), message);
}

std::int32_t read_last_error_code() {
    LastErrorStore& store = last_error_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.code;
}

const char* snapshot_last_error_message() {
    LastErrorStore& store = last_error_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    last_error_snapshot.assign(store.message);
    return last_error_snapshot.c_str();
}

}  // namespace zediz::internal
