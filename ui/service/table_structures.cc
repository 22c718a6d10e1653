// The structure text of one recovered table, read from the engine's tables document.
#include "ui/bridge/errors.h"
#include "ui/bridge/task_session_store.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace varnholt::ui {
namespace {

// A list under `key` of an object (absent: empty); anything else is a wrong shape.
QJsonArray listOf(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    // A JSON null is not undefined, so "schemas": null goes on to the list test and throws, while
    // a missing key gives an empty list.
    if (value.isUndefined()) return {};
    if (!value.isArray())
        throw TypeError(QStringLiteral("tables document: \"%1\" is not a list").arg(key));
    return value.toArray();
}

QJsonObject objectOf(const QJsonValue& value) {
    if (!value.isObject())
        throw TypeError(QStringLiteral("tables document: an element is not an object"));
    return value.toObject();
}

}  // namespace

QCoro::Task<std::optional<QString>> RecoveryService::getTableStructures(QString uiTableId) {
    const auto parsed = parseUiTableId(uiTableId);
    if (!parsed) co_return std::nullopt;
    bool decimal = false;
    // parseUiTableId leaves the task part unchecked, so the conversion here does the checking:
    // "zediz::12::345" asks the engine for task 12, and "zediz::abc::345" ends with nothing.
    const qint64 engineId = parsed->first.toLongLong(&decimal);
    if (!decimal || !sessionStore_) co_return std::nullopt;
    const std::optional<TaskSession> session = sessionStore_->find(parsed->first);
    if (!session) co_return std::nullopt;
    // A task this process created is held already; attaching is for one reopened later.
    ensureAttached(*session);
    const std::optional<QString> text = bridge_.getTablesJson(engineId);
    if (!text) co_return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    // Text that does not parse, or that has a list at its root, raises an error, so a caller can
    // tell it from the empty result for an unknown table.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw FormatError(QStringLiteral("tables document is not a JSON object"));
    }
    for (const QJsonValue& database : listOf(document.object(), QStringLiteral("databases"))) {
        for (const QJsonValue& schema : listOf(objectOf(database), QStringLiteral("schemas"))) {
            for (const QJsonValue& tableValue :
                 listOf(objectOf(schema), QStringLiteral("tables"))) {
                const QJsonObject table = objectOf(tableValue);
                // toString gives an empty string for a missing or non-text id, and parsed->second
                // is never empty, so such a table is passed over instead of raising.
                if (table.value(QStringLiteral("table_id")).toString() != parsed->second) continue;
                const QJsonValue ddl = table.value(QStringLiteral("ddl"));
                // The first matching table settles the answer: an absent ddl gives nothing without
                // looking further, but a null one fails the text test below.
                if (ddl.isUndefined()) co_return std::nullopt;
                if (!ddl.isString())
                    throw TypeError(QStringLiteral("tables document: \"ddl\" is not text"));
                co_return ddl.toString();
            }
        }
    }
    co_return std::nullopt;
}

}  // namespace varnholt::ui
