/*
 * Queues the UI's log lines on per-logger writer threads and keeps the registries that hand out
 * loggers by folder or task. write() formats the line on the calling thread, submits the append
 * and remembers its future, which close() later waits for. A task goes from openForTask() through
 * findForTask() to closeForTask(); closeLoggersUnder() does the closing for a whole work root.
 */
#include "ui/bridge/task_logger.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"

#include <qcoro/qcorofuture.h>
#include <QDateTime>
#include <QHash>
#include <QSet>

#include <vector>

namespace varnholt::ui {
namespace {

// taskLoggers and both sets are keyed by taskKey(), fileLoggers by the normalised base folder. A
// task key sits in at most one of the two sets, since each change adds to one and removes from the
// other.
struct Registries {
    QHash<QString, std::shared_ptr<TaskLogger>> fileLoggers;
    QHash<QString, std::shared_ptr<TaskLogger>> taskLoggers;
    QSet<QString> openTaskKeys;
    QSet<QString> closedTaskKeys;
};

Registries& registries() {
    static Registries instance;
    return instance;
}

// The lines of task t1 under /work go to /work/tasks/t1/logs, while its key is /work/t1: the key
// only identifies the task and is not the folder written to.
std::shared_ptr<TaskLogger> taskLoggerFor(const QString& workRoot, const QString& taskId,
                                          const QString& key) {
    auto& loggers = registries().taskLoggers;
    auto found = loggers.find(key);
    if (found != loggers.end()) return found.value();
    auto logger = std::make_shared<TaskLogger>(joinPath(
        joinPath(joinPath(workRoot, QStringLiteral("tasks")), taskId), QStringLiteral("logs")));
    loggers.insert(key, logger);
    return logger;
}

}  // namespace

// lastWrite_ starts as a finished future, so close() on a logger that never wrote has nothing to
// wait for.
TaskLogger::TaskLogger(QString directory)
    : directory_(std::move(directory)),
      lastWrite_(QtFuture::makeReadyFuture()),
      writer_(std::make_unique<SerialWorker>()) {}

TaskLogger::~TaskLogger() = default;  // the writer runs what is queued, then joins

QString TaskLogger::timestamp(qint64 microsecondsSinceEpoch) {
    // The division drops what is below a millisecond: 1999 microseconds become 1 and print as
    // .001.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(microsecondsSinceEpoch / 1000).toLocalTime();
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QFuture<void> TaskLogger::write(const QString& scope, const QString& message,
                                const QString& level) {
    if (closed_) {
        QPromise<void> refused;
        refused.start();
        refused.setException(std::make_exception_ptr(
            StateError(QStringLiteral("TaskLogger is closed: ") + directory_)));
        refused.finish();
        return refused.future();
    }
    const QString text = message.isEmpty() ? scope : scope + u' ' + message;
    const QString line = u'[' + timestamp(Timing::current().now()) + QStringLiteral("] [") + level +
                         QStringLiteral("] ") + text;
    // The writer runs jobs in call order and each job catches its own failure, so the next line
    // is attempted whatever happened to this one.
    QFuture<void> append = writer_->submit(
        [directory = directory_, bytes = line.toUtf8()] { appendFrontendLog(directory, bytes); });
    // Jobs run in call order, so when this newest one has finished, each earlier one has been
    // attempted too; close() relies on that.
    lastWrite_ = append;
    return append;
}

QFuture<void> TaskLogger::info(const QString& scope, const QString& message) {
    return write(scope, message, QStringLiteral("INFO"));
}

QFuture<void> TaskLogger::exportError(const QString& message) {
    return write(QStringLiteral("ui.export"), message, QStringLiteral("ERROR"));
}

QCoro::Task<> TaskLogger::close() {
    // Set before the wait, so no line can be queued behind the one being waited for.
    closed_ = true;
    QFuture<void> last = lastWrite_;
    try {
        co_await last;
    } catch (...) {
        // The last line's failure belongs to its own caller.
    }
}

void appendFrontendLog(const QString& directory, const QByteArray& line) {
    // Repeated for each line, so a folder removed between two lines is made again.
    makeFolders(directory);
    appendDurably(joinPath(directory, QStringLiteral("frontend.log")), line + '\n');
    appendDurably(joinPath(directory, QStringLiteral("combined.log")),
                  QByteArrayLiteral("[frontend] ") + line + '\n');
}

TaskLogger& TaskLogger::forFile(const QString& baseFolder) {
    const QString key = normalisePath(baseFolder);
    auto& loggers = registries().fileLoggers;
    auto found = loggers.find(key);
    if (found == loggers.end()) {
        found = loggers.insert(
            key, std::make_shared<TaskLogger>(joinPath(baseFolder, QStringLiteral("logs"))));
    }
    return *found.value();
}

QString TaskLogger::taskKey(const QString& workRoot, const QString& taskId) {
    return normalisePath(joinPath(workRoot, taskId));
}

TaskLogger& TaskLogger::openForTask(const QString& workRoot, const QString& taskId) {
    const QString key = taskKey(workRoot, taskId);
    registries().closedTaskKeys.remove(key);
    registries().openTaskKeys.insert(key);
    return *taskLoggerFor(workRoot, taskId, key);
}

// The pointer does not own the logger, so it must not be kept across a close of the task, which
// drops the logger from the registry.
TaskLogger* TaskLogger::findForTask(const QString& workRoot, const QString& taskId) {
    const QString key = taskKey(workRoot, taskId);
    if (registries().closedTaskKeys.contains(key)) return nullptr;
    if (!registries().openTaskKeys.contains(key)) return nullptr;
    return taskLoggerFor(workRoot, taskId, key).get();
}

QCoro::Task<> TaskLogger::closeForTask(QString workRoot, QString taskId) {
    const QString key = taskKey(workRoot, taskId);
    auto& state = registries();
    // Both marks change before the wait, and even when no logger exists, so findForTask() gives
    // null from here until the task is opened again.
    state.closedTaskKeys.insert(key);
    state.openTaskKeys.remove(key);
    auto found = state.taskLoggers.find(key);
    if (found == state.taskLoggers.end()) co_return;
    std::shared_ptr<TaskLogger> logger = found.value();  // keeps it alive across the wait
    QCoro::Task<> closing = logger->close();
    co_await closing;
    // Looked up again because the table may have changed during the wait, which can make the old
    // iterator unusable; a different logger now under this key is left alone.
    auto again = registries().taskLoggers.find(key);
    if (again != registries().taskLoggers.end() && again.value() == logger)
        registries().taskLoggers.erase(again);
}

QCoro::Task<> TaskLogger::closeLoggersUnder(QString workRoot) {
    const QString root = normalisePath(workRoot);
    // With the slash, root /work matches /work/t1 but not /work2/t1.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    auto& state = registries();
    std::vector<std::shared_ptr<TaskLogger>> closing;
    QStringList keys;
    for (auto it = state.taskLoggers.begin(); it != state.taskLoggers.end(); ++it) {
        if (!it.key().startsWith(prefix)) continue;
        keys.append(it.key());
        state.closedTaskKeys.insert(it.key());
        state.openTaskKeys.remove(it.key());
        closing.push_back(it.value());
    }
    // The root's own logger is found by its exact key. The closing list shares ownership, so
    // erasing the entry here does not destroy the logger before its lines are done.
    if (auto own = state.fileLoggers.find(root); own != state.fileLoggers.end()) {
        closing.push_back(own.value());
        state.fileLoggers.erase(own);
    }
    // Every logger refuses new lines from here on (close() marks it before its first wait); then
    // the run waits for all of them.
    std::vector<QCoro::Task<>> closes;
    for (auto& logger : closing) closes.push_back(logger->close());
    for (auto& close : closes) co_await close;
    for (const QString& key : keys) registries().taskLoggers.remove(key);
}

}  // namespace varnholt::ui
