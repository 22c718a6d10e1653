/*
 * Exports chosen tables of one task: the engine writes SQL files into a private temporary folder,
 * and these are republished under readable names in the user's save folder.
 * RecoveryService::exportTables resolves the ids, awaits exportTablesInBackground, matches the
 * engine's answer to the tables document, plans the names and has publish run on a pool thread.
 * publish copies into a staging folder inside the save folder and renames the result into place,
 * so the final name appears with its content complete. Removal of both working folders is
 * attempted on success and on failure. Export threads sit in a list that belongs to the UI thread.
 */
#include "ui/service/sql_export.h"

#include "ui/bridge/background.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/task_session.h"
#include "ui/bridge/task_session_store.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"
#include "ui/service/task_words.h"

#include <qcoro/qcorofuture.h>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnholt::ui {

namespace {

constexpr int kExportPollMs = 150;
constexpr qsizetype kMaxNameUnits = 96;
// Counted in UTF-8. It leaves 15 of the 255 bytes that Linux file systems commonly allow per name,
// enough for a suffix such as " (2)" plus ".sql".
constexpr qsizetype kMaxNameBytes = 240;

QCoro::Task<> pauseFor(int ms) {
    QCoro::Task<> waiting = Timing::current().pause(ms);
    co_await waiting;
}

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// A descriptor closed when the holder goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Closes the descriptor held so far before taking the new one. openArtifact relies on this:
    // each step down the path releases the parent folder. The self-assignment test keeps an object
    // from closing its own descriptor.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool isTrailingBlankOrDot(QChar c) { return c == u' ' || c == u'.'; }

void chopTrailingWhitespace(QString& text) {
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
}

// Expects a lower-case name and compares it whole. Windows reserves these names in any letter
// case.
bool isReservedDeviceName(const QString& lower) {
    static const QSet<QString> names = [] {
        QSet<QString> set{QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                          QStringLiteral("nul")};
        for (int n = 1; n <= 9; ++n) {
            set.insert(QStringLiteral("com%1").arg(n));
            set.insert(QStringLiteral("lpt%1").arg(n));
        }
        return set;
    }();
    return names.contains(lower);
}

// The name, or the name followed by " (2)", " (3)", ..., the first whose lower-case form is not
// in `used`; that form is then marked used.
QString firstUnusedName(const QString& base, QSet<QString>& used) {
    QString candidate = base;
    // Comparing lower-case forms keeps "Orders" and "orders" apart on file systems that ignore
    // case: the second becomes "orders (2)". Suffixed names are marked too, so a third one gets "
    // (3)".
    for (int n = 2; used.contains(candidate.toLower()); ++n) {
        candidate = base + QStringLiteral(" (%1)").arg(n);
    }
    used.insert(candidate.toLower());
    return candidate;
}

// A missing or null value becomes empty text, so callers need a single isEmpty test for "not
// given".
QString textOf(const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) return {};
    return jsonTextForm(value);
}

// ---- artifacts on disk ----------------------------------------------------------------------

enum class ArtifactState { ok, missing, invalid };

