// POSIX implementation of the platform layer: folders, renames, listings and the paths of
// open objects.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "foundation/platform/platform.h"

namespace zediz::internal::platform {
namespace {

void set_error(int* error, int value) {
    if (error != nullptr) {
        *error = value;
    }
}

bool fail(int* error) {
    set_error(error, errno != 0 ? errno : EIO);
    return false;
}

bool succeed(int* error) {
    set_error(error, 0);
    return true;
}

int dir_or_cwd(NativeHandle dir) { return dir == kNoHandle ? AT_FDCWD : dir; }

}  // namespace

bool make_directory_at(NativeHandle dir, const std::filesystem::path& name, int* error) {
    if (::mkdirat(dir_or_cwd(dir), name.c_str(), 0777) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool make_directories(const std::filesystem::path& path, int* error) {
    if (path.empty()) {
        set_error(error, ENOENT);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        set_error(error, ec.value() != 0 ? ec.value() : EIO);
        return false;
    }
    // create_directories answers success for an existing path only when it is a folder;
    // check once more so that a file or a dangling link never passes.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return fail(error);
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error(error, ENOTDIR);
        return false;
    }
    return succeed(error);
}

bool remove_file_at(NativeHandle dir, const std::filesystem::path& name, int* error) {
    if (::unlinkat(dir_or_cwd(dir), name.c_str(), 0) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool remove_directory_at(NativeHandle dir, const std::filesystem::path& name, int* error) {
    if (::unlinkat(dir_or_cwd(dir), name.c_str(), AT_REMOVEDIR) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool rename_at_no_replace(NativeHandle from_dir, const std::filesystem::path& from_name,
                          NativeHandle to_dir, const std::filesystem::path& to_name, int* error) {
    // No fallback to plain rename(): a file system without RENAME_NOREPLACE answers EINVAL,
    // and replacing an existing entry is exactly what this call must never do.
    if (::renameat2(dir_or_cwd(from_dir), from_name.c_str(), dir_or_cwd(to_dir), to_name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool rename_at_replace(NativeHandle dir, const std::filesystem::path& from_name,
                       const std::filesystem::path& to_name, int* error) {
    if (::renameat(dir_or_cwd(dir), from_name.c_str(), dir_or_cwd(dir), to_name.c_str()) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool list_directory_at(NativeHandle dir_handle, std::vector<std::filesystem::path>& names,
                       int* error) {
    names.clear();
    // Reading a duplicate opened afresh on "." keeps the caller's handle untouched (a dup
    // would share its position) and works for O_PATH handles too.
    int fd = ::openat(dir_handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(error);
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        ::close(fd);
        set_error(error, saved);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, &::closedir);
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                int saved = errno;
                names.clear();
                set_error(error, saved);
                return false;
            }
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        names.emplace_back(std::string(name));
    }
    return succeed(error);
}

bool handle_final_path(NativeHandle handle, std::filesystem::path& out, int* error) {
    struct stat by_handle;
    if (handle == kNoHandle) {
        set_error(error, EBADF);
        return false;
    }
    if (::fstat(handle, &by_handle) != 0) {
        return fail(error);
    }
    std::string link = "/proc/self/fd/" + std::to_string(handle);
    std::string text(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
        if (n < 0) {
            return fail(error);
        }
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            break;
        }
        if (text.size() >= (1u << 20)) {
            set_error(error, ENAMETOOLONG);
            return false;
        }
        text.resize(text.size() * 2);
    }
    // The kernel's text is only a name: an unlinked object reads as "<path> (deleted)", an
    // object outside this mount namespace or without a name reads as something that is not
    // an absolute path. Only a path that leads back to the same object is accepted.
    struct stat by_name;
    if (text.empty() || text.front() != '/' || ::lstat(text.c_str(), &by_name) != 0) {
        set_error(error, ENOENT);
        return false;
    }
    if (by_name.st_dev != by_handle.st_dev || by_name.st_ino != by_handle.st_ino) {
        set_error(error, ESTALE);
        return false;
    }
    out = std::filesystem::path(std::move(text));
    return succeed(error);
}

bool real_path(const std::filesystem::path& path, std::filesystem::path& out, int* error) {
    if (path.empty()) {
        set_error(error, ENOENT);
        return false;
    }
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) {
        return fail(error);
    }
    out = std::filesystem::path(resolved.get());
    return succeed(error);
}

bool current_directory(std::filesystem::path& out, int* error) {
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), &::free);
    // getcwd answers "(unreachable)..." forms on some systems when the folder was removed;
    // only an absolute path is a usable answer.
    if (!cwd || cwd.get()[0] != '/') {
        if (!cwd) return fail(error);
        set_error(error, ENOENT);
        return false;
    }
    out = std::filesystem::path(cwd.get());
    return succeed(error);
}

std::filesystem::path temp_directory() {
    const char* tmpdir = ::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') {
        return std::filesystem::path(tmpdir);
    }
    return std::filesystem::path("/tmp");
}

}  // namespace zediz::internal::platform
