// Past tasks: the task folders of earlier runs under <work root>/tasks, listed with their
// PostgreSQL version and whether they can be loaded, reopened into this run, or deleted.
//
// A listing never changes anything under tasks/: a cancelled task of an earlier run and a
// failed one without a preview database may hold the only copy of a failing disk's pages, so
// they are listed as not loadable and only the user's confirmed delete removes them. A
// cancelled task of this run still gets its disposal after the cancel, once.
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace varnholt::ui {

struct HistoryTaskInfo {
    QString path;      // the task's task.db
    QString taskName;  // the trimmed "name" of its metadata, else "PostgreSQL 恢复 #<id>"
    QString taskId;    // the task folder's name
    std::optional<QString> pgVersion;  // "15" or "16" as read; nothing when not read
    bool versionCompatible = false;
    // Nothing when loadable; "legacy_task_version_missing" without a metadata file,
    // "cancelled_task_unavailable", "failed_task_without_preview", or the text of the failure
    // met while reading the metadata.
    std::optional<QString> versionError;

    // "path", "task_name", "task_id", "pg_version", "version_compatible", "version_error"
    // (null where nothing).
    QVariantMap toMap() const;
    friend bool operator==(const HistoryTaskInfo&, const HistoryTaskInfo&) = default;
};

// The listing's order: task id as a strict signed 64-bit decimal, highest first; an id that
// does not read as one counts as 0. True when a goes before b.
bool compareHistoryTasks(const HistoryTaskInfo& a, const HistoryTaskInfo& b);

// A file name whose extension, in any letter case, is ".db".
bool isPreviewDatabaseFile(const QString& fileName);

}  // namespace varnholt::ui