// Opens the artifact for reading when it is a regular file below `folder` reached without a
// link: its path begins with the folder's (as given or resolved), and every component after
// that is opened from its parent's descriptor without following links. `state` says why not
// otherwise; an unexpected OS failure raises FileSystemError.
Fd openArtifact(const QString& folder, const QString& artifact, ArtifactState& state) {
    // Set first, so each early return below that does not name another state means invalid.
    state = ArtifactState::invalid;
    QString rest;
    QStringList prefixes{folder};
    // The artifact's path may be spelled with the links in the folder's path already resolved, so
    // both spellings are accepted as the prefix. When realpath fails, the given spelling alone is
    // tried.
    if (char* resolved = ::realpath(native(folder).c_str(), nullptr)) {
        prefixes.append(QFile::decodeName(resolved));
        std::free(resolved);
    }
    bool inside = false;
    for (QString prefix : prefixes) {
        while (prefix.endsWith(u'/') && prefix.size() > 1) prefix.chop(1);
        // The added '/' makes the match end at a component: for folder /t/a the path /t/ab/x.sql
        // does not count as inside.
        if (artifact.startsWith(prefix + u'/')) {
            rest = artifact.mid(prefix.size() + 1);
            inside = true;
            break;
        }
    }
    if (!inside) return Fd();
    const QStringList components = rest.split(u'/');
    for (const QString& component : components) {
        // An empty component comes from a doubled or trailing slash. Refusing ".." here matters
        // because the walk below would otherwise climb out of the folder.
        if (component.isEmpty() || component == u"." || component == u"..") return Fd();
    }
    // The folder itself may be reached through a link; the ban on links holds for the components
    // below it.
    Fd current(::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) throw FileSystemError(QStringLiteral("Cannot open directory"), folder, errno);
    for (qsizetype i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        // Components before the last must be directories. O_NONBLOCK on the last one keeps the
        // open from hanging on a FIFO without a writer; the S_ISREG test then refuses it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        Fd next(::openat(current.get(), native(components[i]).c_str(), flags));
        if (!next) {
            const int error = errno;
            if (error == ENOENT) {
                state = ArtifactState::missing;
                return Fd();
            }
            // These codes mean the entry is of the wrong kind, for example a link met under
            // O_NOFOLLOW or a file where a folder is needed. That makes the artifact invalid and
            // is not raised as an OS failure.
            if (error == ELOOP || error == ENOTDIR || error == EMLINK || error == ENXIO) {
                return Fd();
            }
            throw FileSystemError(QStringLiteral("Cannot open file"), artifact, error);
        }
        current = std::move(next);
    }
    struct stat info {};
    // Checks the open descriptor and not the path, so the file examined is the very one the caller
    // will read.
    if (::fstat(current.get(), &info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot stat file"), artifact, errno);
    }
    if (!S_ISREG(info.st_mode)) return Fd();
    state = ArtifactState::ok;
    return current;
}

// Flushes the file system that holds the folder: one flush for every file copied into it,
// where an fsync per file would cost one journal commit each.
void syncFileSystem(const QString& folder) {
    Fd fd(::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed open skips syncfs, so errno belongs to whichever call failed. syncFolder below
    // works the same way.
    if (!fd || ::syncfs(fd.get()) != 0) {
        throw FileSystemError(QStringLiteral("Cannot sync file system"), folder, errno);
    }
}

void syncFolder(const QString& folder) {
    Fd fd(::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        throw FileSystemError(QStringLiteral("Cannot sync directory"), folder, errno);
    }
}

// Copies everything readable from `source` into a new file at `target` (created exclusively,
// never through a link). The caller makes it durable (syncFileSystem).
void copyInto(int source, const QString& target) {
    // Reads on from the source's current offset, which is the start for a descriptor fresh from
    // openArtifact. The source stays open and belongs to the caller.
    Fd out(
        ::open(native(target).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throw FileSystemError(QStringLiteral("Cannot create file"), target, errno);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError(QStringLiteral("Cannot read file"), target, errno);
        }
        if (got == 0) break;
        // One write may take only part of the buffer: with 1000 bytes read and 600 written, the
        // next round offers the remaining 400.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                throw FileSystemError(QStringLiteral("Cannot write file"), target, errno);
            }
            done += put;
        }
    }
}

// Creates a folder of its own: `base`, else "<base>_2", "<base>_3", ... followed by `suffix`,
// the first that did not exist (mkdir, never an existing folder); its parent is made first.
// Another export of the same moment never shares it, nor does its clean-up remove this one.
QString makeOwnFolder(const QString& base, const QString& suffix) {
    makeFolders(QFileInfo(base).path());
    for (int n = 1; n < 100000; ++n) {
        const QString candidate = (n == 1 ? base : base + QStringLiteral("_%1").arg(n)) + suffix;
        // mkdir tests and claims the name in one step, so two exports cannot both succeed with the
        // same candidate. Anything already there, even a plain file, gives EEXIST and the next
        // number.
        if (::mkdir(native(candidate).c_str(), 0755) == 0) return candidate;
        if (errno != EEXIST) {
            throw FileSystemError(QStringLiteral("Cannot create directory"), candidate, errno);
        }
    }
    throw FileSystemError(QStringLiteral("No free name for a temporary folder"), base);
}

