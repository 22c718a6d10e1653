// The screens' facade over the task service: each screen state that talks to the service
// makes one. Every method forwards to the one RecoveryService and applies its row's rule to a
// failure: unchanged, "engine message" or "text form" (error_texts.h).
#pragma once

#include "ui/service/error_texts.h"
#include "ui/service/recovery_service.h"

namespace varnholt::ui {

class RecoveryApi {
  public:
    explicit RecoveryApi(RecoveryService& service = RecoveryService::instance())
        : service(service) {}

    RecoveryService& service;

    QCoro::Task<QList<TaskListEntry>> listTasks() { return service.listTasks(); }
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString taskId, bool allTables = false) {
        return service.getTaskListEntry(std::move(taskId), allTables);
    }
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString taskId) {
        return service.getTaskProgress(std::move(taskId));
    }
    QCoro::Task<> requestCancel(QString taskId) { return service.cancelTask(std::move(taskId)); }
    QCoro::Task<> cancelTask(QString taskId) {
        return wrappingEngineMessage(service.cancelAndCleanUp(std::move(taskId)));
    }
    QCoro::Task<> deleteTask(QString taskId) {
        return wrappingEngineMessage(service.deleteTask(std::move(taskId)));
    }
    QCoro::Task<> shutdown() { return service.shutdownOnce(); }
};

}  // namespace varnholt::ui
