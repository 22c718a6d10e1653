/*
 * Turns a database name into a file path and puts the user's SQL text there by replacing the
 * earlier file in one rename. pathFor builds the path on the calling thread and rejects an empty
 * name before any file work starts; save and remove then hand the path by value to a background
 * job and await it. The order in writeSchemaSqlFile matters: write, fsync, close, rename, then
 * fsync of the folder.
 */
#include "ui/service/schema_sql_store.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"

#include <qcoro/qcorofuture.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace varnholt::ui {

namespace {

bool isSafeCharacter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
           u == u'_' || u == u'-';
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Callers pass errno by value, so neither building the message nor a later unlink can change the
// code the error carries.
[[noreturn]] void fail(const char* what, const QString& path, int error) {
    throw FileSystemError(QString::fromLatin1(what), path, error);
}

// A descriptor closed on every path; close() reports a failed close.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int close() {
        const int result = ::close(fd_);
        // Set even when close fails: Linux has released the number by then, and a second close in
        // the destructor could hit a file another thread has just opened.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped; empty input
// leaves an empty file.
void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write to file", path, errno);
        }
        data += written;
        left -= written;
    }
}

void syncFolder(const QString& folder) {
    Descriptor fd(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("Cannot open directory", folder, errno);
    if (::fsync(fd.get()) != 0) fail("Cannot flush directory", folder, errno);
}

qint64 microsecondsNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// "my db__1" gives "my_db_1": the space becomes '_', and the second '_' of the pair is dropped
// because the result already ends in one. The result is ASCII, so the cut cannot split a
// character.
QString schemaSqlSafeName(const QString& databaseName) {
    QString safe;
    for (const QChar c : databaseName) {
        if (isSafeCharacter(c) && c != u'_') {
            safe.append(c);
        } else if (!safe.endsWith(u'_')) {
            safe.append(u'_');
        }
    }
    return safe.left(32);
}

QString SchemaSqlStore::pathFor(const QString& databaseName) const {
    if (databaseName.isEmpty()) {
        throw ArgumentError(QStringLiteral("databaseName"), QStringLiteral("must not be empty"));
    }
    // The URL-safe alphabet has no '/', which would act as a path separator here; "app" gives
    // app--YXBw.sql.
    const QString encoded = QString::fromLatin1(databaseName.toUtf8().toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString folder = joinPath(taskFolder_, QStringLiteral("ZeDIZ_schema_ddl"));
    return joinPath(folder, schemaSqlSafeName(databaseName) + QStringLiteral("--") + encoded +
                                QStringLiteral(".sql"));
}

void writeSchemaSqlFile(const QString& path, const QByteArray& bytes) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString folder =
        slash < 0 ? QStringLiteral(".") : (slash == 0 ? QStringLiteral("/") : path.left(slash));
    const QString fileName = path.mid(slash + 1);
    makeFolders(folder);
    QString temporary;
    int fd = -1;
    for (qint64 attempt = 0;; ++attempt) {
        temporary = joinPath(folder, QStringLiteral(".%1.%2_%3_%4.tmp")
                                         .arg(fileName)
                                         .arg(QCoreApplication::applicationPid())
                                         .arg(microsecondsNow())
                                         .arg(attempt));
        fd = ::open(native(temporary).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) break;
        if (errno != EEXIST) fail("Cannot create file", temporary, errno);
    }
    Descriptor file(fd);
    try {
        writeAll(file.get(), bytes, temporary);
        if (::fsync(file.get()) != 0) fail("Cannot flush file", temporary, errno);
        // Closed before the rename, so an error that only close reports still leaves the earlier
        // file in place.
        if (file.close() != 0) fail("Cannot close file", temporary, errno);
        if (::rename(native(temporary).constData(), native(path).constData()) != 0) {
            fail("Cannot rename file", path, errno);
        }
    } catch (...) {
        ::unlink(native(temporary).constData());
        throw;
    }
    // Past the rename the temporary name is gone, so there is nothing to unlink if this fails.
    syncFolder(folder);
}

QCoro::Task<QString> SchemaSqlStore::save(QString databaseName, QString sqlText) const {
    // The store itself is not used after this line; the job works on its own copies of path and
    // bytes.
    const QString path = pathFor(databaseName);
    QFuture<void> writing =
        runInBackground([path, bytes = sqlText.toUtf8()] { writeSchemaSqlFile(path, bytes); });
    co_await writing;
    co_return path;
}

QCoro::Task<> SchemaSqlStore::remove(QString databaseName) const {
    const QString path = pathFor(databaseName);
    QFuture<void> removing = runInBackground([path] { removeFileIfExists(path); });
    co_await removing;
}

}  // namespace varnholt::ui
