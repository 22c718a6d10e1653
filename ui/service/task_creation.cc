// Task creation: the checks on the inputs, the expansion of data directories into the parts the
// engine reads, and the record saved once the engine admitted a task. Nothing is created before
// the engine call succeeds; a failing save after it is raised while the engine task runs on
// (the record stays in this run's store, so the task still lists).
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/ui_paths.h"
#include "ui/service/recovery_service.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnholt::ui {

namespace {

// The bytes live in a temporary, so constData() of the result may be used only within the same
// full expression, as the calls below do.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// stat(2) of the path; nothing when it is absent (ENOENT, ENOTDIR). Any other failure is a
// FileSystemError: a path that cannot be checked must not be taken as missing.
std::optional<struct stat> statOrAbsent(const QString& path) {
    struct stat info {};
    if (::stat(native(path).constData(), &info) == 0) return info;
    // Copied at once, because building the message or the exception could change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw FileSystemError(QStringLiteral("Cannot check existence of file"), path, error);
}

// Treats every stat failure as "not a directory", so an unreadable optional subfolder is skipped
// instead of stopping the expansion. Symbolic links are followed.
bool isDirectoryQuietly(const QString& path) {
    struct stat info {};
    return ::stat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// 24 hexadecimal digits, optionally ".partial" (lower case only).
bool isWalSegmentName(QStringView name) {
    // 32 is the 24 digits plus the eight characters of ".partial"; another suffix of eight
    // characters passes this test but fails the last one.
    if (name.size() != 24 && name.size() != 32) return false;
    for (qsizetype i = 0; i < 24; ++i) {
        if (!isHexDigit(name[i].unicode())) return false;
    }
    return name.size() == 24 || name.mid(24) == u".partial";
}

// Sole owner of a file descriptor, so every early return in isScanOnlySource closes it. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        // A failed open leaves -1 here, which must not be passed to close.
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// unique_ptr does not call its deleter for a null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The running result of one expansion: paths in order, each once (exact texts).
struct Expansion {
    QStringList result;
    QSet<QString> taken;
    // One Expansion serves all inputs, so giving both "/d" and "/d/base" lists "/d/base" once, at
    // its first position.
    void take(const QString& path) {
        if (!taken.contains(path)) {
            taken.insert(path);
            result.append(path);
        }
    }
};

// Returns true once it has put the directory's parts into the expansion. On false it has added
// nothing, and expandInputPaths then takes the path itself.
bool classifyInputDirectory(const QString& p, Expansion& expansion) {
    const std::optional<struct stat> info = statOrAbsent(p);
    if (!info || !S_ISDIR(info->st_mode)) return false;
    // The comparison ignores case, but the path is taken in its original spelling. Without a
    // slash, lastIndexOf gives -1 and the whole text is compared.
    const QString last = p.mid(p.lastIndexOf(u'/') + 1).toLower();
    if (last == u"base" || last == u"global" || last == u"pg_wal") {
        expansion.take(p);
        return true;
    }
    bool anyPart = false;
    for (const char* part : {"base", "global", "pg_wal"}) {
        const QString child = joinPath(p, QString::fromLatin1(part));
        if (isDirectoryQuietly(child)) {
            expansion.take(child);
            anyPart = true;
        }
    }
    // This comes before the listing, so a folder that holds only loose segments and none of the
    // three subfolders is handed over whole.
    if (!anyPart) return false;
    // Segments lying directly in the folder, in the order the folder lists them. A failing
    // listing ends quietly: the parts above already reach the engine.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(native(p).constData()));
    if (!dir) return true;
    // readdir returns null both at the end and on an error, and either one ends the loop. The
    // entry is valid only until the next call, so its name is decoded first.
    while (const dirent* entry = ::readdir(dir.get())) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isWalSegmentName(name)) continue;
        const QString child = joinPath(p, name);
        bool isFile = entry->d_type == DT_REG;
        // A link must be followed to learn its target, and some file systems report no type at
        // all; only these two cases cost an extra stat.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat childInfo {};
            isFile =
                ::stat(native(child).constData(), &childInfo) == 0 && S_ISREG(childInfo.st_mode);
        }
        // A directory named like a segment is dropped here.
        if (isFile) expansion.take(child);
    }
    return true;
}

// The single path goes in front of the list: {" /a ", ""} with first "/b" gives {"/b", "/a"}.
// Duplicates are kept.
QStringList trimmedNonEmpty(const std::optional<QStringList>& paths, const QString& first) {
    QStringList list;
    if (paths) {
        for (const QString& path : *paths) {
            const QString trimmed = path.trimmed();
            if (!trimmed.isEmpty()) list.append(trimmed);
        }
    }
    const QString head = first.trimmed();
    if (!head.isEmpty()) list.prepend(head);
    return list;
}

}  // namespace

