// The UI's task service: one object that owns the work root, the store of this run's task
// records and the engine binding. It brings the engine up and down, attaches tasks before
// anything is asked about them, answers progress polls, lists tasks with their table trees,
// and ends tasks on the UI side (cancel, disposal after a cancel, the user's delete, discard
// of a failed task).
//
// Everything runs on the UI thread's event loop; the service holds no locks. Where an
// operation waits or yields once, other handlers run: the id sets (attached, discarding,
// cleaning up after a cancel) keep overlapping work for one task apart, and work started
// without being awaited (disposals, discards, saves) is tracked in the pending work, which the
// shutdown waits for. Such work catches every error itself.
//
// Removing a task a swallowed attach failure made look FAILED would delete the user's only
// proven copy of it: a failed task is discarded (and "failed" saved in its record) only when
// the engine holds it or its task.db is gone.
#pragma once

#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/task_session.h"
#include "ui/bridge/task_session_store.h"
#include "ui/service/disk_list.h"
#include "ui/service/history_tasks.h"
#include "ui/service/preview_pages.h"
#include "ui/service/progress_texts.h"
#include "ui/service/schema_sql_store.h"
#include "ui/service/sql_export.h"
#include "ui/service/table_tree.h"

#include <qcoro/qcorotask.h>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace varnholt::ui {

// The app-wide flag a confirmed window close sets; RecoveryService::initialize clears it.
// UI thread only.
bool& appClosing();

// The answer of a progress poll.
struct TaskProgressReport {
    QString status;
    QString message;
    std::optional<double> scanPercent;
    std::optional<double> catalogPercent;
    std::optional<qint32> progressPhase;
    bool showScanPercent = false;
    // The report as the screens read it: "status", "message", "scan_percent",
    // "catalog_percent", "progress_phase", "show_scan_percent" (null where nothing).
    QVariantMap toMap() const;
};

struct TaskListEntry {
    QString id;
    QString name;
    QString type;
    QString status;
    QList<DatabaseNode> databases;
    std::optional<QString> errorMessage;
    QStringList selectedUiTableIds;
    std::optional<QString> taskDbPath;
};

// True when some database node of some entry is "running" or "pending".
bool hasActiveTask(const QList<TaskListEntry>& entries);

// One listable table of a task's tables document.
struct TableRecord {
    QString databaseName;
    QString schemaName;
    QString tableName;
    QString tableId;
    friend bool operator==(const TableRecord&, const TableRecord&) = default;
};

// True for an input that belongs to a scan task: a drive path, an image extension, a block
// device, or a regular file beginning with a hosted-disk magic. Reads at most 4 bytes, never
// blocks on a FIFO or device; a file-system error gives false.
bool isScanOnlySource(const QString& path);

// The UI table ids the targets name, each once, first occurrence kept: a target that reads
// as a UI table id is taken as it is; any other is an engine table id and takes every key of
// the map that names it, in the map's order. Blank targets are skipped.
QStringList uiTableIdsForTargets(const NativeTableIds& nativeTableIds, const QStringList& targets);

class RecoveryService {
  public:
    // The retry and wait constants of the removals.
    static constexpr int kDisposePolls = 600;
    static constexpr int kDisposePollPauseMs = 100;
    static constexpr int kDisposeAttempts = 8;
    static constexpr int kDiscardStartPauseMs = 100;
    static constexpr int kDiscardAttempts = 4;
    static constexpr int kRetryPauseStepMs = 150;

    // Tests make their own; the program uses instance(), which is never destroyed. Destroy a
    // service only after awaitPendingWork().
    RecoveryService();
    ~RecoveryService();
    RecoveryService(const RecoveryService&) = delete;
    RecoveryService& operator=(const RecoveryService&) = delete;
    static RecoveryService& instance();

    EngineBridge& bridge() { return bridge_; }
    TaskSessionStore* sessionStore() { return sessionStore_.get(); }
    const std::optional<QString>& workRoot() const { return workRoot_; }
    bool isShutDown() const { return isShutDown_; }
    const QSet<QString>& attachedTaskIds() const { return attachedTaskIds_; }
    const QSet<QString>& discardingTaskIds() const { return discardingTaskIds_; }
    const QSet<QString>& cleanupAfterCancelTaskIds() const { return cleanupAfterCancelTaskIds_; }
    const ProgressSamples& progressSamples() const { return progressSamples_; }
    int pendingWorkCount() const { return pending_; }

