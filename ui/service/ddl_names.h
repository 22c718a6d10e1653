// The table names of a user's CREATE TABLE file, and their match against a task's recoverable
// tables. The reader knows only as much SQL as it takes not to be fooled: comments (nested
// block comments included), single-quoted strings, E'' strings (the one place a backslash
// escapes, as with standard_conforming_strings on), double-quoted identifiers and dollar-quoted
// bodies. Everything after a table name is left to the engine.
//
// Bare words fold A-Z to a-z only, as the server folds identifiers in a UTF8 database; a
// double-quoted identifier keeps its text. Offsets are QString indices (UTF-16 units). The
// work is one pass over the text with a counter for comment depth (no recursion), so memory
// is bounded by the tokens, never by nesting. Pure functions, safe on any thread.
#pragma once

#include "ui/bridge/errors.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace varnholt::ui {

// A format error of the reader: its message, the whole SQL text and the position where the
// construct at fault began (nothing for the checks of the whole text).
class SqlFormatError : public FormatError {
  public:
    SqlFormatError(QString message, std::optional<QString> source = std::nullopt,
                   std::optional<qsizetype> offset = std::nullopt)
        : FormatError(std::move(message)), source_(std::move(source)), offset_(offset) {}
    const std::optional<QString>& source() const { return source_; }
    const std::optional<qsizetype>& offset() const { return offset_; }

  private:
    std::optional<QString> source_;
    std::optional<qsizetype> offset_;
};

enum class DdlTokenKind { identifier, dot, barrier };

struct DdlToken {
    DdlTokenKind kind = DdlTokenKind::barrier;
    QString text;  // folded bare word, quoted identifier as written, "." or empty
    qsizetype offset = 0;
    bool isQuoted = false;
    friend bool operator==(const DdlToken&, const DdlToken&) = default;
};

// Tokens of the text, in order; SqlFormatError for an unterminated comment, string, quoted
// identifier or dollar body (offset: where it began).
QList<DdlToken> tokenizeDdl(const QString& sql);

struct CreateTableName {
    std::optional<QString> schemaName;
    QString tableName;
    friend bool operator==(const CreateTableName&, const CreateTableName&) = default;
};

// "schema.table", or the table alone without a schema.
QString qualifiedName(const CreateTableName& name);

struct DdlTableCandidate {
    QString tableId;
    QString schemaName;
    QString tableName;
};

struct DdlMatchResult {
    QList<DdlTableCandidate> matched;  // each table once, first match kept
    QList<CreateTableName> unmatched;
    QList<CreateTableName> ambiguous;
};

class DdlScript {
  public:
    // The names after CREATE [TEMP | TEMPORARY | UNLOGGED] TABLE [IF NOT EXISTS] (keywords
    // unquoted, any case), in text order (duplicates kept); never empty. SqlFormatError for an
    // empty text, a lone surrogate, the reader's errors and a malformed name.
    static DdlScript parse(const QString& sql);

    const QList<CreateTableName>& names() const { return names_; }
    DdlMatchResult matchTables(const QList<DdlTableCandidate>& candidates) const;

  private:
    QList<CreateTableName> names_;
};

inline DdlScript parseCreateTableNames(const QString& sql) { return DdlScript::parse(sql); }

}  // namespace varnholt::ui
