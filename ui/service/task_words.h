// Task ids and status words as the task service and the screens use them.
//
// A task id travels as the decimal text of the engine's 64-bit id (the task folder's name);
// the engine is called only for a text that reads as one: an optional '-' and digits, nothing
// else (no blanks, no '+'), within the signed 64-bit range.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace varnholt::ui {

std::optional<qint64> parseTaskId(const QString& text);

// The UI's word for an engine task state: 2 "awaiting_selection", 3 "recovering",
// 4 "exporting", 5 "finished", 6 "failed", 7 "cancelled", 8 "scan_ready"; 0, 1 and any other
// value "running".
QString statusWordForState(qint32 state);

// "cancelling" or "cancelled", letters in any case.
bool isCancelStatus(const QString& status);

// Engine states a task still works in: 0, 1, 3 and 4. Every other answer counts as settled,
// FAILED included (the answer for a task the engine does not hold).
bool isBusyState(qint32 state);

inline constexpr char kFailedTaskText[] = "处理失败，请确认输入文件和 PostgreSQL 版本后重试。";
inline constexpr char kCancelledTaskText[] = "任务已取消";

}  // namespace varnholt::ui
