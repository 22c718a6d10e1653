#include "ui/bridge/task_session_store.h"

#include "ui/bridge/background.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"

#include <qcoro/qcorofuture.h>

namespace varnholt::ui {

TaskSessionStore::TaskSessionStore(QString workRoot) : workRoot_(std::move(workRoot)) {}

QString TaskSessionStore::tasksDirectory() const {
    return joinPath(workRoot_, QStringLiteral("tasks"));
}

QString TaskSessionStore::metaFile(const QString& taskId) const {
    return joinPath(joinPath(tasksDirectory(), taskId), QString::fromLatin1(kTaskMetaFileName));
}

QCoro::Task<> TaskSessionStore::save(TaskSession session) {
    const QString id = session.id();
    if (!sessions_.contains(id)) order_.append(id);
    const QByteArray bytes = session.toFileBytes();
    sessions_.insert(id, std::move(session));
    // Nothing of the store is touched after the wait: an unawaited save may outlive it.
    QFuture<void> written = writer_.replace(metaFile(id), bytes);
    co_await written;
}

std::optional<TaskSession> TaskSessionStore::find(const QString& taskId) const {
    auto found = sessions_.find(taskId);
    if (found == sessions_.end()) return std::nullopt;
    return found.value();
}

QCoro::Task<> TaskSessionStore::remove(QString taskId) {
    sessions_.remove(taskId);
    order_.removeAll(taskId);
    const QString folder = joinPath(tasksDirectory(), taskId);
    QFuture<void> removing = runInBackground([folder] { removeTreeIfExists(folder); });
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
