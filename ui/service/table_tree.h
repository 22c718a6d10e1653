// The table tree the screens show (database nodes holding table nodes), the UI's table and
// database node identifiers, and the rules that decide which tables and databases are listed.
//
// UI table id: "zediz::" + task id + "::" + engine table id (engine ids never hold "::").
// Database node id: "zediz_db::" + task id + "::" + database oid (0 when unknown).
#pragma once

#include "ui/bridge/task_session.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace varnholt::ui {

struct TableNode {
    QString uiTableId;
    QString name;
    qint64 rowEstimate = 0;
    friend bool operator==(const TableNode&, const TableNode&) = default;
};

struct DatabaseNode {
    QString id;
    QString name;
    QList<TableNode> tables;
    QString status;
    std::optional<qint64> tableCount;  // nothing only for the placeholder of a running task
    friend bool operator==(const DatabaseNode&, const DatabaseNode&) = default;
};

QString makeUiTableId(const QString& engineTableId, const QString& taskId);
QString makeDatabaseNodeId(qint64 databaseOid, const QString& taskId);
// (task id, engine table id), or nothing for any other form; nothing is trimmed and the task
// id is not checked for digits.
std::optional<QPair<QString, QString>> parseUiTableId(const QString& text);

bool isListableTable(const QString& databaseName, bool descriptorComplete,
                     const QString& relationMappingSource, const QString& schemaName,
                     const QString& schemaProofKind, const QString& tableId,
                     const QString& tableName);
// The naming rules of system objects. No listing applies it: the tables document holds the
// user's tables only, and a user table named like a system object (api_keys, USERS, _staging)
// must stay recoverable.
bool isSystemTableName(const QString& name);
bool isVisibleDatabase(const DatabaseNode& node);

// The tree of a tables document for one task. Every listable table is entered in the
// session's nativeTableIds (insert or replace); a pair task ("explicit_heap_pair") gets every
// listable table in its selectedTargets. onlySelected keeps only tables in selectedTargets;
// includeTables builds table nodes (otherwise only counted). afterDatabase is called with the
// session after each database. Values of the wrong kind raise TypeError; so does a number
// that does not fit a signed 64-bit integer once truncated.
QList<DatabaseNode> buildTableTree(const QString& taskId, const QJsonObject& document,
                                   TaskSession& session, bool includeTables, bool onlySelected,
                                   const std::function<void(const TaskSession&)>& afterDatabase);

}  // namespace varnholt::ui