// Moves `from` (a folder inside the save folder) to a free "<name>", "<name> (2)", ... of the
// save folder without ever replacing anything: a name taken after it was found free sends the
// move on to the next one. Gives the final path.
QString moveToFreeName(const QString& saveFolder, const QString& from, const QString& name) {
    Fd save(::open(native(saveFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!save) throw FileSystemError(QStringLiteral("Cannot open directory"), saveFolder, errno);
    const std::string source = native(from);
    for (int attempt = 0; attempt < 100000; ++attempt) {
        // This only finds a name that is free at the moment; the rename below decides. After a
        // lost race the search starts again from the plain name.
        const QString candidate = uniqueOutputPath(saveFolder, name);
        // Called between finding the name and taking it, so a hook can occupy the candidate and
        // exercise the retry.
        if (ExportSeams::current().beforeRename) ExportSeams::current().beforeRename(candidate);
        // Strips the save folder and one separator, since the target is resolved against the open
        // folder: for /out, "/out/Task (2)" becomes "Task (2)".
        const std::string target = native(candidate.mid(saveFolder.size() + 1));
        if (::renameat2(AT_FDCWD, source.c_str(), save.get(), target.c_str(), RENAME_NOREPLACE) ==
            0) {
            return candidate;
        }
        const int error = errno;
        if (error == EEXIST) continue;
        // EINVAL is the answer of a file system that does not support the flag, ENOSYS that of a
        // kernel without the call. Both go on to the fallback; other codes are real failures.
        if (error != EINVAL && error != ENOSYS) {
            throw FileSystemError(QStringLiteral("Cannot rename directory"), candidate, error);
        }
        // A file system without the no-replace rename: claim the name with an exclusive mkdir,
        // then move onto that empty folder (a rename fails on a folder that is not empty).
        if (::mkdirat(save.get(), target.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            throw FileSystemError(QStringLiteral("Cannot create directory"), candidate, errno);
        }
        if (::renameat(AT_FDCWD, source.c_str(), save.get(), target.c_str()) == 0) {
            return candidate;
        }
        if (errno == ENOTEMPTY || errno == EEXIST) continue;
        throw FileSystemError(QStringLiteral("Cannot rename directory"), candidate, errno);
    }
    throw FileSystemError(QStringLiteral("No free name for the export"), saveFolder);
}

// ---- the export worker ----------------------------------------------------------------------

struct ExportWorker {
    std::thread thread;
};

// UI thread only.
std::list<std::shared_ptr<ExportWorker>>& exportWorkers() {
    // Tearing the list down at exit while it still held a running thread would call
    // std::terminate.
    static auto* workers = new std::list<std::shared_ptr<ExportWorker>>();  // never destroyed
    return *workers;
}

// One wait of the progress poll: fired by its pause or by the worker's end, whichever comes
// first. UI thread only.
struct PollWake {
    QPromise<void> promise;
    bool fired = false;
    void fire() {
        if (fired) return;
        fired = true;
        promise.finish();
    }
};

// Holds its own reference to the wake, because the poll may have moved on to another one long
// before the pause ends.
QCoro::Task<> fireAfterPause(std::shared_ptr<PollWake> wake, int ms) {
    co_await pauseFor(ms);
    wake->fire();
}

// Blocks until the thread has ended. Calling it again for the same worker is harmless: the thread
// is no longer joinable and the list has nothing left to remove.
void joinWorker(const std::shared_ptr<ExportWorker>& worker) {
    if (worker->thread.joinable()) worker->thread.join();
    exportWorkers().remove(worker);
}

}  // namespace

// One set of hooks for the whole process. A hook may be empty, so the code tests it before
// calling.
ExportSeams& ExportSeams::current() {
    static ExportSeams seams;
    return seams;
}

// The name gets joined to the export directory, so a slash or ".." would let it point to another
// place.
bool isBareFileName(const QString& name) {
    return !name.isEmpty() && !name.contains(u'/') && name != u"." && name != u"..";
}

// The order of the steps matters: replace forbidden characters, drop trailing dots and blanks,
// apply the fallback, cut by units, cut by bytes, and test for device names last. "a:b. " gives
// "a_b", and "CON" gives "_CON". The fallback is returned as it is, so callers must pass a usable
// name.
QString windowsSafeName(const QString& name, const QString& fallback) {
    static const QString reserved = QStringLiteral("<>:\"/\\|?*");
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        // A proper surrogate pair is copied whole, while a lone half becomes '_'. The cuts below
        // rely on this: after it, a high surrogate in out is followed by its low half.
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            out.append(c);
            out.append(name[++i]);
        } else if (c.isSurrogate() || c.unicode() < 0x20 || reserved.contains(c)) {
            out.append(u'_');
        } else {
            out.append(c);
        }
    }
    while (!out.isEmpty() && isTrailingBlankOrDot(out.back())) out.chop(1);
    out = out.trimmed();
    // Reached by an empty name, and also by one made up of dots and blanks, such as "...".
    if (out.isEmpty()) return fallback;
    if (out.size() > kMaxNameUnits) {
        qsizetype cut = kMaxNameUnits;
        if (out[cut - 1].isHighSurrogate()) --cut;  // never half a pair
        out.truncate(cut);
        chopTrailingWhitespace(out);
    }
    // The unit limit is not enough on its own: 96 Chinese characters of 3 bytes each take 288
    // bytes, and this cut keeps 80 of them, which is exactly 240.
    if (out.toUtf8().size() > kMaxNameBytes) {
        qsizetype bytes = 0;
        qsizetype units = 0;
        while (units < out.size()) {
            const bool pair = out[units].isHighSurrogate();
            // Reading units + 1 stays in range because the earlier steps leave no high surrogate
            // without its partner.
            const char32_t code = pair ? QChar::surrogateToUcs4(out[units], out[units + 1])
                                       : char32_t(out[units].unicode());
            const qsizetype width = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
            if (bytes + width > kMaxNameBytes) break;
            bytes += width;
            units += pair ? 2 : 1;
        }
        out.truncate(units);
        chopTrailingWhitespace(out);
    }
    if (isReservedDeviceName(out.toLower())) out.prepend(u'_');
    return out;
}

