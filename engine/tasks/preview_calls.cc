// The preview calls of the task manager: a page of one table's held rows, and the query form
// that answers the first page for any text beginning with "select" or "SELECT".
//
// They run on the caller's thread and take no task lock but the shared data lock, under which
// the page is formatted: the workers (selection, attach, pair) swap the descriptor and
// preview-row maps in whole under the exclusive lock, so a page never reads a map being
// rewritten. Every miss is empty text (the exported function's null) and sets no last error.

#include <cstring>
#include <shared_mutex>
#include <string>

#include "foundation/logger.h"
#include "recovery/preview_page.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"

namespace zediz::internal {

std::string TaskManager::preview_page_json(std::int64_t id, const char* table_id,
                                           std::uint32_t offset, std::uint32_t limit) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task || table_id == nullptr) return {};
    if (task->logger) {
        log_debug(task->logger.get(),
                  "preview_page_json table_id=" + std::string(table_id).substr(0, 500) +
                      " offset=" + std::to_string(offset) + " limit=" + std::to_string(limit));
    }
    const std::string key(table_id);
    std::shared_lock<std::shared_mutex> lock(task->data_mutex);
    const auto rows = task->preview_rows.find(key);
    if (rows == task->preview_rows.end()) return {};
    const auto descriptor = task->tables.find(key);
    if (descriptor == task->tables.end()) return {};
    return format_preview_page_json(descriptor->second, rows->second, offset, limit);
}

std::string TaskManager::preview_query_json(std::int64_t id, const char* table_id,
                                            const char* sql) {
    if (sql == nullptr) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "sql required");
        return {};
    }
    if (std::strncmp(sql, "select", 6) != 0 && std::strncmp(sql, "SELECT", 6) != 0) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "select only");
        return {};
    }
    return preview_page_json(id, table_id, 0, 100);
}

}  // namespace zediz::internal
