// Table selection and the start of recovery, the flat table records of a tables document, the
// pair report, and the user's structure choice per database (system or a CREATE TABLE file).
#include "ui/bridge/errors.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/ddl_names.h"
#include "ui/service/recovery_service.h"
#include "ui/service/task_words.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

namespace varnholt::ui {

namespace {

// A missing or null member counts as an empty list, so the nested loops of tableRecords simply run
// zero times for it. A value of another type throws instead of being skipped.
QJsonArray listMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isArray()) {
        throw TypeError(QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key)));
    }
    return value.toArray();
}

// `list` is used only to name the enclosing list in the error. Unlike a member, a null element is
// refused here.
QJsonObject objectElement(const QJsonValue& value, const char* list) {
    if (!value.isObject()) {
        throw TypeError(
            QStringLiteral("an element of \"%1\" is not an object").arg(QLatin1String(list)));
    }
    return value.toObject();
}

// Missing and null both give a null string, so a record can carry an empty name or id; a number or
// an object throws.
QString textMember(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return {};
    if (!value.isString()) {
        throw TypeError(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    }
    return value.toString();
}

}  // namespace

// Accepts a mix of UI ids and engine ids and gives UI ids without repeats, in the order first met.
// Example: if keys A and B both map to engine id x, the targets "x" and then "B" give A, B, since
// B was already added. A well-formed UI id passes without a lookup in the map, so the caller must
// still check that the session knows it.
QStringList uiTableIdsForTargets(const NativeTableIds& nativeTableIds, const QStringList& targets) {
    QStringList result;
    QSet<QString> seen;
    auto add = [&](const QString& id) {
        if (!seen.contains(id)) {
            seen.insert(id);
            result.append(id);
        }
    };
    for (const QString& target : targets) {
        const QString trimmed = target.trimmed();
        if (trimmed.isEmpty()) continue;
        if (parseUiTableId(trimmed)) {
            add(trimmed);
            continue;
        }
        // There is no early exit: several keys may carry the same engine id, and each of them is
        // added. An engine id without a key adds nothing and raises no error.
        for (const auto& [key, engineId] : nativeTableIds) {
            if (engineId == trimmed) add(key);
        }
    }
    return result;
}

// Flattens databases, schemas and tables into one list in document order, copying the database and
// schema names into each record. A malformed element at any level throws, so callers get the whole
// list or none of it.
QList<TableRecord> RecoveryService::tableRecords(const QJsonObject& document) {
    QList<TableRecord> records;
    for (const QJsonValue& databaseValue : listMember(document, "databases")) {
        const QJsonObject database = objectElement(databaseValue, "databases");
        const QString databaseName = textMember(database, "name");
        for (const QJsonValue& schemaValue : listMember(database, "schemas")) {
            const QJsonObject schema = objectElement(schemaValue, "schemas");
            const QString schemaName = textMember(schema, "name");
            for (const QJsonValue& tableValue : listMember(schema, "tables")) {
                const QJsonObject table = objectElement(tableValue, "tables");
                const QString tableName = textMember(table, "name");
                const QString tableId = textMember(table, "table_id");
                const QString proofKind = textMember(table, "schema_proof_kind");
                const QString mappingSource = textMember(table, "relation_mapping_source");
                // Only a JSON true counts as complete; a missing member, a null or the text "true"
                // gives false.
                const bool complete = table.value(QLatin1String("descriptor_complete")) == true;
                // The one listing rule of every list: no name rule drops a user's table.
                if (isListableTable(databaseName, complete, mappingSource, schemaName, proofKind,
                                    tableId, tableName)) {
                    records.append(TableRecord{databaseName, schemaName, tableName, tableId});
                }
            }
        }
    }
    return records;
}

// The failures differ by type: StateError when the engine has no document yet, FormatError when
// the text is not JSON, TypeError when its top level is not an object.
QJsonObject RecoveryService::loadTablesJson(qint64 engineTaskId) {
    const std::optional<QString> text = bridge_.getTablesJson(engineTaskId);
    if (!text) throw StateError(QStringLiteral("Recovered tables are not available."));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw FormatError(error.errorString());
    if (!document.isObject())
        throw TypeError(QStringLiteral("the tables document is not an object"));
    return document.object();
}

// Unlike loadTablesJson, an absent document is no error here and leaves the session as it was. The
// document is parsed into the caller's session object, so a caller must read the table ids from
// that same object afterwards, as startRecovery does.
void RecoveryService::refreshNativeTableIds(TaskSession& session, qint64 engineTaskId) {
    const std::optional<QString> text = bridge_.getTablesJson(engineTaskId);
    if (!text) return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw FormatError(error.errorString());
    if (!document.isObject())
        throw TypeError(QStringLiteral("the tables document is not an object"));
    parseTablesJson(session.id(), document.object(), session, true, false);
}

