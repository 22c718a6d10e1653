// The screens' facade over the task service: each screen state that talks to the service
// makes one. Every method forwards to the one RecoveryService and applies its row's rule to a
// failure: unchanged, "engine message" or "text form" (error_texts.h).
#pragma once

#include "ui/service/error_texts.h"
#include "ui/service/recovery_service.h"

namespace varnholt::ui {

// The task-returning methods are no coroutines themselves: they take their arguments by value and
// move them on into the service's coroutine, which owns them across its waits. QCoro starts that
// work at the call, and dropping the returned task does not stop it. The methods are virtual, so a
// subclass can replace single calls.
class RecoveryApi {
  public:
    // In the initialiser the outer name is the member and the inner one the parameter. The default
    // service is never destroyed; one passed in must outlive this object and the work it started.
    explicit RecoveryApi(RecoveryService& service = RecoveryService::instance())
        : service(service) {}
    virtual ~RecoveryApi() = default;

    RecoveryService& service;

    virtual QCoro::Task<QList<TaskListEntry>> listTasks() { return service.listTasks(); }
    // Gives nothing for an unknown or cancelled task. With allTables false, a task that has
    // selected targets is asked for those alone.
    virtual QCoro::Task<std::optional<TaskListEntry>> getTask(QString taskId,
                                                              bool allTables = false) {
        return service.getTaskListEntry(std::move(taskId), allTables);
    }
    // More than a read: a poll can save a changed status and start the removal of a cancelled or
    // failed task.
    virtual QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString taskId) {
        return service.getTaskProgress(std::move(taskId));
    }
    // Mind the names: this forwards to the service's cancelTask, while cancelTask below forwards
    // to cancelAndCleanUp and rewords failures.
    virtual QCoro::Task<> requestCancel(QString taskId) {
        return service.cancelTask(std::move(taskId));
    }
    virtual QCoro::Task<> cancelTask(QString taskId) {
        return wrappingEngineMessage(service.cancelAndCleanUp(std::move(taskId)));
    }
    // Fails, with the record and folder kept, when the engine is still busy with the task after
    // the wait.
    virtual QCoro::Task<> deleteTask(QString taskId) {
        return wrappingEngineMessage(service.deleteTask(std::move(taskId)));
    }
    virtual QCoro::Task<std::optional<QString>> getTableStructures(QString uiTableId) {
        return service.getTableStructures(std::move(uiTableId));
    }
    // Uses the shared shutdown, so several callers wait for the same run and get the same outcome.
    virtual QCoro::Task<> shutdown() { return service.shutdownOnce(); }
    virtual QCoro::Task<std::optional<QJsonObject>> getPairReport(QString taskId) {
        return service.getPairReport(std::move(taskId));
    }
    virtual QCoro::Task<QVariantMap> applyStructureSql(QString taskId, QString mode,
                                                       QString databaseName, QString sqlText = {}) {
        return service.applyStructureSql(std::move(taskId), std::move(mode),
                                         std::move(databaseName), std::move(sqlText));
    }
    virtual QCoro::Task<> startRecovery(QString taskId, QStringList targets) {
        return wrappingTextForm(service.startRecovery(std::move(taskId), std::move(targets)));
    }
    // Absent paths are passed on as absent, not as an empty list.
    virtual QCoro::Task<QString> createRecoveryTask(std::optional<QStringList> paths,
                                                    QString pgVersion, QString dataFolder,
                                                    QString name) {
        return wrappingTextForm(service.createRecoveryTaskFromInputs(
            std::move(paths), std::move(pgVersion), std::move(dataFolder), std::move(name)));
    }
    virtual QCoro::Task<QString> createPairTask(QString ddlPath, QString heapPath,
                                                QString pgVersion, QString encoding, QString name) {
        return wrappingTextForm(service.createPairTask(std::move(ddlPath), std::move(heapPath),
                                                       std::move(pgVersion), std::move(encoding),
                                                       std::move(name)));
    }
    // A sector left out stays an empty optional and so differs from sector 0.
    virtual QCoro::Task<QString> createScanTask(QString name, QString pgVersion, qint32 kind,
                                                std::optional<QString> path,
                                                std::optional<QStringList> paths,
                                                std::optional<qint64> startSector,
                                                std::optional<qint64> endSector) {
        return wrappingTextForm(service.createScanTask(std::move(name), std::move(pgVersion), kind,
                                                       std::move(path), std::move(paths),
                                                       startSector, endSector));
    }
    virtual QCoro::Task<PreviewPage> previewPage(QString uiTableId, QString tableName) {
        return service.previewPage(std::move(uiTableId), std::move(tableName));
    }
    // The callback moves into the service, so what it captures must stay valid for as long as the
    // export may call it.
    virtual QCoro::Task<QVariantMap> exportTables(QString exportType,
                                                  ExportProgressCallback onProgress,
                                                  QString saveFolder, QStringList uiTableIds) {
        return wrappingTextForm(service.exportTables(std::move(exportType), std::move(onProgress),
                                                     std::move(saveFolder), std::move(uiTableIds)));
    }
    virtual QCoro::Task<QList<HistoryTaskInfo>> listHistoryTasks() {
        return service.listHistoryTasks();
    }
    virtual QCoro::Task<std::optional<QVariantMap>> openHistoryTask(QString taskDbPath) {
        return wrappingTextForm(service.openHistoryTask(std::move(taskDbPath)));
    }
    virtual QCoro::Task<QList<DiskInfo>> listDisks() { return service.listDisks(); }
    virtual QCoro::Task<QList<DiskInfo>> listDisksUncached() { return service.listDisksUncached(); }
    // The full qualification is needed: the bare name would find this method and call itself
    // without end.
    virtual bool isScanOnlySource(const QString& path) {
        return varnholt::ui::isScanOnlySource(path);
    }
};

}  // namespace varnholt::ui
