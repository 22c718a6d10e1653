/*
 * Builds the widget for a preview route and keeps its heading in step with the shell's task list.
 * The page owns a pane and gives it a function that fetches the facade at load time. It then finds
 * the main shell among its parents and passes the current entries, and later each published list,
 * through the resolver into the pane. Column widths travel from one page to the next through a
 * single static value, which the grid's signals keep up to date.
 */
#include "ui/screens/preview/preview_page.h"

#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/preview/preview_grid.h"
#include "ui/screens/preview/preview_pane.h"
#include "ui/screens/shell/main_shell.h"

#include <QHeaderView>
#include <QPointer>
#include <QVBoxLayout>

namespace varnholt::ui {

PreviewTableContext resolvePreviewTableContext(const QList<TaskListEntry>& entries,
                                               const QString& tableId) {
    for (const TaskListEntry& task : entries) {
        for (const DatabaseNode& database : task.databases) {
            for (const TableNode& table : database.tables) {
                if (table.uiTableId == tableId) return {database.name, table.name};
            }
        }
    }
    const QStringList parts = tableId.split(u':');
    if (parts.size() < 3) {
        // Splitting an empty string yields one empty part, so without this test an empty id would
        // count as a table with an empty name.
        if (tableId.isEmpty()) return {};
        return {std::nullopt, parts.last()};
    }
    // For "t7:1:orders" this picks the second database of task t7. A middle part that is not a
    // number counts as 0, while a number out of range leaves the database name unset.
    bool ok = false;
    int index = parts[1].toInt(&ok);
    if (!ok) index = 0;
    PreviewTableContext context{std::nullopt, parts[2]};
    for (const TaskListEntry& task : entries) {
        if (task.id != parts[0]) continue;
        if (index >= 0 && index < task.databases.size())
            context.databaseName = task.databases[index].name;
        break;
    }
    return context;
}

namespace {

// The widths of the last preview grid, handed to the next route page (UI thread only).
TableDataGrid::Widths& lastGridWidths() {
    static TableDataGrid::Widths widths;
    return widths;
}

MainShell* shellAbove(QObject* object) {
    for (QObject* p = object; p; p = p->parent()) {
        if (auto* shell = qobject_cast<MainShell*>(p)) return shell;
    }
    return nullptr;
}

class PreviewRoutePage : public QWidget {
  public:
    PreviewRoutePage(ShellHandlePtr shell, const QString& tableId, QWidget* parent)
        : QWidget(parent), shell_(std::move(shell)), tableId_(tableId) {
        setObjectName(QStringLiteral("page_preview"));
        setProperty("tableId", tableId);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The pane is a child, deleted by the QWidget base after shell_ is gone, so the lambda
        // holds its own copy of the handle.
        ShellHandlePtr handle = shell_;
        pane_ = new TablePreviewPane(
            [handle]() -> RecoveryApi* {
                return handle && handle->shown() ? &handle->api() : nullptr;
            },
            this);
        layout->addWidget(pane_);
        // The next route page is made before this one goes: the widths are kept as they change.
        TableDataGrid* grid = pane_->grid();
        grid->inheritWidths(lastGridWidths());
        auto remember = [grid] {
            // A reset to a model without columns must not overwrite the widths remembered from a
            // real table.
            if (!grid->previewModel()->columns().isEmpty())
                lastGridWidths() = grid->currentWidths();
        };
        connect(grid->horizontalHeader(), &QHeaderView::sectionResized, this, remember);
        connect(grid->previewModel(), &QAbstractItemModel::modelReset, this, remember);
        MainShell* main = shellAbove(parent);
        if (main) {
            connect(main, &MainShell::entriesChanged, this,
                    [this](const QList<TaskListEntry>& entries) { apply(entries); });
        }
        // The signal reports only later changes, so the present entries are applied by hand.
        // Without a shell the list is empty and the id's own parts supply the name.
        apply(main ? main->entries() : QList<TaskListEntry>());
    }

  private:
    void apply(const QList<TaskListEntry>& entries) {
        if (tableId_.isEmpty()) {
            pane_->setTable(std::nullopt, std::nullopt, std::nullopt);
            return;
        }
        const PreviewTableContext context = resolvePreviewTableContext(entries, tableId_);
        pane_->setTable(tableId_, displayTableName(context.tableName.value_or(tableId_)),
                        context.databaseName);
    }

    ShellHandlePtr shell_;
    QString tableId_;
    TablePreviewPane* pane_ = nullptr;
};

}  // namespace

QWidget* makePreviewPage(ShellHandlePtr shell, const QString& tableId, QWidget* parent) {
    return new PreviewRoutePage(std::move(shell), tableId, parent);
}

}  // namespace varnholt::ui
