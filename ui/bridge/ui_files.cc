/*
 * Does the UI's blocking file work on POSIX: flushed appends and replacements, bounded reads,
 * deletions, and scans of folders for size or content. Calls share no state except a counter that
 * keeps temporary names apart. The functions that write, read or delete turn a failed call into an
 * exception carrying its error number, while the scans answer with nothing or false. Small owner
 * classes close descriptors and directory streams when a scope ends, by exception too.
 */
#include "ui/bridge/ui_files.h"

#include "ui/bridge/errors.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnholt::ui {
namespace {

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// An error of 0 marks a refusal decided here, such as a wrong file type or size, where no system
// call failed.
[[noreturn]] void fail(const QString& what, const QString& path, int error) {
    throw FileSystemError(what, path, error);
}

// Sole owner of a descriptor, uncopyable so that it is closed once. A negative value, from a
// failed open or after release(), is left alone.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close(2) reported: a failed close after a write is a failed write.
    int release() {
        int result = ::close(fd_);
        // Cleared whatever close returned: the number may be reused by another open file, which
        // the destructor must not close.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Writes everything, looping only over short writes and EINTR.
bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the rest is still due: 4 of 10 bytes accepted leaves data 4 further
        // on and size 6.
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

void makeFolders(const QString& path) {
    std::error_code error;
    // The error_code overload does not throw for file-system errors, so they leave here in the
    // same form as the other failures.
    std::filesystem::create_directories(native(path), error);
    if (error) fail(QStringLiteral("Creation failed"), path, error.value());
}

void appendDurably(const QString& path, QByteArrayView bytes) {
    Fd fd(::open(native(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail(QStringLiteral("Cannot open file"), path, errno);
    // One write(2) for the whole line; a short write (a full disk) is completed rather than
    // losing the rest of the line.
    if (!writeAll(fd.get(), bytes.data(), bytes.size()))
        fail(QStringLiteral("Cannot write to file"), path, errno);
    // fdatasync also flushes the new file length, without which the appended bytes could not be
    // read back, but may skip the timestamps.
    if (::fdatasync(fd.get()) != 0) fail(QStringLiteral("Cannot flush file"), path, errno);
    if (fd.release() != 0) fail(QStringLiteral("Cannot close file"), path, errno);
}

void replaceFileDurably(const QString& path, QByteArrayView bytes) {
    // Together with the process id this separates concurrent writers: in process 42 the first
    // temporary file for a.json is .a.json.42-0.tmp.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path target(native(path));
    const std::string folder =
        target.has_parent_path() ? target.parent_path().string() : std::string(".");
    const std::string name = target.filename().string();
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)) + ".tmp";

    // Held open to the end, so that creation, rename, cleanup and the last flush act on the same
    // folder even if its path changes meanwhile.
    Fd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0)
        fail(QStringLiteral("Cannot open folder"), QFile::decodeName(folder.c_str()), errno);
    // O_EXCL fails when the name is taken. That failure goes through fail() and not failAndRemove,
    // because the existing entry was not made by this call.
    Fd fd(::openat(folderFd.get(), temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail(QStringLiteral("Cannot create file"), path, errno);

    // The error arrives by value, read before unlinkat can overwrite errno.
    auto failAndRemove = [&](const QString& what, int error) {
        ::unlinkat(folderFd.get(), temporary.c_str(), 0);
        fail(what, path, error);
    };
    if (!writeAll(fd.get(), bytes.data(), bytes.size()))
        failAndRemove(QStringLiteral("Cannot write to file"), errno);
    // The content must be on disk before the rename shows it, or a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(fd.get()) != 0) failAndRemove(QStringLiteral("Cannot flush file"), errno);
    if (fd.release() != 0) failAndRemove(QStringLiteral("Cannot close file"), errno);
    if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), name.c_str()) != 0) {
        failAndRemove(QStringLiteral("Cannot rename file"), errno);
    }
    // The rename survives a crash only once the folder is flushed. The temporary name is gone by
    // now, so there is nothing to remove, and a failure is reported although the new content is
    // already in place.
    if (::fsync(folderFd.get()) != 0) fail(QStringLiteral("Cannot flush folder"), path, errno);
}

namespace {

// Uses a larger unit only when it divides exactly: 1048576 gives "1 MiB", 65536 gives "64 KiB",
// 1500 gives "1500 bytes".
QString sizeText(qint64 bytes) {
    if (bytes > 0 && bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes > 0 && bytes % 1024 == 0) return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

}  // namespace

QByteArray readSmallFile(const QString& path, qint64 limitBytes, SmallFileLinks links) {
    const std::string name = native(path);
    const bool follow = links == SmallFileLinks::followToFile;
    // The type first: opening a FIFO blocks, and opening a device can have effects of its own.
    struct stat checked {};
    if ((follow ? ::stat(name.c_str(), &checked) : ::lstat(name.c_str(), &checked)) != 0)
        fail(QStringLiteral("Cannot open file"), path, errno);
    if (follow && S_ISDIR(checked.st_mode)) fail(QStringLiteral("Cannot read file"), path, EISDIR);
    if (!S_ISREG(checked.st_mode)) fail(QStringLiteral("Not a regular file"), path, 0);
    // Non-blocking, so an entry swapped for a FIFO since the check cannot hang the open; the
    // descriptor must then be the file that was checked.
    Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) fail(QStringLiteral("Cannot open file"), path, errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) fail(QStringLiteral("Cannot read file"), path, errno);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
        opened.st_ino != checked.st_ino) {
        fail(QStringLiteral("Not a regular file"), path, 0);
    }
    QByteArray content;
    // The size is only a reservation hint, capped by the limit. limitBytes must not be negative,
    // as clamp needs its bounds in order.
    content.reserve(qsizetype(std::clamp<qint64>(opened.st_size, 0, limitBytes)));
    char buffer[65536];
    for (;;) {
        // One byte beyond the limit is enough to know the file is too large.
        const qint64 room = limitBytes + 1 - content.size();
        // Never below 1 here: with a limit of 10 and 10 bytes read, room is 1. A read of 0 then
        // accepts the file, and one more byte makes 11 and refuses it.
        const size_t want = size_t(std::min<qint64>(qint64(sizeof buffer), room));
        ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(QStringLiteral("Cannot read file"), path, errno);
        }
        if (got == 0) break;
        content.append(buffer, got);
        if (content.size() > limitBytes) {
            fail(QStringLiteral("File is larger than ") + sizeText(limitBytes), path, 0);
        }
    }
    return content;
}

