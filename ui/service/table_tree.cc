/*
 * Turns a task's tables document into database and table nodes and keeps the session's map from UI
 * table ids to engine ids in step with it. The walk goes database, schema, table; small typed
 * readers fetch each field and throw on a wrong kind, and isListableTable drops entries before
 * they touch the session. Session lists are edited as local copies and written back after each
 * database, so an error in a later database leaves the earlier ones recorded. The UI ids built
 * here are the ones parseUiTableId takes apart again.
 */
#include "ui/service/table_tree.h"

#include "ui/bridge/errors.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <cmath>

namespace varnholt::ui {
namespace {

// Shared by makeUiTableId and parseUiTableId so both agree on the form. A database node id starts
// with "zediz_db::", which does not match this prefix, so it is never parsed as a table.
const QString kUiTablePrefix = QStringLiteral("zediz::");

QJsonArray arrayOf(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Null counts as absent here, so a database with "schemas": null simply has no tables.
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isArray()) throw TypeError(QStringLiteral("\"%1\" is not a list").arg(key));
    return value.toArray();
}

QJsonObject objectAt(const QJsonValue& value, const char* what) {
    // Elements get no such leniency: a null inside a list throws.
    if (!value.isObject()) throw TypeError(QStringLiteral("a %1 is not an object").arg(what));
    return value.toObject();
}

QString textOf(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isString()) throw TypeError(QStringLiteral("\"%1\" is not text").arg(key));
    return value.toString();
}

// A number truncated toward zero; refused when the result is outside the signed 64-bit range
// (or not a number at all), where a cast would be undefined.
qint64 integerOf(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return 0;
    if (!value.isDouble()) throw TypeError(QStringLiteral("\"%1\" is not a number").arg(key));
    // The fraction is dropped before the range test, so 3.9 gives 3 and -3.9 gives -3.
    const double truncated = std::trunc(value.toDouble());
    // 2^63 is exactly representable; every double below it in magnitude fits.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
        // The negated condition also leads NaN here, because both comparisons with it are false.
        throw TypeError(QStringLiteral("\"%1\" is beyond the 64-bit integer range").arg(key));
    }
    return qint64(truncated);
}

}  // namespace

// The engine id comes first in the arguments but last in the text: ("345", "12") gives
// "zediz::12::345". Both are strings, so swapped arguments still compile.
QString makeUiTableId(const QString& engineTableId, const QString& taskId) {
    return kUiTablePrefix + taskId + QStringLiteral("::") + engineTableId;
}

QString makeDatabaseNodeId(qint64 databaseOid, const QString& taskId) {
    return QStringLiteral("zediz_db::") + taskId + QStringLiteral("::") +
           QString::number(databaseOid);
}

std::optional<QPair<QString, QString>> parseUiTableId(const QString& text) {
    if (!text.startsWith(kUiTablePrefix)) return std::nullopt;
    const QStringList parts = text.split(QStringLiteral("::"));
    // Exactly three parts are required: "zediz::12::a::b" splits into four and is refused, and
    // "zediz::12::" has an empty last part.
    if (parts.size() != 3 || parts[0] != u"zediz" || parts[1].isEmpty() || parts[2].isEmpty()) {
        return std::nullopt;
    }
    return QPair<QString, QString>(parts[1], parts[2]);
}

bool isListableTable(const QString& databaseName, bool descriptorComplete,
                     const QString& relationMappingSource, const QString& schemaName,
                     const QString& schemaProofKind, const QString& tableId,
                     const QString& tableName) {
    Q_UNUSED(relationMappingSource);  // part of the rule's inputs; no rule reads it
    if (!descriptorComplete) return false;
    if (databaseName.trimmed().isEmpty() || tableName.trimmed().isEmpty() || tableId.isEmpty()) {
        return false;
    }
    if (schemaName.trimmed().isEmpty()) return false;
    if (tableId.startsWith(QLatin1String("s2b_pool:"))) return false;
    // Ids with this prefix need proof: the kind must be the bare word or end in a colon and that
    // word, so "x:confirmed_candidate_base" passes and "x_confirmed_candidate_base" does not. Ids
    // with neither prefix need none.
    if (tableId.startsWith(QLatin1String("s2b:"))) {
        return schemaProofKind == u"confirmed_candidate_base" ||
               schemaProofKind.endsWith(QLatin1String(":confirmed_candidate_base"));
    }
    return true;
}