    // Life cycle.
    QCoro::Task<> initialize();
    QCoro::Task<> shutdown();
    // shutdown() at most once per initialisation; every caller gets the first call's outcome.
    QCoro::Task<> shutdownOnce();
    QCoro::Task<> awaitPendingWork();
    // The engine id of the record's task once it is (or could now be) attached; never raises.
    std::optional<qint64> ensureAttached(const TaskSession& session);

    // The "ddl" of a table of the engine's tables document (table_structures.cc): none for an
    // id that does not parse, a task id that is not decimal, an unknown session, no document
    // or no such table; a document of another shape raises.
    QCoro::Task<std::optional<QString>> getTableStructures(QString uiTableId);

    // Progress.
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString taskId);
    QCoro::Task<QString> taskProgressText(qint32 state,
                                          std::optional<TaskProgressSnapshot> snapshot,
                                          std::optional<TaskSession> session, QString taskId);
    // The typical-duration sentence; the input is measured on a worker, one walk per task at
    // a time (a caller that finds one running awaits it).
    QCoro::Task<QString> typicalDurationHint(std::optional<TaskSession> session, QString taskId);

    // Ending tasks.
    QCoro::Task<> cancelTask(QString taskId);
    QCoro::Task<> cancelAndCleanUp(QString taskId);
    void scheduleCancelCleanup(const QString& taskId);
    // The removals refuse an id that is not one folder name (StateError "Invalid task id.";
    // disposeTask swallows it like every error) before anything is released or removed.
    QCoro::Task<> disposeTask(QString taskId);
    // Releases the task, waits on the event loop until the engine no longer runs it (StateError
    // "Task is still running; try again." when it still does after the disposal's polls: record
    // and folder kept), then removes it once; FileSystemError when the folder remains.
    QCoro::Task<> deleteTask(QString taskId);
    void scheduleDiscard(const QString& taskId);
    QCoro::Task<> discardFailedTask(QString taskId);
    bool hasPreviewTables(const QString& taskId) const;
    // Whether a FAILED answer for this task may end in its removal: the engine holds the task,
    // or its task.db is gone.
    bool failureIsTheTasks(const QString& taskId);

    // Task list and table tree.
    QCoro::Task<QList<TaskListEntry>> listTasks();
    QCoro::Task<TaskListEntry> buildTaskListEntry(TaskSession session, bool includeTables,
                                                  bool onlySelected = false);
    QCoro::Task<std::optional<TaskListEntry>> getTaskListEntry(QString taskId,
                                                               bool allTables = false);
    // buildTableTree for the task, saving the record after each database without waiting.
    QList<DatabaseNode> parseTablesJson(const QString& taskId, const QJsonObject& document,
                                        TaskSession& session, bool includeTables,
                                        bool onlySelected = false);
    // (engine table id, engine task id), or nothing.
    std::optional<QPair<QString, qint64>> resolveNativeTable(const QString& uiTableId);

    // Task creation (task_creation.cc): each gives the engine's task id as text.
    QCoro::Task<QString> createRecoveryTaskFromInputs(std::optional<QStringList> paths,
                                                      QString pgVersion, QString dataFolder,
                                                      QString name);
    QCoro::Task<QString> createRecoveryTask(QStringList inputs, QString pgVersion, QString name);
    QStringList expandInputPaths(const QStringList& inputs);
    QCoro::Task<QString> createPairTask(QString ddlPath, QString heapPath, QString pgVersion,
                                        QString encoding, QString name);
    QCoro::Task<QString> createScanTask(QString name, QString pgVersion, qint32 kind,
                                        std::optional<QString> path,
                                        std::optional<QStringList> paths,
                                        std::optional<qint64> startSector,
                                        std::optional<qint64> endSector);
    // (start sector, sector count); ArgumentError "invalid sector range".
    static QPair<qint64, quint64> sectorSpan(std::optional<qint64> startSector,
                                             std::optional<qint64> endSector);

    // Selection and the start of recovery (table_selection.cc).
    QCoro::Task<> startRecovery(QString taskId, QStringList targets);
    QJsonObject loadTablesJson(qint64 engineTaskId);
    static QList<TableRecord> tableRecords(const QJsonObject& document);
    void refreshNativeTableIds(TaskSession& session, qint64 engineTaskId);
    QCoro::Task<std::optional<QJsonObject>> getPairReport(QString taskId);
    SchemaSqlStore schemaSqlStore(const QString& taskId) const;
    // The structure source of one database ("system" or "custom"); the answer map.
    QCoro::Task<QVariantMap> applyStructureSql(QString taskId, QString mode, QString databaseName,
                                               QString sqlText = {});

    // The disk list (disk_probe.cc). listDisks answers the cached list while it is non-empty
    // and younger than kDiskCacheMs by Timing's clock, else queries again; never fails (every
    // failure is the empty list). The query runs on a worker and is awaited; overlapping calls
    // run their own queries and the last to end leaves its answer in the cache.
    static constexpr qint64 kDiskCacheMs = 30'000;
    QCoro::Task<QList<DiskInfo>> listDisks();
    QCoro::Task<QList<DiskInfo>> probeDisks();
    // One uncached query and its parsing.
    QCoro::Task<QList<DiskInfo>> queryPhysicalDisks();
    // An uncached query whose answer replaces the cache as listDisks' own query does, so a
    // dialog opened next shows the numbering just seen.
    QCoro::Task<QList<DiskInfo>> listDisksUncached();
    // The query the disk list runs (SysBlockDiskQuery over /sys/block unless replaced).
    void setDiskQuery(std::shared_ptr<DiskQuery> query) { diskQuery_ = std::move(query); }
    const QList<DiskInfo>& diskCache() const { return diskCache_; }
    const std::optional<qint64>& diskCacheTime() const { return diskCacheTime_; }
    // Preview (preview_pages.cc): the first page of the table's rows; an empty page for a
    // table that does not resolve or an empty engine answer.
    QCoro::Task<PreviewPage> previewPage(QString uiTableId, QString tableName);

    // Export (sql_export.cc): the tables' SQL files republished under
    // <saveFolder>/<task>/<database>/<table>.sql; {"directory", "files"}. The export type is
    // carried for the log line only and changes nothing exported.
    QCoro::Task<QVariantMap> exportTables(QString exportType, ExportProgressCallback onProgress,
                                          QString saveFolder, QStringList uiTableIds);

    // Past tasks (history_tasks.cc).
    QCoro::Task<QList<HistoryTaskInfo>> listHistoryTasks();
    QCoro::Task<std::optional<QVariantMap>> openHistoryTask(QString taskDbPath);
    QCoro::Task<bool> deleteHistoryTask(QString taskDbPath);

  private:
    QCoro::Task<QString> recordCreatedTask(qint64 engineId, TaskSessionFields fields);
    QString taskFolder(const QString& taskId) const;
    bool taskDbGone(const QString& taskId) const;
    // Runs work without awaiting it: tracked in the pending work, every error caught.
    void startPending(QCoro::Task<> work);
    QCoro::Task<> track(QCoro::Task<> work);
    void saveWithoutWaiting(const TaskSession& session);
    // R1: the engine is asked to let the task go (errors swallowed).
    void releaseForRemoval(const QString& taskId);
    // Polls the engine's state (kDisposePolls times, kDisposePollPauseMs apart) until it is no
    // longer busy: true then, false when it stayed busy. A failing status read is raised.
    QCoro::Task<bool> waitForEngineToSettle(qint64 engineId);
    // R1 (unless released already), closing the task's log, the record and folder removal
    // (attempts, with growing pauses when retry), and the estimate's sample when retry.
    QCoro::Task<> removeTask(QString taskId, int attempts, bool retry, bool released = false);
    QCoro::Task<> runShutdownInto(std::shared_ptr<struct ShutdownResult> result);

    EngineBridge& bridge_;
    std::unique_ptr<TaskSessionStore> sessionStore_;
    std::optional<QString> workRoot_;
    bool isShutDown_ = false;
    std::shared_ptr<struct ShutdownResult> shutdownOnce_;
    QSet<QString> attachedTaskIds_;
    QSet<QString> discardingTaskIds_;
    QSet<QString> cleanupAfterCancelTaskIds_;
    ProgressSamples progressSamples_;
    QHash<QString, QFuture<std::optional<qint64>>> sizeWalks_;
    int pending_ = 0;
    std::shared_ptr<struct PendingIdle> idle_;
    std::shared_ptr<DiskQuery> diskQuery_ = std::make_shared<SysBlockDiskQuery>();
    QList<DiskInfo> diskCache_;
    std::optional<qint64> diskCacheTime_;
};

}  // namespace varnholt::ui
