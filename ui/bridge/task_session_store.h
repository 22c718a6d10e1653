// The records of this run's tasks, in insertion order, each also written whole to its task
// folder's tessivo_meta.json through one CoalescingFileWriter: saves of one task run one at a
// time, a waiting save is replaced by a newer one, and the file always ends whole with the
// record of the last call. The store never reads the files back.
//
// Thread-safety: UI thread only. save() and remove() change the records at once, before their
// first wait, so calls take effect in call order even when nobody awaits them.
#pragma once

#include "ui/bridge/coalescing_file_writer.h"
#include "ui/bridge/task_session.h"

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace varnholt::ui {

// Whether the text can name a task folder: exactly one path component, so not empty, "." or
// "..", and without '/' or NUL (the OS would cut the name at a NUL: "12\0/.." names task 12).
// Task ids need not be numbers.
bool isTaskFolderName(const QString& taskId);
// StateError "Invalid task id." unless isTaskFolderName(taskId).
void requireTaskFolderName(const QString& taskId);

class TaskSessionStore {
  public:
    explicit TaskSessionStore(QString workRoot);

    const QString& workRoot() const { return workRoot_; }
    QString tasksDirectory() const;
    // StateError "Invalid task id." for an id that is not one folder name, here and in save()
    // and remove() (before anything is kept, forgotten or touched): "" would name tasks/
    // itself and ".." the work root.
    QString metaFile(const QString& taskId) const;

    // Keeps the record (replacing one of the same id in its place), then creates the task folder
    // and replaces the file. A file-system failure reaches the caller; the record stays kept.
    QCoro::Task<> save(TaskSession session);
    std::optional<TaskSession> find(const QString& taskId) const;
    // Forgets the record, waits for the task's file writes already handed over (so none lands
    // after the deletion), then deletes the task folder when it exists (FileSystemError on
    // failure).
    QCoro::Task<> remove(QString taskId);
    // Forgets every record; no file is touched.
    QCoro::Task<> clear();

    QList<TaskSession> sessions() const;

    // The recursive delete remove() runs on a pool thread: removeTreeIfExists, unless another
    // was installed (tests make deletions fail, since no permission bit stops root). Null
    // restores the default. Install before any remove() runs.
    using TreeRemover = std::function<void(const QString& folder)>;
    static void installTreeRemover(TreeRemover remover);
    // The installed recursive delete (or removeTreeIfExists), for other removals of the UI's
    // folders. Blocks: call it off the UI thread.
    static void runTreeRemover(const QString& folder);

  private:
    QString workRoot_;
    QStringList order_;
    QHash<QString, TaskSession> sessions_;
    CoalescingFileWriter writer_;
    QHash<QString, QFuture<void>> lastWrite_;  // per task: its latest file write
};

QList<TaskSession> sessionsOf(const TaskSessionStore& store);

}  // namespace varnholt::ui