// Decides from the cheapest evidence to the dearest: the path text, then the file type and
// extension, and last the first four bytes. A path that cannot be examined is not an error here,
// unlike in statOrAbsent.
bool isScanOnlySource(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) return false;
    const QString lower = trimmed.toLower();
    // Matched on the text alone, so device paths of this form count even where stat cannot find
    // them.
    if (lower.startsWith(QStringLiteral("\\\\.\\physicaldrive")) ||
        lower.startsWith(QStringLiteral("\\\\?\\physicaldrive"))) {
        return true;
    }
    struct stat info {};
    const bool found = ::stat(native(trimmed).constData(), &info) == 0;
    if (found && S_ISBLK(info.st_mode)) return true;  // a whole drive or partition
    // The extension is taken from the last component only, so "/a.raw/data" has none, and
    // "x.img.bak" has ".bak". The test also applies to a path that does not exist.
    const QString last = lower.mid(lower.lastIndexOf(u'/') + 1);
    const qsizetype dot = last.lastIndexOf(u'.');
    if (dot >= 0) {
        const QStringView extension = QStringView(last).mid(dot);
        if (extension == u".vmdk" || extension == u".dd" || extension == u".img" ||
            extension == u".raw") {
            return true;
        }
    }
    if (!found || !S_ISREG(info.st_mode)) return false;
    // Non-blocking, and read only once fstat says regular: a FIFO swapped in after the check
    // must not hold the UI thread.
    Descriptor fd(::open(native(trimmed).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    char magic[4];
    qsizetype got = 0;
    // read may deliver fewer bytes than asked, so the loop gathers all four, retries after a
    // signal and stops at end of file or on another error.
    while (got < 4) {
        const ssize_t n = ::read(fd.get(), magic + got, size_t(4 - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    if (got != 4) return false;
    const QByteArrayView bytes(magic, 4);
    // Either mark makes the file scan-only whatever its extension, which catches a renamed disk
    // image.
    return bytes == "KDMV" || bytes == "COWD";
}

QStringList RecoveryService::expandInputPaths(const QStringList& inputs) {
    Expansion expansion;
    for (const QString& input : inputs) {
        const QString p = normalisePath(input);
        // A path that cannot be checked throws here, which in createRecoveryTask is before the
        // engine is called, so no task is left behind.
        const std::optional<struct stat> info = statOrAbsent(p);
        if (info && !S_ISDIR(info->st_mode)) {
            // A missing path fails both this test and classifyInputDirectory and is still kept as
            // given, so no input disappears from the list.
            expansion.take(p);
        } else if (!classifyInputDirectory(p, expansion)) {
            expansion.take(p);
        }
    }
    return expansion.result;
}

QCoro::Task<QString> RecoveryService::createRecoveryTaskFromInputs(std::optional<QStringList> paths,
                                                                   QString pgVersion,
                                                                   QString dataFolder,
                                                                   QString name) {
    // Called for the check alone; createRecoveryTask calls it again and keeps the value it
    // returns.
    validatePgMajor(pgVersion);
    const QStringList inputs = trimmedNonEmpty(paths, dataFolder);
    if (inputs.isEmpty()) throw StateError(QStringLiteral("请提供 PostgreSQL data 目录或文件路径"));
    // A single scan-only source refuses the whole request, even if the other inputs are ordinary
    // folders.
    for (const QString& input : inputs) {
        if (isScanOnlySource(input))
            throw StateError(QStringLiteral("scan_source_requires_new_scan"));
    }
    QCoro::Task<QString> creating = createRecoveryTask(inputs, pgVersion, name);
    co_return co_await creating;
}

// Leaves trimming, the empty-list check and the scan-only test to createRecoveryTaskFromInputs.
QCoro::Task<QString> RecoveryService::createRecoveryTask(QStringList inputs, QString pgVersion,
                                                         QString name) {
    const QString version = validatePgMajor(pgVersion);
    const QStringList expanded = expandInputPaths(inputs);
    // Tested before the engine call because recordCreatedTask dereferences both; found out later,
    // it would leave an engine task without a record.
    if (!sessionStore_ || !workRoot_)
        throw StateError(QStringLiteral("Service is not initialized."));
    const qint64 id = bridge_.createTask(expanded);
    TaskSessionFields fields;
    fields.name = name;
    fields.type = QStringLiteral("recovery");
    // The record holds the expanded parts, the same list the engine received, not the folders that
    // were entered.
    fields.sourcePaths = expanded;
    fields.pgVersion = version;
    QCoro::Task<QString> recording = recordCreatedTask(id, std::move(fields));
    co_return co_await recording;
}

QCoro::Task<QString> RecoveryService::createPairTask(QString ddlPath, QString heapPath,
                                                     QString pgVersion, QString encoding,
                                                     QString name) {
    const QString version = validatePgMajor(pgVersion);
    const QString ddl = ddlPath.trimmed();
    const QString heap = heapPath.trimmed();
    QString sourceEncoding = encoding.trimmed();
    if (sourceEncoding.isEmpty()) sourceEncoding = QStringLiteral("UTF-8");
    if (ddl.isEmpty())
        throw StateError(QStringLiteral("Please select one table structure SQL file."));
    if (heap.isEmpty()) throw StateError(QStringLiteral("Please select one table data file."));
    if (!sessionStore_ || !workRoot_)
        throw StateError(QStringLiteral("Service is not initialized."));
    const qint64 id = bridge_.createPairTask(ddl, heap, sourceEncoding);
    TaskSessionFields fields;
    fields.name = name;
    fields.type = QStringLiteral("recovery");
    // buildTableTree compares the session's mode with this exact text to select every listable
    // table, so the two spellings must stay equal.
    fields.mode = QStringLiteral("explicit_heap_pair");
    fields.sourcePaths = {ddl, heap};
    fields.pgVersion = version;
    fields.sourceEncoding = sourceEncoding;
    QCoro::Task<QString> recording = recordCreatedTask(id, std::move(fields));
    co_return co_await recording;
}

// Gives the first sector and the number of sectors, with both ends included: 100 to 199 gives
// {100, 100}. A missing start means 0.
QPair<qint64, quint64> RecoveryService::sectorSpan(std::optional<qint64> startSector,
                                                   std::optional<qint64> endSector) {
    const qint64 start = startSector.value_or(0);
    if (start < 0) {
        throw ArgumentError(QStringLiteral("startSector"), QStringLiteral("invalid sector range"));
    }
    // A count of 0 stands for "no end given", and a negative end is read the same way. A closed
    // range cannot produce it, since equal ends already count one sector.
    if (!endSector || *endSector < 0) return {start, 0};
    if (*endSector < start) {
        throw ArgumentError(QStringLiteral("endSector"), QStringLiteral("invalid sector range"));
    }
    // In the unsigned width of the engine's field: 0 to 2^63-1 counts 2^63 sectors.
    return {start, quint64(*endSector) - quint64(start) + 1};
}

QCoro::Task<QString> RecoveryService::createScanTask(QString name, QString pgVersion, qint32 kind,
                                                     std::optional<QString> path,
                                                     std::optional<QStringList> paths,
                                                     std::optional<qint64> startSector,
                                                     std::optional<qint64> endSector) {
    const QString version = validatePgMajor(pgVersion);
    const QStringList list = trimmedNonEmpty(paths, path.value_or(QString()));
    if (list.isEmpty()) throw StateError(QStringLiteral("请提供扫描路径"));
    // One span applies to every source in the list. A bad range throws here, before any engine
    // task exists.
    const auto [start, count] = sectorSpan(startSector, endSector);
    QList<ScanSourceItem> items;
    for (const QString& source : list) items.append(ScanSourceItem{kind, source, start, count});
    if (!sessionStore_ || !workRoot_)
        throw StateError(QStringLiteral("Service is not initialized."));
    const qint64 id = bridge_.createScanTask(items);
    TaskSessionFields fields;
    fields.name = name;
    fields.type = QStringLiteral("scan");
    fields.mode = QStringLiteral("scan_v2");
    // Unlike a recovery task, the sources are stored trimmed but not expanded, just as they were
    // put into the items.
    fields.sourcePaths = list;
    fields.pgVersion = version;
    QCoro::Task<QString> recording = recordCreatedTask(id, std::move(fields));
    co_return co_await recording;
}

// Last step of all three creation paths, run once the engine has given an id. It fills in id,
// status and sourceDbPath itself, overwriting whatever the caller set there.
QCoro::Task<QString> RecoveryService::recordCreatedTask(qint64 engineId, TaskSessionFields fields) {
    // Decimal text is the task's id from here on: it becomes part of the UI table ids, and
    // getTableStructures converts it back to the engine's number.
    const QString id = QString::number(engineId);
    TaskLogger::openForTask(*workRoot_, id);
    fields.id = id;
    fields.status = QStringLiteral("running");
    fields.sourceDbPath = joinPath(taskFolder(id), QStringLiteral("task.db"));
    QCoro::Task<> saving = sessionStore_->save(TaskSession(std::move(fields)));
    // If saving throws, the exception passes through this await to the caller, who then gets no
    // id.
    co_await saving;
    co_return id;
}

}  // namespace varnholt::ui
