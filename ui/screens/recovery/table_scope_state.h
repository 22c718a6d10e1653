// The state of the table scope dialog without its widgets: which tables are ticked, where
// each database's structure comes from, which tables a database shows, and the grid of its
// table chips. Every operation is a plain function of the state, so the dialog only draws.
//
// Databases are keyed by name in `scopes` (two databases of one name share one selection)
// and by node id everywhere else.
//
// Thread-safety: none; the dialog uses it on the UI thread.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include "ui/service/recovery_service.h"

namespace varnholt::ui {

struct DatabaseScopeSelection {
    QString structureSource = QStringLiteral("system");  // or "custom", compared exactly
    QSet<QString> matchedTableNames;
    QSet<QString> matchedTableIds;
    std::optional<QString> sqlFileName;
    bool busy = false;

    bool custom() const { return structureSource == QLatin1String("custom"); }
};

// The initial selection of a task's entry: (database node ids, UI table ids). From the
// entry's confirmed targets when it has any (UI table ids, "database.table" or a whole
// "database"), else from the tables with a positive row estimate.
struct ScopeSelection {
    QSet<QString> databaseIds;
    QSet<QString> tableIds;
};
ScopeSelection initialScopeSelection(const TaskListEntry& entry);

// A list of a structure answer: the non-empty text forms of the list's elements, in order;
// anything but a list gives none.
QStringList answerList(const QVariantMap& answer, const QString& key);

// Columns and cell width of a grid `width` wide: width / 118 (136 when maximized) held to
// 1..8 columns, 8 between cells.
struct ScopeGrid {
    int columns = 1;
    double cellWidth = 0;
};
ScopeGrid scopeGrid(double width, bool maximized);

class TableScopeState {
  public:
    // Opens with the initial sets: every database "system", expanded when the entry has at
    // most 3 databases, its visible tables ticked when its id is among the initial ones;
    // maximized when more than 24 tables are visible.
    TableScopeState(TaskListEntry entry, QSet<QString> initialTableIds,
                    QSet<QString> initialDatabaseIds);

    const TaskListEntry& entry() const { return entry_; }
    const QSet<QString>& selectedTableIds() const { return selectedTableIds_; }
    const QSet<QString>& selectedDatabaseIds() const { return selectedDatabaseIds_; }
    bool maximized() const { return maximized_; }
    void setMaximized(bool maximized) { maximized_ = maximized; }
    bool expanded(const QString& databaseId) const { return expanded_.value(databaseId, true); }
    void setExpanded(const QString& databaseId, bool expanded) { expanded_[databaseId] = expanded; }
    void setAllExpanded(bool expanded);

    // The scope of a database name (a default one when none is stored).
    DatabaseScopeSelection scopeOf(const QString& databaseName) const;
    DatabaseScopeSelection& scopeFor(const QString& databaseName);

    QList<TableNode> visibleTablesOf(const DatabaseNode& database) const;
    QList<const DatabaseNode*> visibleDatabases() const;
    qsizetype countVisibleTables() const;
    bool isFullySelected(const DatabaseNode& database) const;
    bool isPartlySelected(const DatabaseNode& database) const;
    qsizetype tickedVisibleCount(const DatabaseNode& database) const;

    // Ticking; each keeps the database's entry in selectedDatabaseIds current.
    void setTableTicked(const DatabaseNode& database, const QString& uiTableId, bool ticked);
    // The database box: an unticked box ticks every visible table; a ticked or partly ticked
    // one clears every table of the database, hidden ones too.
    void clickDatabase(const DatabaseNode& database);
    void selectAll();
    void invert();
    void selectNone();

    // Structure switches. beginBusy marks the scope busy (answers false when nothing is to
    // be done: same source and not busy). The answers apply what the service said.
    bool beginStructureSource(const DatabaseNode& database, const QString& source);
    void applySystemAnswer(const DatabaseNode& database, const QVariantMap& answer);
    void applyCustomSource(const DatabaseNode& database);
    void beginBusy(const QString& databaseName) { scopeFor(databaseName).busy = true; }
    void endBusy(const QString& databaseName) { scopeFor(databaseName).busy = false; }
    // Returns false when the answer names no table (neither names nor ids).
    bool applyCustomAnswer(const DatabaseNode& database, const QVariantMap& answer,
                           const QString& fileName);

    // The ticked visible tables, databases and tables in the entry's order.
    QStringList collectSelectedTableIds() const;

  private:
    void updateDatabaseEntry(const DatabaseNode& database);
    void dropHidden(const DatabaseNode& database);

    TaskListEntry entry_;
    QSet<QString> selectedTableIds_;
    QSet<QString> selectedDatabaseIds_;
    QHash<QString, bool> expanded_;
    QHash<QString, DatabaseScopeSelection> scopes_;
    bool maximized_ = false;
};

}  // namespace varnholt::ui
