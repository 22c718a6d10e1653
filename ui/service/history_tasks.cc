#include "ui/service/history_tasks.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/strict_utf8.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/task_session.h"
#include "ui/bridge/task_session_store.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"
#include "ui/service/recovery_service.h"
#include "ui/service/task_words.h"

#include <qcoro/qcorofuture.h>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

namespace varnholt::ui {

namespace {

QCoro::Task<> yieldOnce() {
    QCoro::Task<> turn = Timing::current().yieldOnce();
    co_await turn;
}

QCoro::Task<> pauseFor(int ms) {
    QCoro::Task<> waiting = Timing::current().pause(ms);
    co_await waiting;
}

constexpr int kSettlePolls = 60;
constexpr int kSettlePauseMs = 200;
constexpr qsizetype kFoldersPerBatch = 64;
// A task record is a few kilobytes; anything near this is not one of ours.
constexpr qint64 kMetadataLimitBytes = 16 << 20;

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

// What an lstat says of a path: nothing for a missing one; FileSystemError for other failures.
std::optional<mode_t> kindOf(const QString& path) {
    struct stat info {};
    if (::lstat(native(path).c_str(), &info) == 0) return info.st_mode;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw FileSystemError(QStringLiteral("Cannot check existence of file"), path, errno);
}

bool isFile(const QString& path) {
    const std::optional<mode_t> mode = kindOf(path);
    return mode && S_ISREG(*mode);
}

// The names in the folder, in the order readdir gives them, "." and ".." left out.
QStringList listFolder(const QString& folder) {
    DIR* dir = ::opendir(native(folder).c_str());
    if (!dir) throw FileSystemError(QStringLiteral("Directory listing failed"), folder, errno);
    QStringList names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != u"." && name != u"..") names.append(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw FileSystemError(QStringLiteral("Directory listing failed"), folder, error);
    return names;
}

// Reads and decodes a metadata file into a record: FormatError for bytes that are not UTF-8,
// text that is not JSON or a version failure, TypeError for a value of the wrong kind,
// FileSystemError when it cannot be read, is not a regular file itself (a FIFO would block
// the listing, a link may lead anywhere) or is larger than 16 MiB.
TaskSession readMetadata(const QString& file) {
    const QByteArray bytes = readSmallFile(file, kMetadataLimitBytes, SmallFileLinks::refuse);
    const QString text = decodeUtf8Strict(bytes, file);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        throw FormatError(error.errorString() + QStringLiteral(" at offset ") +
                          QString::number(error.offset));
    }
    if (!document.isObject()) throw TypeError(QStringLiteral("the task metadata is not an object"));
    return TaskSession::fromJson(document.object());
}

struct FolderReading {
    bool isTask = false;
    std::optional<TaskSession> record;
    std::optional<QString> failure;  // the text of a failed read
    bool hasPreviewDatabase = false;
};

// One task folder, read on a pool thread; nothing is written.
FolderReading readTaskFolder(const QString& folder) {
    FolderReading reading;
    const std::optional<mode_t> mode = kindOf(folder);
    if (!mode || !S_ISDIR(*mode)) return reading;
    if (!isFile(joinPath(folder, QStringLiteral("task.db")))) return reading;
    reading.isTask = true;
    const QString meta = joinPath(folder, QString::fromLatin1(kTaskMetaFileName));
    if (!kindOf(meta)) {
        reading.failure = QStringLiteral("legacy_task_version_missing");
        return reading;
    }
    try {
        reading.record = readMetadata(meta);
    } catch (const UiError& error) {
        reading.failure = error.message();
    }
    if (reading.record) {
        reading.hasPreviewDatabase =
            folderHoldsDatabaseFile(joinPath(folder, QStringLiteral("preview")));
    }
    return reading;
}

}  // namespace

QVariantMap HistoryTaskInfo::toMap() const {
    auto orNull = [](const std::optional<QString>& value) {
        return value ? QVariant(*value) : QVariant::fromValue(nullptr);
    };
    return {{QStringLiteral("path"), path},
            {QStringLiteral("task_name"), taskName},
            {QStringLiteral("task_id"), taskId},
            {QStringLiteral("pg_version"), orNull(pgVersion)},
            {QStringLiteral("version_compatible"), versionCompatible},
            {QStringLiteral("version_error"), orNull(versionError)}};
}

