#pragma once
// UniqueFd: sole owner of one open native handle (a file descriptor on POSIX). The handle is
// closed when the owner goes away or is reset; -1 stands for none. Not thread-safe: one
// owner, one thread at a time, like the handle itself.

#include <utility>

namespace zediz::internal::platform {

using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

// Closes a handle; answers 0 or the error number of the failed close. Closing kNoHandle is
// a no-op that answers 0.
int close_handle(NativeHandle handle);

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(NativeHandle handle) : handle_(handle) {}
    ~UniqueFd() { close_handle(handle_); }

    UniqueFd(UniqueFd&& other) noexcept : handle_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    NativeHandle get() const { return handle_; }
    bool valid() const { return handle_ != kNoHandle; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    NativeHandle release() { return std::exchange(handle_, kNoHandle); }

    // Closes the current handle (its close error is lost) and takes `handle`.
    void reset(NativeHandle handle = kNoHandle) {
        NativeHandle old = std::exchange(handle_, handle);
        close_handle(old);
    }

    // Closes the handle now and answers 0 or the close's error number; the owner is empty
    // afterwards either way (a failed close on POSIX still frees the descriptor).
    int close() { return close_handle(release()); }

  private:
    NativeHandle handle_ = kNoHandle;
};

}  // namespace zediz::internal::platform