bool isSystemTableName(const QString& name) {
    if (name.isEmpty()) return true;
    for (const char* prefix : {"_", "pg_", "sql_", "idx_"}) {
        if (name.startsWith(QLatin1String(prefix))) return true;
    }
    bool upper = false;
    bool lower = false;
    for (const QChar c : name) {
        if (c >= u'A' && c <= u'Z') upper = true;
        if (c >= u'a' && c <= u'z') lower = true;
    }
    // Only ASCII letters set the flags, so "T_1" counts as all upper case, while "AB" is too
    // short.
    if (upper && !lower && name.size() >= 3) return true;
    for (const char* part : {"_pkey", "_key", "_seq", "_fkey", "_idx", "_toast", "_check"}) {
        if (name.contains(QLatin1String(part))) return true;
    }
    return false;
}

bool isVisibleDatabase(const DatabaseNode& node) {
    if (node.name == u"template0" || node.name == u"template1") return false;
    // The stated count wins over the list, because buildTableTree leaves the list empty when it is
    // asked only to count.
    const qint64 count = node.tableCount ? *node.tableCount : node.tables.size();
    return count > 0;
}

QList<DatabaseNode> buildTableTree(const QString& taskId, const QJsonObject& document,
                                   TaskSession& session, bool includeTables, bool onlySelected,
                                   const std::function<void(const TaskSession&)>& afterDatabase) {
    // Indexes of the session's list and map, so that a large document costs linear time.
    NativeTableIds native = session.nativeTableIds();
    // Maps a UI id to its position in native. Positions stay valid because the loop only replaces
    // entries in place or appends.
    QHash<QString, qsizetype> nativeAt;
    nativeAt.reserve(native.size());
    for (qsizetype i = 0; i < native.size(); ++i) nativeAt.insert(native[i].first, i);
    QStringList targets = session.selectedTargets();
    QSet<QString> selected(targets.cbegin(), targets.cend());
    const bool pairTask = session.mode() == u"explicit_heap_pair";

    QList<DatabaseNode> nodes;
    for (const QJsonValue& databaseValue : arrayOf(document, "databases")) {
        const QJsonObject database = objectAt(databaseValue, "database");
        const QString databaseName = textOf(database, "name");
        const qint64 oid = integerOf(database, "oid");
        qint64 count = 0;
        QList<TableNode> tables;
        for (const QJsonValue& schemaValue : arrayOf(database, "schemas")) {
            const QJsonObject schema = objectAt(schemaValue, "schema");
            const QString schemaName = textOf(schema, "name");
            for (const QJsonValue& tableValue : arrayOf(schema, "tables")) {
                const QJsonObject table = objectAt(tableValue, "table");
                const QString tableName = textOf(table, "name");
                const QString tableId = textOf(table, "table_id");
                // Only a JSON true passes; a missing value, 1 or the text "true" counts as
                // incomplete.
                const bool complete = table.value(QLatin1String("descriptor_complete")) == true;
                const QString proofKind = textOf(table, "schema_proof_kind");
                const QString mapping = textOf(table, "relation_mapping_source");
                if (!isListableTable(databaseName, complete, mapping, schemaName, proofKind,
                                     tableId, tableName)) {
                    continue;
                }
                const QString uiTableId = makeUiTableId(tableId, taskId);
                auto at = nativeAt.constFind(uiTableId);
                if (at != nativeAt.constEnd()) {
                    native[*at].second = tableId;
                } else {
                    // The size is read before the append, so with three entries the new one is
                    // indexed at 3, where it lands.
                    nativeAt.insert(uiTableId, native.size());
                    native.append({uiTableId, tableId});
                }
                // This must come before the onlySelected test, or a pair task would lose tables
                // that had not been selected yet.
                if (pairTask && !selected.contains(tableId)) {
                    selected.insert(tableId);
                    targets.append(tableId);
                }
                // The id mapping is already entered at this point, so unselected tables still
                // resolve through the session.
                if (onlySelected && !selected.contains(tableId)) continue;
                if (includeTables) {
                    tables.append(
                        TableNode{uiTableId, tableName, integerOf(table, "row_estimate")});
                }
                ++count;
            }
        }
        // Written before the callback so that it sees this database's tables, and before the empty
        // test so that the callback runs for databases without listable tables too.
        session.setNativeTableIds(native);
        session.setSelectedTargets(targets);
        if (afterDatabase) afterDatabase(session);
        if (count == 0) continue;
        DatabaseNode node{makeDatabaseNodeId(oid, taskId), databaseName, std::move(tables),
                          QStringLiteral("finished"), count};
        if (isVisibleDatabase(node)) nodes.append(std::move(node));
    }
    return nodes;
}

}  // namespace varnholt::ui
