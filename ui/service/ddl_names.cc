#include "ui/service/ddl_names.h"

#include <QSet>

namespace varnholt::ui {

namespace {

bool isSpace(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }
bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isNonAscii(char16_t c) { return c >= 0x80; }
bool startsWord(char16_t c) { return isAsciiLetter(c) || c == u'_' || isNonAscii(c); }
bool continuesWord(char16_t c) { return startsWord(c) || isDigit(c) || c == u'$'; }
bool continuesTag(char16_t c) { return startsWord(c) || isDigit(c); }

// A-Z only: the server never lower-cases other letters of a bare identifier.
QString foldWord(QStringView word) {
    QString folded(word.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < word.size(); ++i) {
        const char16_t c = word[i].unicode();
        folded[i] = QChar(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
    }
    return folded;
}

class Lexer {
  public:
    explicit Lexer(const QString& sql) : sql_(sql), n_(sql.size()) {}

    QList<DdlToken> run() {
        QList<DdlToken> tokens;
        while (pos_ < n_) {
            const char16_t c = at(pos_);
            if (isSpace(c)) {
                ++pos_;
            } else if (c == u'-' && at(pos_ + 1) == u'-') {
                skipLineComment();
            } else if (c == u'/' && at(pos_ + 1) == u'*') {
                skipBlockComment();
            } else if (c == u'\'') {
                tokens.append(quotedString(pos_, false));
            } else if (c == u'"') {
                tokens.append(quotedIdentifier());
            } else if (c == u'$') {
                tokens.append(dollar());
            } else if (startsWord(c)) {
                if ((c == u'E' || c == u'e') && at(pos_ + 1) == u'\'' &&
                    (pos_ == 0 || !continuesWord(at(pos_ - 1)))) {
                    const qsizetype start = pos_++;
                    tokens.append(quotedString(start, true));
                } else {
                    tokens.append(word());
                }
            } else {
                DdlToken token;
                token.offset = pos_;
                if (c == u'.') {
                    token.kind = DdlTokenKind::dot;
                    token.text = QStringLiteral(".");
                }
                tokens.append(token);
                ++pos_;
            }
        }
        return tokens;
    }

  private:
    // 0 past the end: no rule looks for NUL.
    char16_t at(qsizetype i) const { return i < n_ ? sql_[i].unicode() : char16_t(0); }

    [[noreturn]] void fail(const char* message, qsizetype offset) const {
        throw SqlFormatError(QString::fromLatin1(message), sql_, offset);
    }

    void skipLineComment() {
        pos_ += 2;
        while (pos_ < n_) {
            const char16_t c = at(pos_++);
            if (c == u'\n' || c == u'\r') return;
        }
    }

    void skipBlockComment() {
        const qsizetype start = pos_;
        pos_ += 2;
        qsizetype depth = 1;
        while (pos_ < n_) {
            if (at(pos_) == u'/' && at(pos_ + 1) == u'*') {
                ++depth;
                pos_ += 2;
            } else if (at(pos_) == u'*' && at(pos_ + 1) == u'/') {
                pos_ += 2;
                if (--depth == 0) return;
            } else {
                ++pos_;
            }
        }
        fail("Unterminated block comment.", start);
    }

    // pos_ stands on the opening quote; start is where the token began (the E of E'').
    DdlToken quotedString(qsizetype start, bool backslashEscapes) {
        ++pos_;
        while (pos_ < n_) {
            const char16_t c = at(pos_);
            if (backslashEscapes && c == u'\\' && pos_ + 1 < n_) {
                pos_ += 2;
            } else if (c == u'\'') {
                if (at(pos_ + 1) == u'\'' && pos_ + 1 < n_) {
                    pos_ += 2;
                } else {
                    ++pos_;
                    return DdlToken{DdlTokenKind::barrier, QString(), start, false};
                }
            } else {
                ++pos_;
            }
        }
        fail("Unterminated quoted string.", start);
    }

    DdlToken quotedIdentifier() {
        const qsizetype start = pos_++;
        QString text;
        while (pos_ < n_) {
            const char16_t c = at(pos_);
            if (c == u'"') {
                if (pos_ + 1 < n_ && at(pos_ + 1) == u'"') {
                    text.append(QChar(u'"'));
                    pos_ += 2;
                } else {
                    ++pos_;
                    return DdlToken{DdlTokenKind::identifier, text, start, true};
                }
            } else {
                text.append(QChar(c));
                ++pos_;
            }
        }
        fail("Unterminated quoted identifier.", start);
    }

    DdlToken dollar() {
        const qsizetype start = pos_;
        qsizetype end = pos_ + 1;  // one past the delimiter's closing '$'
        if (at(end) == u'$') {
            ++end;
        } else if (end < n_ && startsWord(at(end))) {
            ++end;
            while (end < n_ && continuesTag(at(end))) ++end;
            if (at(end) != u'$')
                end = -1;
            else
                ++end;
        } else {
            end = -1;
        }
        if (end < 0) {  // no delimiter: the '$' alone
            ++pos_;
            return DdlToken{DdlTokenKind::barrier, QString(), start, false};
        }
        const QStringView delimiter = QStringView(sql_).mid(start, end - start);
        const qsizetype close = sql_.indexOf(delimiter, end);
        if (close < 0) fail("Unterminated dollar-quoted string.", start);
        pos_ = close + delimiter.size();
        return DdlToken{DdlTokenKind::barrier, QString(), start, false};
    }

    DdlToken word() {
        const qsizetype start = pos_++;
        while (pos_ < n_ && continuesWord(at(pos_))) ++pos_;
        return DdlToken{DdlTokenKind::identifier,
                        foldWord(QStringView(sql_).mid(start, pos_ - start)), start, false};
    }

    const QString& sql_;
    const qsizetype n_;
    qsizetype pos_ = 0;
};

bool isKeyword(const QList<DdlToken>& tokens, qsizetype i, QStringView word) {
    return i < tokens.size() && tokens[i].kind == DdlTokenKind::identifier && !tokens[i].isQuoted &&
           tokens[i].text == word;
}

bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

}  // namespace

QList<DdlToken> tokenizeDdl(const QString& sql) { return Lexer(sql).run(); }

QString qualifiedName(const CreateTableName& name) {
    return name.schemaName ? *name.schemaName + u'.' + name.tableName : name.tableName;
}

DdlScript DdlScript::parse(const QString& sql) {
    if (sql.trimmed().isEmpty()) throw SqlFormatError(QStringLiteral("The SQL text is empty."));
    if (hasLoneSurrogate(sql)) {
        throw SqlFormatError(QStringLiteral("The SQL text is not valid UTF-8."));
    }
    const QList<DdlToken> tokens = tokenizeDdl(sql);
    auto failAt = [&](const char* message, qsizetype i) {
        throw SqlFormatError(QString::fromLatin1(message), sql,
                             i < tokens.size() ? tokens[i].offset : sql.size());
    };
    DdlScript script;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (!isKeyword(tokens, i, u"create") || !isKeyword(tokens, i + 1, u"table")) continue;
        qsizetype at = i + 2;
        if (isKeyword(tokens, at, u"if")) {
            if (!isKeyword(tokens, at + 1, u"not") || !isKeyword(tokens, at + 2, u"exists")) {
                failAt("Invalid IF NOT EXISTS clause after CREATE TABLE.", at);
            }
            at += 3;
        }
        if (at >= tokens.size() || tokens[at].kind != DdlTokenKind::identifier) {
            failAt("Missing table name after CREATE TABLE.", at);
        }
        CreateTableName name;
        if (at + 1 < tokens.size() && tokens[at + 1].kind == DdlTokenKind::dot) {
            if (at + 2 >= tokens.size() || tokens[at + 2].kind != DdlTokenKind::identifier) {
                failAt("Missing table name after schema qualifier.", at + 1);
            }
            name.schemaName = tokens[at].text;
            name.tableName = tokens[at + 2].text;
            at += 2;
        } else {
            name.tableName = tokens[at].text;
        }
        script.names_.append(std::move(name));
        i = at;  // the loop steps to the token after the last identifier used
    }
    if (script.names_.isEmpty()) {
        throw SqlFormatError(
            QStringLiteral("The SQL text does not contain a CREATE TABLE statement."));
    }
    return script;
}

DdlMatchResult DdlScript::matchTables(const QList<DdlTableCandidate>& candidates) const {
    DdlMatchResult result;
    QSet<QString> matchedIds;
    for (const CreateTableName& name : names_) {
        QList<const DdlTableCandidate*> hits;
        for (const DdlTableCandidate& candidate : candidates) {
            if (candidate.tableName == name.tableName &&
                (!name.schemaName || candidate.schemaName == *name.schemaName)) {
                hits.append(&candidate);
            }
        }
        if (hits.isEmpty()) {
            result.unmatched.append(name);
        } else if (name.schemaName || hits.size() == 1) {
            for (const DdlTableCandidate* hit : hits) {
                if (!matchedIds.contains(hit->tableId)) {
                    matchedIds.insert(hit->tableId);
                    result.matched.append(*hit);
                }
            }
        } else {
            result.ambiguous.append(name);
        }
    }
    return result;
}

}  // namespace varnholt::ui
