/*
 * Builds a table's preview page from the JSON text the bridge returns. previewPage resolves the
 * table and fetches the text, parsePreviewText turns it into an object, and parsePreviewPage
 * checks the members and fills columns before rows, since each row is keyed by the column names. A
 * table that does not resolve or has no text gives an empty page, while malformed text throws.
 */
#include "ui/service/preview_pages.h"

#include "ui/bridge/errors.h"
#include "ui/bridge/task_session.h"
#include "ui/service/recovery_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace varnholt::ui {

namespace {

// These words appear only in the TypeError messages below.
QString kindOf(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
            return QStringLiteral("Null");
        case QJsonValue::Bool:
            return QStringLiteral("bool");
        case QJsonValue::Double:
            return QStringLiteral("num");
        case QJsonValue::String:
            return QStringLiteral("String");
        case QJsonValue::Array:
            return QStringLiteral("List");
        case QJsonValue::Object:
            return QStringLiteral("Map");
        default:
            return QStringLiteral("undefined");
    }
}

QJsonArray listMember(const QJsonObject& document, const QString& key) {
    const QJsonValue value = document.value(key);
    // A missing member counts as an empty list, but an explicit null is not undefined and throws.
    if (value.isUndefined()) return {};
    if (!value.isArray()) {
        throw TypeError(
            QStringLiteral("preview \"%1\" is a %2, not a List").arg(key, kindOf(value)));
    }
    return value.toArray();
}

}  // namespace

PreviewPage parsePreviewPage(const QString& tableName, const QJsonObject& document) {
    PreviewPage page = PreviewPage::empty(tableName);
    const QJsonArray columns = listMember(document, QStringLiteral("columns"));
    const QJsonArray rows = listMember(document, QStringLiteral("rows"));
    const QJsonValue total = document.value(QStringLiteral("total"));
    // The same rule as for the lists: total may be absent, but null or a string throws.
    if (!total.isUndefined() && !total.isDouble()) {
        throw TypeError(QStringLiteral("preview \"total\" is a %1, not a num").arg(kindOf(total)));
    }
    page.columns.reserve(columns.size());
    // Names go through jsonTextForm, so a heading that is not a string is converted rather than
    // rejected.
    for (const QJsonValue& column : columns) page.columns.append({jsonTextForm(column)});
    page.rows.reserve(rows.size());
    for (const QJsonValue& row : rows) {
        // A row that is not a list is dropped without an error, so the page can hold fewer rows
        // than the document.
        if (!row.isArray()) continue;
        const QJsonArray values = row.toArray();
        QJsonObject map;
        // Three columns and two values give a map with two keys; surplus values are ignored. If
        // two columns share a name, insert replaces the earlier value with the later one.
        const qsizetype width = std::min(page.columns.size(), values.size());
        for (qsizetype j = 0; j < width; ++j) map.insert(page.columns[j].name, values[j]);
        page.rows.append(map);
    }
    return page;
}

PreviewPage parsePreviewText(const QString& tableName, const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        // The offset counts bytes of the UTF-8 form parsed above, not characters of text.
        throw FormatError(error.errorString() + QStringLiteral(" at offset ") +
                          QString::number(error.offset));
    }
    if (!document.isObject()) {
        throw TypeError(
            QStringLiteral("preview document is a %1, not a Map")
                .arg(document.isArray() ? QStringLiteral("List") : QStringLiteral("scalar")));
    }
    return parsePreviewPage(tableName, document.object());
}

// Nothing is caught here, so a FormatError or TypeError from parsing reaches whoever awaits the
// task.
QCoro::Task<PreviewPage> RecoveryService::previewPage(QString uiTableId, QString tableName) {
    const std::optional<QPair<QString, qint64>> resolved = resolveNativeTable(uiTableId);
    if (!resolved) co_return PreviewPage::empty(tableName);
    const std::optional<QString> text = bridge_.previewPageJson(resolved->first, resolved->second);
    if (!text || text->isEmpty()) co_return PreviewPage::empty(tableName);
    co_return parsePreviewText(tableName, *text);
}

}  // namespace varnholt::ui