QString uniqueOutputPath(const QString& parent, const QString& name) {
    QString candidate = joinPath(parent, name);
    for (int n = 2;; ++n) {
        struct stat info {};
        // lstat does not follow links, so a dangling link counts as taken. Errors other than
        // ENOENT are raised, since they do not show that the name is free.
        if (::lstat(native(candidate).c_str(), &info) != 0) {
            if (errno == ENOENT) return candidate;
            throw FileSystemError(QStringLiteral("Exists failed"), candidate, errno);
        }
        candidate = joinPath(parent, name + QStringLiteral(" (%1)").arg(n));
    }
}

// Gives engine table id to file path from one of three answer shapes: a single "path", a manifest
// in explicit_heap_pair mode, or a manifest with a "tables" list. The first two name no table, so
// they are accepted only when exactly one was requested. The paths are text from the answer;
// publish checks the files themselves.
QHash<QString, QString> parseExportArtifacts(const QJsonObject& document,
                                             const QStringList& nativeTableIds) {
    // The result may sit under "success" or be the document itself.
    const QJsonObject result = document.value(QStringLiteral("success")).isObject()
                                   ? document.value(QStringLiteral("success")).toObject()
                                   : document;
    const QString singleFailure = QStringLiteral("invalid single-table export result");
    QHash<QString, QString> artifacts;
    const QString path = textOf(result.value(QStringLiteral("path")));
    if (!path.isEmpty()) {
        if (nativeTableIds.size() != 1) throw FormatError(singleFailure);
        artifacts.insert(nativeTableIds.first(), path);
        return artifacts;
    }
    const QJsonValue directoryValue = result.value(QStringLiteral("directory"));
    if (!directoryValue.isString() || directoryValue.toString().isEmpty()) {
        throw FormatError(QStringLiteral("export directory is missing"));
    }
    const QString directory = directoryValue.toString();
    QJsonValue manifestValue = result.value(QStringLiteral("manifest"));
    // The manifest may also arrive as JSON text. Text that does not parse to an object becomes
    // null and ends in the "missing" error below.
    if (manifestValue.isString()) {
        const QJsonDocument parsed = QJsonDocument::fromJson(manifestValue.toString().toUtf8());
        manifestValue = parsed.isObject() ? QJsonValue(parsed.object()) : QJsonValue();
    }
    if (!manifestValue.isObject()) throw FormatError(QStringLiteral("export manifest is missing"));
    const QJsonObject manifest = manifestValue.toObject();
    if (manifest.value(QStringLiteral("mode")).toString() == u"explicit_heap_pair") {
        const QString file = textOf(manifest.value(QStringLiteral("file")));
        if (nativeTableIds.size() != 1 || !isBareFileName(file)) throw FormatError(singleFailure);
        artifacts.insert(nativeTableIds.first(), joinPath(directory, file));
        return artifacts;
    }
    const QJsonValue tables = manifest.value(QStringLiteral("tables"));
    // An absent list passes and gives an empty map, which exportTables then refuses by its count;
    // a value of another type is an error here.
    if (!tables.isUndefined() && !tables.isArray()) {
        throw TypeError(QStringLiteral("export manifest \"tables\" is not a List"));
    }
    // Entries that are not objects are skipped, but an object without an id or with a path as its
    // file fails the whole answer. A repeated id keeps the last file.
    for (const QJsonValue& entry : tables.toArray()) {
        if (!entry.isObject()) continue;
        const QString id = textOf(entry.toObject().value(QStringLiteral("table_id")));
        const QString file = textOf(entry.toObject().value(QStringLiteral("file")));
        if (id.isEmpty() || !isBareFileName(file)) {
            throw FormatError(QStringLiteral("invalid SQL artifact"));
        }
        artifacts.insert(id, joinPath(directory, file));
    }
    return artifacts;
}