bool compareHistoryTasks(const HistoryTaskInfo& a, const HistoryTaskInfo& b) {
    return parseTaskId(a.taskId).value_or(0) > parseTaskId(b.taskId).value_or(0);
}

bool isPreviewDatabaseFile(const QString& fileName) {
    return fileName.toLower().endsWith(QStringLiteral(".db"));
}

QCoro::Task<QList<HistoryTaskInfo>> RecoveryService::listHistoryTasks() {
    QList<HistoryTaskInfo> listed;
    if (!workRoot_) co_return listed;
    const QString tasks = joinPath(*workRoot_, QStringLiteral("tasks"));
    co_await yieldOnce();
    QFuture<QStringList> listing = runInBackground([tasks]() -> QStringList {
        const std::optional<mode_t> mode = kindOf(tasks);
        if (!mode || !S_ISDIR(*mode)) return {};
        return listFolder(tasks);
    });
    const QStringList names = co_await listing;
    // The folders are read on a pool thread a batch at a time; the loop still yields once per
    // folder, so other handlers run between any two of them.
    QList<FolderReading> batch;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        co_await yieldOnce();
        if (i % kFoldersPerBatch == 0) {
            const QStringList folders = names.mid(i, kFoldersPerBatch);
            QFuture<QList<FolderReading>> reading = runInBackground([tasks, folders] {
                QList<FolderReading> read;
                for (const QString& each : folders)
                    read.append(readTaskFolder(joinPath(tasks, each)));
                return read;
            });
            batch = co_await reading;
        }
        const QString folder = joinPath(tasks, name);
        const FolderReading& found = batch[i % kFoldersPerBatch];
        if (!found.isTask) continue;
        HistoryTaskInfo info;
        info.path = joinPath(folder, QStringLiteral("task.db"));
        info.taskId = name;
        info.taskName = QStringLiteral("PostgreSQL 恢复 #") + name;
        if (!found.record) {
            info.versionError = found.failure;
            listed.append(info);
            continue;
        }
        const TaskSession& record = *found.record;
        if (!record.name().trimmed().isEmpty()) info.taskName = record.name().trimmed();
        info.pgVersion = record.pgVersion();
        if (isCancelStatus(record.status())) {
            // A task of this run: the removal its user asked for (under way, or started now).
            if (cleanupAfterCancelTaskIds_.contains(name) ||
                (sessionStore_ && sessionStore_->find(name))) {
                scheduleCancelCleanup(name);
                continue;
            }
            info.versionError = QStringLiteral("cancelled_task_unavailable");
        } else if (record.status().toLower() == u"failed" && !found.hasPreviewDatabase) {
            info.versionError = QStringLiteral("failed_task_without_preview");
        } else {
            info.versionCompatible = true;
        }
        listed.append(info);
    }
    std::stable_sort(listed.begin(), listed.end(), compareHistoryTasks);
    co_return listed;
}

