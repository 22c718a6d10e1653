// One page of preview rows of a table: the first 100 rows the engine gives, as column names
// and rows keyed by column name. The pane filters and sorts these rows itself; no further page
// is ever fetched.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

namespace varnholt::ui {

struct PreviewColumn {
    QString name;
    friend bool operator==(const PreviewColumn&, const PreviewColumn&) = default;
};

struct PreviewPage {
    QString tableName;  // the caller's name, for display only
    QList<PreviewColumn> columns;
    // Column name -> value; a column without a value in the row is absent from its map.
    QList<QJsonObject> rows;

    static PreviewPage empty(const QString& tableName) { return PreviewPage{tableName, {}, {}}; }
};

// Reads the engine's preview document. "columns" and "rows" absent count as empty lists;
// TypeError when "columns" or "rows" is not a list or "total" is not a number. A column is the
// text form of its element; a row that is not a list is skipped; row j pairs column j with
// value j while both exist (a later column of the same name wins).
PreviewPage parsePreviewPage(const QString& tableName, const QJsonObject& document);

// Decodes the engine's text: FormatError for text that is not JSON, TypeError for a value
// that is not an object, then parsePreviewPage.
PreviewPage parsePreviewText(const QString& tableName, const QString& text);

}  // namespace varnholt::ui