// Both checks come before taskFolder builds a path, so a text that is not a task id is not used as
// a folder name.
SchemaSqlStore RecoveryService::schemaSqlStore(const QString& taskId) const {
    if (!workRoot_) throw StateError(QStringLiteral("Service is not initialized."));
    if (!parseTaskId(taskId)) throw StateError(QStringLiteral("Invalid task id."));
    return SchemaSqlStore(taskFolder(taskId));
}

// Resolves the targets to engine table ids, pairs each with the stored structure file of its
// database if there is one, hands them to the engine and then saves the session. The refresh must
// come before the targets are resolved, because both the resolution and the engine id lookup read
// the session's table ids.
QCoro::Task<> RecoveryService::startRecovery(QString taskId, QStringList targets) {
    const std::optional<qint64> id = parseTaskId(taskId);
    if (!id) throw StateError(QStringLiteral("无效 task id"));
    if (!sessionStore_) throw StateError(QStringLiteral("任务不存在"));
    std::optional<TaskSession> found = sessionStore_->find(taskId);
    if (!found) throw StateError(QStringLiteral("任务不存在"));
    TaskSession session = *found;
    // The engine may know the task under another number than the UI does; without one from
    // attaching, the task's own number is used. Engine calls below take engineId, while the stores
    // go by taskId.
    const qint64 engineId = ensureAttached(session).value_or(*id);
    refreshNativeTableIds(session, engineId);
    const QList<TableRecord> records = tableRecords(loadTablesJson(engineId));
    // Keyed by engine table id. A table the listing rule left out has no entry here; it can still
    // be selected, but goes to the engine without a structure file.
    QHash<QString, QString> databaseOf;
    for (const TableRecord& record : records)
        databaseOf.insert(record.tableId, record.databaseName);
    const SchemaSqlStore store = schemaSqlStore(taskId);

    QHash<QString, QString> engineIdOf;
    for (const auto& [key, value] : session.nativeTableIds()) engineIdOf.insert(key, value);
    QList<TableSelectionItem> items;
    QSet<QString> handed;  // the engine refuses a repeated id: each table goes once
    for (const QString& uiId : uiTableIdsForTargets(session.nativeTableIds(), targets)) {
        const QString engineTableId = engineIdOf.value(uiId);
        // An empty value means a well-formed UI id that this session does not know; it is skipped,
        // not refused. Two UI ids for one engine table give a single item.
        if (engineTableId.isEmpty() || handed.contains(engineTableId)) continue;
        handed.insert(engineTableId);
        // Stays empty unless the table's database is known and its file exists. The choice is per
        // database: tables of the same database get the same path.
        std::optional<QString> ddlPath;
        const auto database = databaseOf.constFind(engineTableId);
        if (database != databaseOf.constEnd()) {
            const QString path = store.pathFor(database.value());
            if (pathExists(path)) ddlPath = path;
        }
        items.append(TableSelectionItem{ddlPath, engineTableId});
    }
    // Checked before the engine call, so a request in which no target resolved neither reaches the
    // engine nor changes the status.
    if (items.isEmpty()) throw StateError(QStringLiteral("未找到可恢复的表"));
    bridge_.selectTables(items, engineId);

    // The session keeps the engine ids that were handed over, not the texts the caller passed.
    // Status and targets are set only after selectTables returned, so a throw from it leaves the
    // saved session without them.
    QStringList selected;
    for (const TableSelectionItem& item : items) selected.append(item.tableId);
    session.setSelectedTargets(selected);
    session.setStatus(QStringLiteral("recovering"));
    QCoro::Task<> saving = sessionStore_->save(session);
    co_await saving;
}

// An invalid id or a session of another mode gives no report. Without a store or a session the
// mode cannot be checked, and the engine is asked under the task's own number.
QCoro::Task<std::optional<QJsonObject>> RecoveryService::getPairReport(QString taskId) {
    const std::optional<qint64> id = parseTaskId(taskId);
    if (!id) co_return std::nullopt;
    qint64 engineId = *id;
    if (sessionStore_) {
        if (const std::optional<TaskSession> session = sessionStore_->find(taskId)) {
            engineId = ensureAttached(*session).value_or(*id);
            if (session->mode() != u"explicit_heap_pair") co_return std::nullopt;
        }
    }
    co_return bridge_.getPairReport(engineId);
}