QCoro::Task<std::optional<QVariantMap>> RecoveryService::openHistoryTask(QString taskDbPath) {
    co_await yieldOnce();
    QFuture<bool> checking = runInBackground([taskDbPath] { return isFile(taskDbPath); });
    if (!co_await checking) co_return std::nullopt;
    const QString folder = QFileInfo(taskDbPath).path();
    const QString taskId = QFileInfo(folder).fileName();
    if (workRoot_) TaskLogger::openForTask(*workRoot_, taskId);
    const QString meta = joinPath(folder, QString::fromLatin1(kTaskMetaFileName));
    QFuture<std::optional<TaskSession>> reading =
        runInBackground([meta]() -> std::optional<TaskSession> {
            if (!kindOf(meta)) return std::nullopt;
            try {
                return readMetadata(meta);
            } catch (const FormatError& error) {
                throw StateError(error.message());
            } catch (const ArgumentError& error) {
                throw StateError(error.textForm());
            } catch (const FileSystemError& error) {
                // The text the listing shows for the task.
                throw StateError(error.message());
            }
        });
    const std::optional<TaskSession> file = co_await reading;
    if (!file) throw StateError(QStringLiteral("legacy_task_version_missing"));
    if (isCancelStatus(file->status())) {
        throw StateError(QStringLiteral("cancelled_task_unavailable"));
    }
    QString name = file->name().trimmed();
    if (name.isEmpty()) name = QStringLiteral("历史恢复 #") + taskId;

    std::optional<TaskSession> held =
        sessionStore_ ? sessionStore_->find(taskId) : std::optional<TaskSession>();
    if (!held) {
        TaskSessionFields fields = file->fields();
        fields.id = taskId;
        fields.name = name;
        fields.error = std::nullopt;
        fields.sourceDbPath = taskDbPath;
        held = TaskSession(fields);
        if (sessionStore_) {
            QCoro::Task<> saving = sessionStore_->save(*held);
            co_await saving;
        }
    }
    TaskSession record = *held;
    ensureAttached(record);
    const std::optional<qint64> engineId = parseTaskId(taskId);
    if (record.mode() == u"standard" && engineId) {
        try {
            const std::optional<QJsonObject> report = bridge_.getPairReport(*engineId);
            if (report &&
                report->value(QStringLiteral("mode")).toString() == u"explicit_heap_pair") {
                TaskSessionFields fields = record.fields();
                fields.mode = QStringLiteral("explicit_heap_pair");
                record = TaskSession(fields);
                if (sessionStore_) {
                    QCoro::Task<> saving = sessionStore_->save(record);
                    co_await saving;
                }
            }
        } catch (...) {
            // the record stays as it was
        }
    }
    QString settled = record.status();
    if (engineId) {
        static const QStringList settledWords{
            QStringLiteral("awaiting_selection"), QStringLiteral("finished"),
            QStringLiteral("scan_ready"), QStringLiteral("failed"), QStringLiteral("cancelled")};
        for (int poll = 1; poll <= kSettlePolls; ++poll) {
            QCoro::Task<std::optional<TaskProgressReport>> asking = getTaskProgress(taskId);
            const std::optional<TaskProgressReport> report = co_await asking;
            if (report && settledWords.contains(report->status.toLower())) {
                settled = report->status.toLower();
                break;
            }
            if (poll < kSettlePolls) co_await pauseFor(kSettlePauseMs);
        }
    }
    if (settled == u"scan_ready" && record.mode() != u"scan_v2") {
        TaskSessionFields fields = record.fields();
        fields.type = QStringLiteral("scan");
        fields.mode = QStringLiteral("scan_v2");
        fields.status = QStringLiteral("scan_ready");
        record = TaskSession(fields);
        if (sessionStore_) {
            QCoro::Task<> saving = sessionStore_->save(record);
            co_await saving;
        }
    }
    co_return QVariantMap{{QStringLiteral("id"), taskId},
                          {QStringLiteral("session_id"), taskId},
                          {QStringLiteral("name"), record.name()},
                          {QStringLiteral("status"), settled},
                          {QStringLiteral("restored"), true}};
}

QCoro::Task<bool> RecoveryService::deleteHistoryTask(QString taskDbPath) {
    co_await yieldOnce();
    const QString given = QFileInfo(normalisePath(taskDbPath)).path();
    const QString taskId = QFileInfo(given).fileName();
    // The path comes from outside the service: only a folder directly under this work root's
    // tasks folder is ever removed. The root may be kept unnormalised (the local application
    // data folder, the fallback <cwd>/../log), so both sides are compared normalised.
    if (!workRoot_ || !isTaskFolderName(taskId) || given != normalisePath(taskFolder(taskId))) {
        throw StateError(QStringLiteral("Not a task of the work root: ") + taskDbPath);
    }
    // The folder as the engine names it: its ".." is resolved by the kernel, as the engine's
    // is, where the lexical form could name another folder (a linked current folder).
    const QString folder = taskFolder(taskId);
    if (sessionStore_ && sessionStore_->find(taskId)) {
        QCoro::Task<> deleting = deleteTask(taskId);
        co_await deleting;
        co_return true;
    }
    co_await yieldOnce();
    if (const std::optional<qint64> id = parseTaskId(taskId)) {
        try {
            bridge_.releaseTask(*id);
        } catch (...) {
            // the deletion goes on
        }
    }
    QCoro::Task<> closing = TaskLogger::closeForTask(*workRoot_, taskId);
    co_await closing;
    QFuture<bool> removing = runInBackground([folder] {
        if (!kindOf(folder)) return false;
        TaskSessionStore::runTreeRemover(folder);
        if (kindOf(folder)) {
            throw FileSystemError(
                QStringLiteral("Recovery task directory still exists after deletion."), folder);
        }
        return true;
    });
    co_return co_await removing;
}

}  // namespace varnholt::ui
