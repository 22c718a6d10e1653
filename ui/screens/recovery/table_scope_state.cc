/*
 * Works out which tables of a task are ticked, shown and finally returned for recovery. A starting
 * selection comes from the entry's saved ids or, without any, from row estimates, and the state
 * object then holds the ticks, the expanded flags and one structure scope per database. Almost
 * everything passes through visibleTablesOf, which narrows a database to its matched tables while
 * its scope is custom. Ticks are the primary record; the set of database ids is derived from them
 * and has to be refreshed after ticks or scopes change. A structure switch starts with
 * beginStructureSource, which marks the scope busy, and ends in one of the apply methods.
 */
#include "ui/screens/recovery/table_scope_state.h"

#include "ui/service/table_tree.h"

#include <algorithm>
#include <cmath>

namespace varnholt::ui {

ScopeSelection initialScopeSelection(const TaskListEntry& entry) {
    ScopeSelection selection;
    if (!entry.selectedUiTableIds.isEmpty()) {
        QSet<QString> wholeDatabases;
        QHash<QString, QString> tableOfDatabase;
        for (const QString& raw : entry.selectedUiTableIds) {
            const QString target = raw.trimmed();
            if (target.isEmpty()) continue;
            // A full UI table id is taken as it stands, without checking that the entry still
            // contains such a table.
            if (parseUiTableId(target)) {
                selection.tableIds.insert(target);
                continue;
            }
            // The search starts at index 1, so a leading dot never splits. "shop.orders" gives
            // database "shop" and table "orders", "shop.a.b" gives table "a.b", and ".x" counts as
            // a whole database name.
            const qsizetype dot = target.indexOf(u'.', 1);
            if (dot > 0) {
                tableOfDatabase.insert(target.left(dot).trimmed(), target.mid(dot + 1).trimmed());
            } else {
                wholeDatabases.insert(target);
            }
        }
        for (const DatabaseNode& database : entry.databases) {
            if (wholeDatabases.contains(database.name)) {
                selection.databaseIds.insert(database.id);
                for (const TableNode& table : database.tables) {
                    selection.tableIds.insert(table.uiTableId);
                }
                // A whole-database entry wins over a single-table entry for the same database.
                continue;
            }
            const auto wanted = tableOfDatabase.constFind(database.name);
            if (wanted == tableOfDatabase.constEnd()) continue;
            for (const TableNode& table : database.tables) {
                if (table.name == *wanted) selection.tableIds.insert(table.uiTableId);
            }
        }
        // Returns even if no saved entry matched, so a saved selection never falls back to the row
        // estimates below.
        return selection;
    }
    for (const DatabaseNode& database : entry.databases) {
        QStringList estimated;
        for (const TableNode& table : database.tables) {
            if (table.rowEstimate > 0) estimated << table.uiTableId;
        }
        // Also keeps out a database without tables, which would otherwise pass the next test as 0
        // == 0 and be marked as fully selected.
        if (estimated.isEmpty()) continue;
        if (estimated.size() == database.tables.size()) selection.databaseIds.insert(database.id);
        for (const QString& id : estimated) selection.tableIds.insert(id);
    }
    return selection;
}

// A missing key or a value that is not a list yields an empty list, and empty elements are
// dropped, so callers need no checks of their own.
QStringList answerList(const QVariantMap& answer, const QString& key) {
    QStringList list;
    const QVariant value = answer.value(key);
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList) {
        return list;
    }
    for (const QVariant& element : value.toList()) {
        const QString text = element.toString();
        if (!text.isEmpty()) list << text;
    }
    return list;
}

// The cell constant only decides the column count; the cells then share the width left after the
// 8-wide gaps. Width 500, not maximized: 500 / 118 gives 4 columns of (500 - 24) / 4 = 119. A zero
// or negative width still gives one column, of width 0, which keeps the division valid.
ScopeGrid scopeGrid(double width, bool maximized) {
    const double cell = maximized ? 136.0 : 118.0;
    const double available = std::max(0.0, width);
    const int columns = std::clamp(static_cast<int>(std::floor(available / cell)), 1, 8);
    return {columns, (available - (columns - 1) * 8.0) / columns};
}

