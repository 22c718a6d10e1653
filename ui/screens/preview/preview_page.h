// The page of "/preview/:tableId": the table's preview pane and data grid.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

struct PreviewTableContext {
    std::optional<QString> databaseName;
    std::optional<QString> tableName;
    friend bool operator==(const PreviewTableContext&, const PreviewTableContext&) = default;
};

// The database and table of a route's table id: the first table of the entries (tasks, their
// databases, their tables, in list order) with that UI table id; else read from the id split
// at ":" (fewer than 3 parts: the last part is the table name; otherwise part 1 a task id,
// part 2 a database index, part 3 the table name).
PreviewTableContext resolvePreviewTableContext(const QList<TaskListEntry>& entries,
                                               const QString& tableId);

// `tableId` is the route's parameter, decoded once by the router. The page follows the
// shell's published entries (the name shown may change; the rows are loaded once).
QWidget* makePreviewPage(ShellHandlePtr shell, const QString& tableId, QWidget* parent);

}  // namespace varnholt::ui