QCoro::Task<QJsonObject> exportTablesInBackground(
    EngineBridge& bridge, QStringList nativeTableIds,
    std::function<void(const TaskProgressSnapshot&)> onSnapshot, QString outputFolder,
    qint64 taskId) {
    auto promise = std::make_shared<QPromise<QJsonObject>>();
    QFuture<QJsonObject> result = promise->future();
    auto worker = std::make_shared<ExportWorker>();
    auto job = detail::promiseJob(
        [nativeTableIds, outputFolder, taskId] {
            // This thread's own binding of the engine.
            return EngineBridge::instance().exportTables(nativeTableIds, outputFolder, taskId);
        },
        promise);
    worker->thread = std::thread(std::move(job));
    // Listed so that joinExportWorkers can find the thread while this coroutine is suspended.
    exportWorkers().push_back(worker);

    // Each wait of the poll ends after its pause or as soon as the worker is done, so a short
    // export is not held back by a whole pause.
    std::shared_ptr<PollWake> current;
    // Declared after current, so it is destroyed first and its handler cannot run with a dangling
    // reference. The handler is connected before setFuture, so the end of a very short export is
    // not missed.
    QFutureWatcher<QJsonObject> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, [&current] {
        if (current) current->fire();
    });
    watcher.setFuture(result);
    // A failing poll or callback must not leave the worker behind: it is kept and raised once
    // the worker is done.
    std::exception_ptr pollFailure;
    while (!result.isFinished()) {
        current = std::make_shared<PollWake>();
        current->promise.start();
        QFuture<void> woken = current->promise.future();
        QCoro::Task<> pausing = fireAfterPause(current, kExportPollMs);  // runs on by itself
        co_await woken;
        // After a failed poll the loop keeps waiting for the worker but asks for no more progress.
        // When the worker is done, the snapshot after the loop takes over.
        if (pollFailure || result.isFinished()) continue;
        try {
            if (const std::optional<TaskProgressSnapshot> snapshot = bridge.getProgress(taskId)) {
                onSnapshot(*snapshot);
            }
        } catch (...) {
            pollFailure = std::current_exception();
        }
    }
    // A finished signal may still arrive after the loop; the handler then finds no wake and does
    // nothing.
    current.reset();
    joinWorker(worker);
    // Raises the worker's own error, which therefore wins over a poll failure kept from the loop.
    const QJsonObject document = co_await result;
    if (pollFailure) std::rethrow_exception(pollFailure);
    // The loop can end without having seen the final state, so one more snapshot is passed on.
    if (const std::optional<TaskProgressSnapshot> snapshot = bridge.getProgress(taskId)) {
        onSnapshot(*snapshot);
    }
    co_return document;
}

