// The UI's log lines: each line goes to <folder>/frontend.log and, with "[frontend] " in front,
// to <folder>/combined.log, where the engine appends its own lines from its own threads.
//
// Line: "[yyyy-MM-dd HH:mm:ss.zzz] [LEVEL] scope" + (" message" when the message is not
// empty), local time taken from Timing when the line is queued.
//
// Each logger has one serial writer thread: lines are appended in the order write() was called,
// one at a time, without blocking the caller. Each append is one write(2) of the line and its
// line feed on an O_APPEND descriptor, then fdatasync, so an engine line can never land inside
// a UI line (a buffered stream would split a long line into several writes).
//
// Registries, loggers and their futures belong to the UI thread. A logger's future completes
// on the writer thread and is awaited (co_await) on the UI thread.
#pragma once

#include <qcoro/qcorotask.h>
#include <QFuture>
#include <QString>

#include <memory>

namespace varnholt::ui {

class SerialWorker;

class TaskLogger {
  public:
    explicit TaskLogger(QString directory);
    ~TaskLogger();
    TaskLogger(const TaskLogger&) = delete;
    TaskLogger& operator=(const TaskLogger&) = delete;

    const QString& directory() const { return directory_; }
    bool closed() const { return closed_; }

    // This line's append: fails with the append's FileSystemError, or with
    // StateError("TaskLogger is closed: <folder>") when the logger is closed (nothing queued).
    // A failed append does not stop the lines after it.
    QFuture<void> write(const QString& scope, const QString& message, const QString& level);
    QFuture<void> info(const QString& scope, const QString& message);
    QFuture<void> exportError(const QString& message);
    // Refuses further lines and waits until every queued line has been attempted; never fails.
    QCoro::Task<> close();

    static QString timestamp(qint64 microsecondsSinceEpoch);

    // Registries (process-wide, UI thread).
    static TaskLogger& forFile(const QString& baseFolder);
    static QString taskKey(const QString& workRoot, const QString& taskId);
    static TaskLogger& openForTask(const QString& workRoot, const QString& taskId);
    static TaskLogger* findForTask(const QString& workRoot, const QString& taskId);
    static QCoro::Task<> closeForTask(QString workRoot, QString taskId);
    static QCoro::Task<> closeLoggersUnder(QString workRoot);

  private:
    QString directory_;
    bool closed_ = false;
    QFuture<void> lastWrite_;
    std::unique_ptr<SerialWorker> writer_;
};

// The append itself: creates the folder, then appends to frontend.log and combined.log, each
// flushed to disk. Blocks; runs on a logger's writer thread.
void appendFrontendLog(const QString& directory, const QByteArray& line);

}  // namespace varnholt::ui
