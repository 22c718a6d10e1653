/*
 * Turns a path into decoded text through one descriptor: open, status check, bounded read loop,
 * then a strict decode. A failing step leaves by exception through one shared helper, and the
 * descriptor's owner closes it during unwinding, so no step needs its own clean-up. Since the
 * checks and the reads use the same descriptor, a path replaced in between cannot change which
 * file is read.
 */
#include "ui/service/structure_sql_file.h"

#include "ui/bridge/errors.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace varnholt::ui {
namespace {

[[noreturn]] void refuse(const QString& what, const QString& path, int error = 0) {
    throw FileSystemError(what, path, error);
}

// Copying is deleted because two owners would close the same number twice, and by then it could
// belong to another file.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

QString readStructureSqlFile(const QString& path, qint64 limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the status check refuses it.
    Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) refuse(QStringLiteral("Cannot open file"), path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) refuse(QStringLiteral("Cannot read file"), path, errno);
    if (!S_ISREG(status.st_mode)) refuse(QStringLiteral("Not a regular file"), path);
    if (status.st_size > limit) refuse(QStringLiteral("File too large"), path, EFBIG);
    QByteArray bytes;
    // The size is only a hint for the allocation; the loop ends when a read returns 0, so a file
    // that shrank is fine.
    bytes.reserve(static_cast<qsizetype>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            refuse(QStringLiteral("Cannot read file"), path, errno);
        }
        if (got == 0) break;
        // A file that grew after its status was taken is still held to the limit.
        if (bytes.size() + got > limit) refuse(QStringLiteral("File too large"), path, EFBIG);
        bytes.append(buffer, got);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts lazily, when its result becomes a QString. Storing it as QString rather
    // than auto makes the error check below see the finished conversion; the stateless flag makes
    // a sequence cut off at the end count as an error.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) refuse(QStringLiteral("Invalid UTF-8 text"), path);
    return text;
}

}  // namespace varnholt::ui