// Blocks the calling thread until the listed exports have ended. A coroutine still waiting on such
// a worker later finds it joined and goes on normally.
void joinExportWorkers() {
    while (!exportWorkers().empty()) joinWorker(exportWorkers().front());
}

// ---- the whole export -----------------------------------------------------------------------

namespace {

// One table's place in the published folder.
struct PlannedFile {
    QString artifact;
    QString databaseFolder;  // name inside the staging task folder
    QString fileName;
};

// Validates every artifact, then copies them into the staging task folder and moves that to
// its final name. Blocks; runs on a pool thread. Gives the final folder.
QString publish(const QString& temporaryFolder, const QString& stagingBase,
                std::shared_ptr<QString> stagingMade, const QString& taskFolderName,
                const QString& saveFolder, const QList<std::optional<PlannedFile>>& plan) {
    // A full pass before any folder is made, so an incomplete export leaves nothing in the save
    // folder. The descriptors are closed at once. A planless table or a missing file gives the
    // "incomplete" error, anything else unusable a format error.
    for (const std::optional<PlannedFile>& file : plan) {
        ArtifactState state = ArtifactState::invalid;
        if (file) openArtifact(temporaryFolder, file->artifact, state);
        if (!file || state == ArtifactState::missing) {
            throw StateError(QStringLiteral("表的 SQL 文件生成不完整，导出已取消。"));
        }
        if (state != ArtifactState::ok) throw FormatError(QStringLiteral("invalid SQL artifact"));
    }
    const QString stagingRoot = makeOwnFolder(stagingBase, QStringLiteral(".tmp"));
    *stagingMade = stagingRoot;  // read by the clean-up once this job has ended
    const QString stagingTask = joinPath(stagingRoot, taskFolderName);
    makeFolders(stagingTask);
    QStringList databaseFolders;
    // Each entry holds a value here, because the pass above has thrown for an empty one.
    for (const std::optional<PlannedFile>& file : plan) {
        const QString folder = joinPath(stagingTask, file->databaseFolder);
        if (!databaseFolders.contains(folder)) {
            makeFolders(folder);
            databaseFolders.append(folder);
        }
        ArtifactState state = ArtifactState::invalid;
        // Opened and checked again, since the file may have changed after the first pass; the copy
        // then reads from this same descriptor.
        Fd source = openArtifact(temporaryFolder, file->artifact, state);
        if (state != ArtifactState::ok) throw FormatError(QStringLiteral("invalid SQL artifact"));
        copyInto(source.get(), joinPath(folder, file->fileName));
    }
    // File contents and folder entries are flushed before the rename, so a crash should not leave
    // the final name with half of its files. The save folder is flushed afterwards to make the
    // rename itself last.
    syncFileSystem(stagingTask);
    for (const QString& folder : databaseFolders) syncFolder(folder);
    syncFolder(stagingTask);
    syncFolder(stagingRoot);
    const QString finalFolder = moveToFreeName(saveFolder, stagingTask, taskFolderName);
    syncFolder(saveFolder);
    return finalFolder;
}

}  // namespace

