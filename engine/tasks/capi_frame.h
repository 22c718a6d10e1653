#pragma once
// The frame around every export: nothing thrown ever crosses the C interface. A caught
// allocation failure stores 12 "C ABI allocation failed", a standard exception 99 with its
// own text, anything else 99 "unknown C ABI exception"; the export then answers its failure
// value (0 for a task id, null for a string, 6 for a status, 99 for other codes, nothing for
// no result). The frame writes no log text: the enter and exit lines of the calls would only
// reach levels no log file keeps, and the frame must never touch a logger another thread
// may be replacing.

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tasks/last_error.h"

namespace zediz::internal {

inline void store_caught_exception(std::exception_ptr caught) noexcept {
    try {
        std::rethrow_exception(caught);
    } catch (const std::bad_alloc&) {
        set_last_error_noexcept(LastErrorCode::ALLOCATION, "C ABI allocation failed");
    } catch (const std::exception& e) {
        set_last_error_noexcept(LastErrorCode::INTERNAL, e.what());
    } catch (...) {
        set_last_error_noexcept(LastErrorCode::INTERNAL, "unknown C ABI exception");
    }
}

// Runs `body` and answers its result, or `failure` after storing what it threw.
template <typename Result, typename Body>
Result run_in_frame(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        store_caught_exception(std::current_exception());
        return failure;
    }
}

template <typename Body>
void run_in_frame_void(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        store_caught_exception(std::current_exception());
    }
}

// A new string for the caller (freed by zediz_free_string); null for empty text.
inline char* new_c_string(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace zediz::internal
