#include "ui/bridge/task_session_store.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"

#include <qcoro/qcorofuture.h>

#include <mutex>

namespace varnholt::ui {

namespace {

std::mutex removerMutex;
TaskSessionStore::TreeRemover& installedRemover() {
    static TaskSessionStore::TreeRemover remover;
    return remover;
}

void removeTree(const QString& folder) {
    TaskSessionStore::TreeRemover remover;
    {
        std::lock_guard lock(removerMutex);
        remover = installedRemover();
    }
    if (remover) {
        remover(folder);
    } else {
        removeTreeIfExists(folder);
    }
}

}  // namespace

bool isTaskFolderName(const QString& taskId) {
    return !taskId.isEmpty() && taskId != u"." && taskId != u".." && !taskId.contains(u'/') &&
           !taskId.contains(QChar(0));
}

void requireTaskFolderName(const QString& taskId) {
    if (!isTaskFolderName(taskId)) throw StateError(QStringLiteral("Invalid task id."));
}

void TaskSessionStore::runTreeRemover(const QString& folder) { removeTree(folder); }

void TaskSessionStore::installTreeRemover(TreeRemover remover) {
    std::lock_guard lock(removerMutex);
    installedRemover() = std::move(remover);
}

TaskSessionStore::TaskSessionStore(QString workRoot) : workRoot_(std::move(workRoot)) {}

QString TaskSessionStore::tasksDirectory() const {
    return joinPath(workRoot_, QStringLiteral("tasks"));
}

QString TaskSessionStore::metaFile(const QString& taskId) const {
    requireTaskFolderName(taskId);
    return joinPath(joinPath(tasksDirectory(), taskId), QString::fromLatin1(kTaskMetaFileName));
}

QCoro::Task<> TaskSessionStore::save(TaskSession session) {
    const QString id = session.id();
    requireTaskFolderName(id);
    if (!sessions_.contains(id)) order_.append(id);
    // The record's bytes are made on the writer's thread, from a copy (its texts and lists are
    // shared, never changed in place): a save a newer one replaces costs nothing.
    QFuture<void> written =
        writer_.replace(metaFile(id), [record = session] { return record.toFileBytes(); });
    sessions_.insert(id, std::move(session));
    // Nothing of the store is touched after the wait: an unawaited save may outlive it.
    lastWrite_.insert(id, written);
    co_await written;
}

std::optional<TaskSession> TaskSessionStore::find(const QString& taskId) const {
    auto found = sessions_.find(taskId);
    if (found == sessions_.end()) return std::nullopt;
    return found.value();
}

QCoro::Task<> TaskSessionStore::remove(QString taskId) {
    requireTaskFolderName(taskId);
    sessions_.remove(taskId);
    order_.removeAll(taskId);
    const QString folder = joinPath(tasksDirectory(), taskId);
    // The writer finishes a path's writes in call order, so the latest one ends last.
    const QFuture<void> written = lastWrite_.take(taskId);
    if (written.isValid() && !written.isFinished()) {
        try {
            QFuture<void> pending = written;
            co_await pending;
        } catch (...) {
            // that write's caller got its outcome; the folder goes either way
        }
    }
    QFuture<void> removing = runInBackground([folder] { removeTree(folder); });
    co_await removing;
}

QCoro::Task<> TaskSessionStore::clear() {
    sessions_.clear();
    order_.clear();
    co_return;
}

QList<TaskSession> TaskSessionStore::sessions() const {
    QList<TaskSession> records;
    for (const QString& id : order_) records.append(*sessions_.find(id));
    return records;
}

QList<TaskSession> sessionsOf(const TaskSessionStore& store) { return store.sessions(); }

}  // namespace varnholt::ui