bool pathExists(const QString& path) {
    struct stat status;
    // lstat looks at the entry itself, so a dangling link exists. Any failure, a denied lookup
    // included, gives false.
    return ::lstat(native(path).c_str(), &status) == 0;
}

void removeFileIfExists(const QString& path) {
    if (::unlink(native(path).c_str()) != 0 && errno != ENOENT)
        fail(QStringLiteral("Cannot delete file"), path, errno);
}

void removeTreeIfExists(const QString& path) {
    // Entries may vanish while the tree is walked (the engine closing a released task's
    // files): the walk is repeated, and a tree that is gone is what was asked for.
    for (int walk = 1;; ++walk) {
        std::error_code error;
        std::filesystem::remove_all(native(path), error);
        if (!error || !pathExists(path)) return;
        // Only ENOENT earns another walk, four at most; any other error is reported at once if the
        // path is still there.
        if (error.value() != ENOENT || walk == 4) {
            fail(QStringLiteral("Deletion failed"), path, error.value());
        }
    }
}

namespace {

// Owns the stream and, through it, the descriptor given to fdopendir. Callers close the raw
// descriptor themselves only when fdopendir failed.
class Dir {
  public:
    explicit Dir(DIR* dir) : dir_(dir) {}
    ~Dir() {
        if (dir_) ::closedir(dir_);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

bool isDevice(const struct stat& info) { return S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode); }

// Adds the sizes below folder; false when the size cannot be known.
bool addTreeSize(const std::string& root, qint64& total, qint64& entries, qint64 entryLimit) {
    // A list of folders still to visit replaces recursion, so a deep tree costs neither call stack
    // nor one open descriptor per level.
    std::vector<std::string> pending{root};
    bool first = true;  // the input itself may be a link to its folder; nothing below it is
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const int fd =
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
        first = false;
        if (fd < 0) return false;
        Dir dir(::fdopendir(fd));
        if (!dir.get()) {
            ::close(fd);
            return false;
        }
        for (;;) {
            // readdir returns null both at the end and on an error; only a cleared errno tells
            // them apart.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) return false;
                break;
            }
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // Counted before the type is known, so links and folders use up the limit too. With a
            // limit of 3, the fourth entry ends the scan.
            if (++entries > entryLimit) return false;
            struct stat info;
            if (::fstatat(::dirfd(dir.get()), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(folder + "/" + name);
            } else if (S_ISREG(info.st_mode)) {
                total += qint64(info.st_size);
            } else if (isDevice(info)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<qint64> measureInputSize(const QStringList& paths, qint64 entryLimit) {
    qint64 total = 0;
    qint64 entries = 0;
    for (const QString& path : paths) {
        // Tested before stat, which would take this text for an ordinary relative name and,
        // finding nothing, add 0.
        if (path.toLower().startsWith(QLatin1String("\\\\.\\physicaldrive"))) return std::nullopt;
        const std::string target = native(path);
        struct stat info;
        if (::stat(target.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::nullopt;
        }
        if (isDevice(info)) return std::nullopt;
        if (S_ISREG(info.st_mode)) {
            total += qint64(info.st_size);
        } else if (S_ISDIR(info.st_mode)) {
            // The entry count is carried from path to path, so the limit covers the whole call.
            if (!addTreeSize(target, total, entries, entryLimit)) return std::nullopt;
        }
    }
    return total;
}

bool folderHoldsDatabaseFile(const QString& folder) {
    const int fd = ::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    Dir dir(::fdopendir(fd));
    if (!dir.get()) {
        ::close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) return false;
        const QString name = QFile::decodeName(entry->d_name);
        // The length test rejects a file named just ".db"; "a.DB" passes.
        if (name.size() <= 3 || !name.toLower().endsWith(QLatin1String(".db"))) continue;
        struct stat info;
        // An entry that cannot be examined is passed over, and the search goes on.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            return true;
        }
    }
}

}  // namespace varnholt::ui
