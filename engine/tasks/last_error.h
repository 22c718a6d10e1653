#pragma once
// The process-wide last error of the exported interface: one code and one message, written
// by whichever thread failed last (a caller, a worker, a progress delivery) and read by
// zediz_last_error_code / zediz_last_error_message. Nothing resets it except
// clear_last_error and the next write.
//
// Thread-safety: one mutex guards both fields; the message handed to C callers is a copy
// owned by the calling thread (its snapshot), so another thread's write never changes or
// frees text a caller holds.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zediz::internal {

// The codes stored with the last error. The values are part of the interface.
enum class LastErrorCode : std::int32_t {
    NONE = 0,
    INVALID_ARGUMENT = 1,
    STORAGE = 2,
    CANCELLED = 3,
    NO_HEAP_PAGES = 4,
    NO_USER_TABLES = 5,
    STATE_CANNOT_GO_ON = 6,
    PAIR_DDL_COUNT = 8,
    EXPORT_FAILED = 9,
    BUSY = 10,
    BUFFER_TOO_SMALL = 11,
    ALLOCATION = 12,
    ABI_MISMATCH = 13,
    UNSUPPORTED_PG_MAJOR = 14,
    TASK_VERSION_MISMATCH = 15,
    LEGACY_TASK_VERSION = 16,
    INTERNAL = 99,
};

struct LastErrorStore {
    std::mutex mutex;
    std::int32_t code = 0;  // guarded by mutex
    std::string message;    // guarded by mutex
};

// The one store; created on first use and destroyed at unload (after the task manager,
// which creates it first).
LastErrorStore& last_error_store();

// Code 0 and an empty message.
void clear_last_error();
// Stores both under the mutex (null message: empty). Throws when the mutex cannot be taken
// or the text cannot be copied.
void set_last_error(std::int32_t code, const char* message);
void set_last_error(LastErrorCode code, std::string_view message);
// The same for catch paths: never lets an exception out; a failure is not reported further.
void set_last_error_noexcept(std::int32_t code, const char* message) noexcept;
void set_last_error_noexcept(LastErrorCode code, const char* message) noexcept;
// The stored code; throws when the mutex cannot be taken.
std::int32_t read_last_error_code();
// The stored message copied into the calling thread's snapshot; answers the snapshot's
// text, valid until the same thread calls again or ends. Throws like the others.
const char* snapshot_last_error_message();

}  // namespace zediz::internal