QCoro::Task<QVariantMap> RecoveryService::exportTables(QString exportType,
                                                       ExportProgressCallback onProgress,
                                                       QString saveFolder, QStringList uiTableIds) {
    Q_UNUSED(exportType);  // every type gets the engine's one table export
    // Refers to the parameter in the coroutine's frame, which outlives each use below. An empty
    // callback is allowed.
    auto report = [&onProgress](double percent, const QString& phase) {
        if (onProgress) onProgress(percent, phase);
    };
    if (uiTableIds.isEmpty()) {
        throw ArgumentError(QStringLiteral("tableIds"), QStringLiteral("must not be empty"));
    }
    // The first id decides the task; the loop below refuses an id that resolves to a different
    // one.
    const std::optional<QPair<QString, QString>> first = parseUiTableId(uiTableIds.first());
    if (!first) throw StateError(QStringLiteral("无效的 table_id"));
    const std::optional<qint64> taskId = parseTaskId(first->first);
    if (!taskId) throw StateError(QStringLiteral("无效 task id"));
    {
        QFuture<void> making = runInBackground([saveFolder] { makeFolders(saveFolder); });
        co_await making;
    }
    QStringList nativeIds;
    for (const QString& uiTableId : uiTableIds) {
        const std::optional<QPair<QString, qint64>> resolved = resolveNativeTable(uiTableId);
        if (!resolved) throw StateError(QStringLiteral("表不存在: ") + uiTableId);
        if (resolved->second != *taskId) {
            throw StateError(QStringLiteral("所选表必须属于同一任务"));
        }
        nativeIds.append(resolved->first);
    }
    if (!workRoot_) throw StateError(QStringLiteral("Service is not initialized."));
    const QString taskText = first->first;
    const QString root = *workRoot_;
    const qint64 micros = Timing::current().now();
    const QString temporaryBase =
        joinPath(joinPath(root, QStringLiteral("temp")),
                 QStringLiteral("export_%1_%2").arg(taskText).arg(micros));
    // Inside the save folder, so the final move stays a plain rename within one folder tree and
    // needs no second copy.
    const QString stagingBase =
        joinPath(saveFolder, QStringLiteral(".ZeDIZ_export_%1").arg(micros));
    auto stagingMade = std::make_shared<QString>();  // the staging folder, once made
    QFuture<QString> makingTemporary =
        runInBackground([temporaryBase] { return makeOwnFolder(temporaryBase, QString()); });
    // Outside the try, because until this succeeds there is no folder to clean up.
    const QString temporaryFolder = co_await makingTemporary;

    // C++ does not allow co_await in a catch handler, so the error is kept here, the clean-up is
    // awaited below, and the error is raised again at the end.
    std::exception_ptr failure;
    QVariantMap answer;
    try {
        QCoro::Task<QJsonObject> running = exportTablesInBackground(
            bridge_, nativeIds,
            [&report](const TaskProgressSnapshot& snapshot) {
                report(snapshot.percent, snapshot.percent >= 100 ? QStringLiteral("completed")
                                                                 : QStringLiteral("exporting"));
            },
            temporaryFolder, *taskId);
        const QJsonObject document = co_await running;
        report(96, QStringLiteral("publishing"));

        QHash<QString, TableRecord> records;
        for (const TableRecord& record : tableRecords(loadTablesJson(*taskId))) {
            records.insert(record.tableId, record);
        }
        const QHash<QString, QString> artifacts = parseExportArtifacts(document, nativeIds);
        // An id reported twice counts once in the map. The count alone does not prove that the
        // right tables came back; a requested id without a file gets an empty plan entry below and
        // publish refuses it.
        if (artifacts.size() != nativeIds.size()) {
            throw StateError(QStringLiteral("部分表未能生成 SQL 文件，导出已取消。"));
        }
        const std::optional<TaskSession> session =
            sessionStore_ ? sessionStore_->find(taskText) : std::optional<TaskSession>();
        // Without a store, a record or a usable name, the fallback names the folder.
        const QString taskFolderName = windowsSafeName(session ? session->name() : QString(),
                                                       QStringLiteral("PostgreSQL 恢复任务"));

        // Keyed by the raw name, so tables of one database share a folder, while databases "Sales"
        // and "sales" get "Sales" and "sales (2)".
        QHash<QString, QString> databaseFolderOf;  // raw database name -> folder
        QSet<QString> usedDatabaseFolders;
        QHash<QString, QSet<QString>> usedFileNames;  // folder, lower case -> file bases
        QList<std::optional<PlannedFile>> plan;
        for (const QString& id : nativeIds) {
            const auto artifact = artifacts.constFind(id);
            const auto record = records.constFind(id);
            if (artifact == artifacts.constEnd() || record == records.constEnd()) {
                plan.append(std::nullopt);
                continue;
            }
            auto folder = databaseFolderOf.constFind(record->databaseName);
            if (folder == databaseFolderOf.constEnd()) {
                folder = databaseFolderOf.insert(
                    record->databaseName,
                    firstUnusedName(
                        windowsSafeName(record->databaseName, QStringLiteral("database")),
                        usedDatabaseFolders));
            }
            const QString base = windowsSafeName(record->tableName, QStringLiteral("table"));
            // The schema is not part of the file name: public.orders and audit.orders of one
            // database become "orders.sql" and "orders (2).sql", in the order requested.
            const QString fileName =
                firstUnusedName(base, usedFileNames[folder->toLower()]) + QStringLiteral(".sql");
            plan.append(PlannedFile{*artifact, *folder, fileName});
        }
        QFuture<QString> publishing = runInBackground(
            [temporaryFolder, stagingBase, stagingMade, taskFolderName, saveFolder, plan] {
                return publish(temporaryFolder, stagingBase, stagingMade, taskFolderName,
                               saveFolder, plan);
            });
        const QString finalFolder = co_await publishing;
        QStringList files;
        // Follows the order of the requested ids. The entries can be read directly because publish
        // would have thrown on an empty one.
        for (const std::optional<PlannedFile>& file : plan) {
            files.append(joinPath(joinPath(finalFolder, file->databaseFolder), file->fileName));
        }
        answer = {{QStringLiteral("directory"), finalFolder}, {QStringLiteral("files"), files}};
        report(100, QStringLiteral("completed"));
    } catch (...) {
        failure = std::current_exception();
    }

    // The clean-up, on every path. Its own failures are logged and change no outcome.
    if (ExportSeams::current().beforeCleanup) ExportSeams::current().beforeCleanup(temporaryFolder);
    QStringList ownFolders{temporaryFolder};
    // Empty when publish ended before making its staging folder. After a success the task folder
    // has been moved out, so only the staging root is left to remove.
    if (!stagingMade->isEmpty()) ownFolders.append(*stagingMade);
    for (const QString& folder : ownFolders) {
        QString problem;
        // One try per folder, so a failure on the first does not keep the second from being
        // removed.
        try {
            QFuture<void> removing =
                runInBackground([folder] { TaskSessionStore::runTreeRemover(folder); });
            co_await removing;
        } catch (const std::exception& error) {
            problem = textFormOf(error);
        } catch (...) {
            problem = QStringLiteral("unknown error");
        }
        if (!problem.isEmpty()) {
            TaskLogger::openForTask(root, taskText)
                .write(QStringLiteral("ui.export"),
                       QStringLiteral("clean-up of %1 failed: %2").arg(folder, problem),
                       QStringLiteral("WARN"));
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

}  // namespace varnholt::ui