TableScopeState::TableScopeState(TaskListEntry entry, QSet<QString> initialTableIds,
                                 QSet<QString> initialDatabaseIds)
    : entry_(std::move(entry)),
      selectedTableIds_(std::move(initialTableIds)),
      selectedDatabaseIds_(std::move(initialDatabaseIds)) {
    const bool expandAll = entry_.databases.size() <= 3;
    for (const DatabaseNode& database : entry_.databases) {
        expanded_[database.id] = expandAll;
        scopes_[database.name] = DatabaseScopeSelection{};
        // An initial database id is expanded into ticks for its visible tables. The scope entry
        // must exist by now, since visibility is looked up in it.
        if (selectedDatabaseIds_.contains(database.id)) {
            for (const TableNode& table : visibleTablesOf(database)) {
                selectedTableIds_.insert(table.uiTableId);
            }
        }
    }
    // Decided once, from the starting scopes: 24 visible tables leave it off, 25 turn it on.
    maximized_ = countVisibleTables() > 24;
}

void TableScopeState::setAllExpanded(bool expanded) {
    for (const DatabaseNode& database : entry_.databases) expanded_[database.id] = expanded;
}

DatabaseScopeSelection TableScopeState::scopeOf(const QString& databaseName) const {
    return scopes_.value(databaseName);
}

// Creates the entry if the name is new, unlike scopeOf, which returns a copy and leaves scopes_
// unchanged.
DatabaseScopeSelection& TableScopeState::scopeFor(const QString& databaseName) {
    return scopes_[databaseName];
}

QList<TableNode> TableScopeState::visibleTablesOf(const DatabaseNode& database) const {
    const auto scope = scopes_.constFind(database.name);
    if (scope == scopes_.constEnd() || !scope->custom()) return database.tables;
    QList<TableNode> visible;
    for (const TableNode& table : database.tables) {
        // Ids take precedence, and names count only when there are no ids at all. With both sets
        // empty, a custom scope shows no table.
        const bool shown = scope->matchedTableIds.isEmpty()
                               ? scope->matchedTableNames.contains(table.name)
                               : scope->matchedTableIds.contains(table.uiTableId);
        if (shown) visible << table;
    }
    return visible;
}

QList<const DatabaseNode*> TableScopeState::visibleDatabases() const {
    QList<const DatabaseNode*> visible;
    for (const DatabaseNode& database : entry_.databases) {
        // A custom database stays listed even when none of its tables match. The pointers refer
        // into entry_, so they hold only as long as its database list is not changed.
        if (scopeOf(database.name).custom() || !database.tables.isEmpty()) visible << &database;
    }
    return visible;
}

qsizetype TableScopeState::countVisibleTables() const {
    qsizetype count = 0;
    for (const DatabaseNode* database : visibleDatabases()) {
        count += visibleTablesOf(*database).size();
    }
    return count;
}

qsizetype TableScopeState::tickedVisibleCount(const DatabaseNode& database) const {
    qsizetype ticked = 0;
    for (const TableNode& table : visibleTablesOf(database)) {
        if (selectedTableIds_.contains(table.uiTableId)) ++ticked;
    }
    return ticked;
}

bool TableScopeState::isFullySelected(const DatabaseNode& database) const {
    const qsizetype visible = visibleTablesOf(database).size();
    // Without the first test, a database showing no tables would count as fully selected.
    return visible > 0 && tickedVisibleCount(database) == visible;
}

bool TableScopeState::isPartlySelected(const DatabaseNode& database) const {
    return !isFullySelected(database) && tickedVisibleCount(database) > 0;
}

// Must run after the ticks or the scope have changed, because it recomputes the answer from both.
void TableScopeState::updateDatabaseEntry(const DatabaseNode& database) {
    if (isFullySelected(database)) {
        selectedDatabaseIds_.insert(database.id);
    } else {
        selectedDatabaseIds_.remove(database.id);
    }
}

void TableScopeState::setTableTicked(const DatabaseNode& database, const QString& uiTableId,
                                     bool ticked) {
    if (ticked) {
        selectedTableIds_.insert(uiTableId);
    } else {
        selectedTableIds_.remove(uiTableId);
    }
    updateDatabaseEntry(database);
}

void TableScopeState::clickDatabase(const DatabaseNode& database) {
    if (isFullySelected(database) || isPartlySelected(database)) {
        // A partly ticked database is cleared, not filled: with 1 of 3 ticked, a click leaves 0.
        // Clearing covers the hidden tables too, while ticking below reaches only the visible
        // ones.
        for (const TableNode& table : database.tables) selectedTableIds_.remove(table.uiTableId);
    } else {
        for (const TableNode& table : visibleTablesOf(database)) {
            selectedTableIds_.insert(table.uiTableId);
        }
    }
    updateDatabaseEntry(database);
}