// Sets or clears the structure file of one database and answers with the tables it applies to. The
// file is the link to startRecovery, which looks it up by database name through the same store;
// nothing is written to the session here.
QCoro::Task<QVariantMap> RecoveryService::applyStructureSql(QString taskId, QString mode,
                                                            QString databaseName, QString sqlText) {
    const std::optional<qint64> id = parseTaskId(taskId);
    if (!id) throw StateError(QStringLiteral("Invalid task id."));
    const std::optional<TaskSession> session =
        sessionStore_ ? sessionStore_->find(taskId) : std::nullopt;
    if (!session) throw StateError(QStringLiteral("Task does not exist."));
    const qint64 engineId = ensureAttached(*session).value_or(*id);
    QList<TableRecord> records;
    // Database names are compared exactly, including case.
    for (const TableRecord& record : tableRecords(loadTablesJson(engineId))) {
        if (record.databaseName == databaseName) records.append(record);
    }
    if (records.isEmpty()) {
        throw StateError(
            QStringLiteral("Database \"%1\" has no recoverable tables.").arg(databaseName));
    }
    const SchemaSqlStore store = schemaSqlStore(taskId);

    QVariantMap answer{{QStringLiteral("ok"), true},
                       {QStringLiteral("mode"), mode},
                       {QStringLiteral("schema_name"), databaseName}};
    // Generic because it serves both the records and the matched tables; an element needs only
    // tableName and tableId. The two lists run in parallel: the name at index i belongs to the UI
    // id at index i.
    auto putTables = [&](const auto& tables) {
        QStringList names, uiIds;
        for (const auto& table : tables) {
            names.append(table.tableName);
            uiIds.append(makeUiTableId(table.tableId, taskId));
        }
        answer.insert(QStringLiteral("recoverable_tables"), names);
        answer.insert(QStringLiteral("recoverable_ui_table_ids"), uiIds);
    };
    auto qualifiedNames = [](const QList<CreateTableName>& names) {
        QStringList texts;
        for (const CreateTableName& name : names) texts.append(qualifiedName(name));
        return texts;
    };

    // Going back to the system structure means removing the stored file, since startRecovery
    // decides by its existence. The SQL text is not looked at in this mode.
    if (mode == u"system") {
        QCoro::Task<> removing = store.remove(databaseName);
        co_await removing;
        putTables(records);
        co_return answer;
    }
    if (mode != u"custom") {
        throw ArgumentError(QStringLiteral("mode"), QStringLiteral("must be custom or system"),
                            mode);
    }
    // Parse and match before the store is touched: a path ending in an error stores nothing.
    const DdlScript script = parseCreateTableNames(sqlText);
    // One table id with either prefix is enough to switch the whole database to this branch, even
    // when its other tables have ordinary ids.
    const bool rescueCandidates =
        std::any_of(records.begin(), records.end(), [](const TableRecord& r) {
            return r.tableId.startsWith(u"s2b:") || r.tableId.startsWith(u"s2b_pool:");
        });
    if (rescueCandidates) {
        // Names are not matched for these candidates, so nothing could tell which of several
        // statements is meant. A script with 0 or 2 statements is refused; with exactly 1, every
        // record of the database is listed as recoverable, whatever name the statement uses.
        if (script.names().size() != 1) {
            throw StateError(QStringLiteral(
                "S2b rescue candidates require exactly one CREATE TABLE statement."));
        }
        QCoro::Task<QString> saving = store.save(databaseName, sqlText);
        const QString path = co_await saving;
        putTables(records);
        answer.insert(QStringLiteral("schema_ddl_path"), path);
        co_return answer;
    }
    QList<DdlTableCandidate> candidates;
    for (const TableRecord& record : records) {
        candidates.append(DdlTableCandidate{record.tableId, record.schemaName, record.tableName});
    }
    const DdlMatchResult match = script.matchTables(candidates);
    // One match is enough to go on. Example: of three statements, one matched, one unmatched and
    // one ambiguous, the file is stored and the other two are reported in the answer; with no
    // match at all the call fails, naming the ambiguous statements first if there are any.
    if (match.matched.isEmpty()) {
        if (!match.ambiguous.isEmpty()) {
            throw StateError(QStringLiteral("Unqualified table name is ambiguous: ") +
                             qualifiedNames(match.ambiguous).join(QStringLiteral(", ")) + u'.');
        }
        throw StateError(
            QStringLiteral("No CREATE TABLE name matches database \"%1\": ").arg(databaseName) +
            qualifiedNames(script.names()).join(QStringLiteral(", ")) + u'.');
    }
    // The script is stored whole, including statements that matched nothing. The answer then lists
    // only the matched tables, whereas the system and rescue branches list all records.
    QCoro::Task<QString> saving = store.save(databaseName, sqlText);
    const QString path = co_await saving;
    putTables(match.matched);
    answer.insert(QStringLiteral("unmatched_tables"), qualifiedNames(match.unmatched));
    answer.insert(QStringLiteral("ambiguous_tables"), qualifiedNames(match.ambiguous));
    answer.insert(QStringLiteral("schema_ddl_path"), path);
    co_return answer;
}

}  // namespace varnholt::ui