void TableScopeState::selectAll() {
    for (const DatabaseNode* database : visibleDatabases()) {
        const QList<TableNode> visible = visibleTablesOf(*database);
        // Skipped so that a database showing nothing does not get its id into the set.
        if (visible.isEmpty()) continue;
        selectedDatabaseIds_.insert(database->id);
        for (const TableNode& table : visible) selectedTableIds_.insert(table.uiTableId);
    }
}

void TableScopeState::invert() {
    for (const DatabaseNode* database : visibleDatabases()) {
        for (const TableNode& table : visibleTablesOf(*database)) {
            // The removal reports whether the id was present, so one call both tests and unticks.
            if (!selectedTableIds_.remove(table.uiTableId))
                selectedTableIds_.insert(table.uiTableId);
        }
        updateDatabaseEntry(*database);
    }
}

void TableScopeState::selectNone() {
    selectedTableIds_.clear();
    selectedDatabaseIds_.clear();
}

bool TableScopeState::beginStructureSource(const DatabaseNode& database, const QString& source) {
    DatabaseScopeSelection& scope = scopeFor(database.name);
    // Choosing the active source again is a no-op, except while a switch is pending. The source
    // itself changes only in the apply methods, which also clear the busy flag.
    if (scope.structureSource == source && !scope.busy) return false;
    scope.busy = true;
    return true;
}

// Call this after the scope has its new matches, since it unticks whatever visibleTablesOf no
// longer returns.
void TableScopeState::dropHidden(const DatabaseNode& database) {
    const QList<TableNode> visible = visibleTablesOf(database);
    QSet<QString> shown;
    for (const TableNode& table : visible) shown.insert(table.uiTableId);
    for (const TableNode& table : database.tables) {
        if (!shown.contains(table.uiTableId)) selectedTableIds_.remove(table.uiTableId);
    }
}

void TableScopeState::applySystemAnswer(const DatabaseNode& database, const QVariantMap& answer) {
    DatabaseScopeSelection& scope = scopeFor(database.name);
    scope.structureSource = QStringLiteral("system");
    const QStringList names = answerList(answer, QStringLiteral("recoverable_tables"));
    const QStringList ids = answerList(answer, QStringLiteral("recoverable_ui_table_ids"));
    scope.matchedTableNames = QSet<QString>(names.begin(), names.end());
    scope.matchedTableIds = QSet<QString>(ids.begin(), ids.end());
    scope.sqlFileName.reset();
    scope.busy = false;
    // The scope is complete at this point. Hidden ticks go first, then the database id is
    // recomputed from what remains.
    dropHidden(database);
    updateDatabaseEntry(database);
}

// Matches and file name from an earlier answer are kept, so they apply again at once.
void TableScopeState::applyCustomSource(const DatabaseNode& database) {
    DatabaseScopeSelection& scope = scopeFor(database.name);
    scope.structureSource = QStringLiteral("custom");
    scope.busy = false;
    // Ticks stay: a table hidden now is shown, still ticked, after a switch back.
    updateDatabaseEntry(database);
}

// Returns false when the answer names no table by name or id. Even then it replaces the earlier
// matches and file name, so the caller can report the empty result but the previous match is gone.
bool TableScopeState::applyCustomAnswer(const DatabaseNode& database, const QVariantMap& answer,
                                        const QString& fileName) {
    DatabaseScopeSelection& scope = scopeFor(database.name);
    const QStringList names = answerList(answer, QStringLiteral("recoverable_tables"));
    const QStringList ids = answerList(answer, QStringLiteral("recoverable_ui_table_ids"));
    scope.structureSource = QStringLiteral("custom");
    scope.matchedTableNames = QSet<QString>(names.begin(), names.end());
    scope.matchedTableIds = QSet<QString>(ids.begin(), ids.end());
    scope.sqlFileName = fileName;
    scope.busy = false;
    dropHidden(database);
    updateDatabaseEntry(database);
    return !names.isEmpty() || !ids.isEmpty();
}

// Lists ids in the entry's order. Ticks on hidden tables, and ids that belong to no table of the
// entry, are left out here even though they may still be in selectedTableIds_.
QStringList TableScopeState::collectSelectedTableIds() const {
    QStringList ids;
    for (const DatabaseNode* database : visibleDatabases()) {
        for (const TableNode& table : visibleTablesOf(*database)) {
            if (selectedTableIds_.contains(table.uiTableId)) ids << table.uiTableId;
        }
    }
    return ids;
}

}  // namespace varnholt::ui
