/*
 * Finds the table names that CREATE TABLE statements declare in an SQL text and sorts them against
 * a list of candidate tables. The lexer walks the text once and yields spans, which are positions
 * without strings. The token window buffers the few spans that parsing looks ahead at, and a
 * string is made only for a name that is kept. The lexer refers to the SQL text and the window to
 * the lexer, so each must outlive its user. Matching comes later and needs only the names
 * collected by a successful parse.
 */
#include "ui/service/ddl_names.h"

#include <QSet>

#include <deque>

namespace varnholt::ui {

namespace {

// Code units 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Unicode
// spaces such as U+00A0 are not skipped; they count as word characters through isNonAscii.
bool isSpace(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }
bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Includes both halves of a surrogate pair, so a letter outside the basic plane stays inside one
// word.
bool isNonAscii(char16_t c) { return c >= 0x80; }
bool startsWord(char16_t c) { return isAsciiLetter(c) || c == u'_' || isNonAscii(c); }
// A dollar sign may continue a word but not start one: a$$b is a single word and opens no
// dollar-quoted body.
bool continuesWord(char16_t c) { return startsWord(c) || isDigit(c) || c == u'$'; }
// Unlike a word, a tag cannot contain a dollar sign, because that sign ends it.
bool continuesTag(char16_t c) { return startsWord(c) || isDigit(c); }

// A-Z only: the server never lower-cases other letters of a bare identifier.
QString foldWord(QStringView word) {
    // Folding maps one unit to one unit, so the length is known beforehand and the loop fills
    // every place of the uninitialized string.
    QString folded(word.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < word.size(); ++i) {
        const char16_t c = word[i].unicode();
        folded[i] = QChar(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
    }
    return folded;
}

// A token before its text is made: where it lies in the SQL text. For a quoted identifier the
// span is the inside of the quotes (doubled quotes still doubled).
struct Span {
    // For "Ab" in double quotes at position 10, offset is 10, begin 11 and end 13. Errors point at
    // offset; the text comes from begin to end.
    DdlTokenKind kind = DdlTokenKind::barrier;
    qsizetype offset = 0;
    qsizetype begin = 0;
    qsizetype end = 0;
    bool isQuoted = false;
};

class Lexer {
  public:
    explicit Lexer(const QString& sql) : sql_(sql), n_(sql.size()) {}

    // The next token, or false at the end of the text.
    bool next(Span& token) {
        while (pos_ < n_) {
            const char16_t c = at(pos_);
            if (isSpace(c)) {
                ++pos_;
            } else if (c == u'-' && at(pos_ + 1) == u'-') {
                skipLineComment();
            } else if (c == u'/' && at(pos_ + 1) == u'*') {
                skipBlockComment();
            } else if (c == u'\'') {
                token = quotedString(pos_, false);
                return true;
            } else if (c == u'"') {
                token = quotedIdentifier();
                return true;
            } else if (c == u'$') {
                token = dollar();
                return true;
            } else if (startsWord(c)) {
                // The look back matters after a digit, which is a barrier of its own: in 1E'a' the
                // E is then read as a word and the quote opens a plain string, where a backslash
                // escapes nothing.
                if ((c == u'E' || c == u'e') && at(pos_ + 1) == u'\'' &&
                    (pos_ == 0 || !continuesWord(at(pos_ - 1)))) {
                    // Moves on to the quote, where quotedString expects to begin, while start
                    // keeps the position of the E for the token and its errors.
                    const qsizetype start = pos_++;
                    token = quotedString(start, true);
                } else {
                    token = word();
                }
                return true;
            } else {
                // Any other character, digits included, is a barrier one unit long. In CREATE
                // TABLE 1abc the name position therefore holds a barrier, and parsing reports a
                // missing name.
                token = Span{c == u'.' ? DdlTokenKind::dot : DdlTokenKind::barrier, pos_, pos_,
                             pos_ + 1, false};
                ++pos_;
                return true;
            }
        }
        return false;
    }

    // The token's text: folded bare word, unescaped quoted identifier, "." or empty.
    QString text(const Span& token) const {
        if (token.kind == DdlTokenKind::dot) return QStringLiteral(".");
        if (token.kind == DdlTokenKind::barrier) return {};
        const QStringView raw = QStringView(sql_).mid(token.begin, token.end - token.begin);
        if (!token.isQuoted) return foldWord(raw);
        QString text = raw.toString();
        // The inside a""b becomes a"b. Letter case is kept, since this path skips folding.
        text.replace(QStringLiteral("\"\""), QStringLiteral("\""));
        return text;
    }

    // Whether the token is the bare keyword (lower-case ASCII): folding touches A-Z only, so
    // a word equals a keyword exactly when its letters match ignoring ASCII case.
    bool isKeyword(const Span& token, QLatin1StringView keyword) const {
        // A quoted "table" is a name, never a keyword. The comparison works on the text in place,
        // so testing for keywords builds no strings.
        if (token.kind != DdlTokenKind::identifier || token.isQuoted) return false;
        if (token.end - token.begin != keyword.size()) return false;
        for (qsizetype i = 0; i < keyword.size(); ++i) {
            char16_t c = at(token.begin + i);
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
            if (c != char16_t(keyword[i].unicode())) return false;
        }
        return true;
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
            // Either line end closes the comment; after CR LF the remaining LF is skipped as a
            // space. Reaching the end of the text is no error here, unlike in a block comment.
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
    Span quotedString(qsizetype start, bool backslashEscapes) {
        ++pos_;
        while (pos_ < n_) {
            const char16_t c = at(pos_);
            // The backslash takes the next unit along, so E'a\'b' is one string. As the last unit
            // of the text it has nothing to take, and the string ends as unterminated.
            if (backslashEscapes && c == u'\\' && pos_ + 1 < n_) {
                pos_ += 2;
            } else if (c == u'\'') {
                // A doubled quote stands for one quote inside the string, so 'it''s' does not end
                // in the middle.
                if (pos_ + 1 < n_ && at(pos_ + 1) == u'\'') {
                    pos_ += 2;
                } else {
                    ++pos_;
                    // The contents are dropped and an empty barrier remains, so CREATE TABLE
                    // inside a string can never yield a name, nor can the words on either side of
                    // it join up.
                    return Span{DdlTokenKind::barrier, start, start, start, false};
                }
            } else {
                ++pos_;
            }
        }
        fail("Unterminated quoted string.", start);
    }

    Span quotedIdentifier() {
        const qsizetype start = pos_++;
        while (pos_ < n_) {
            if (at(pos_) == u'"') {
                if (pos_ + 1 < n_ && at(pos_ + 1) == u'"') {
                    pos_ += 2;
                } else {
                    ++pos_;
                    // One unit is taken off at each end to leave out the quotes.
                    return Span{DdlTokenKind::identifier, start, start + 1, pos_ - 1, true};
                }
            } else {
                ++pos_;
            }
        }
        fail("Unterminated quoted identifier.", start);
    }

    Span dollar() {
        const qsizetype start = pos_;
        // For $fn$ at position 0, end stops at the second dollar sign, 3, and becomes 4. A tag
        // that starts with a digit, as in $1$, or that lacks its closing sign gives -1.
        qsizetype end = pos_ + 1;  // one past the delimiter's closing '$'
        if (at(end) == u'$') {
            ++end;
        } else if (end < n_ && startsWord(at(end))) {
            ++end;
            while (end < n_ && continuesTag(at(end))) ++end;
            end = at(end) == u'$' ? end + 1 : -1;
        } else {
            end = -1;
        }
        if (end < 0) {  // no delimiter: the '$' alone
            // Only the sign itself is consumed; what follows is read as usual, so $1 becomes two
            // barriers.
            ++pos_;
            return Span{DdlTokenKind::barrier, start, start, start, false};
        }
        const QStringView delimiter = QStringView(sql_).mid(start, end - start);
        // The body ends at the first exact repeat of the opening delimiter, letter case included.
        // Quotes, comments and other delimiters inside mean nothing, so a body opened by $fn$ may
        // contain $$.
        const qsizetype close = QStringView(sql_).indexOf(delimiter, end);
        if (close < 0) fail("Unterminated dollar-quoted string.", start);
        pos_ = close + delimiter.size();
        return Span{DdlTokenKind::barrier, start, start, start, false};
    }

    Span word() {
        // The first unit was tested by next(), so only the following ones need a check here.
        const qsizetype start = pos_++;
        while (pos_ < n_ && continuesWord(at(pos_))) ++pos_;
        return Span{DdlTokenKind::identifier, start, start, pos_, false};
    }

    // A reference, not a copy: the string must stay alive and unchanged as long as the lexer is
    // used.
    const QString& sql_;
    const qsizetype n_;
    qsizetype pos_ = 0;
};

// The tokens with a lookahead of a few: memory stays that of a handful of tokens whatever the
// length of the text.
class TokenWindow {
  public:
    explicit TokenWindow(Lexer& lexer) : lexer_(lexer) {}
    // The token k places ahead (0: the current one), or null past the end.
    const Span* peek(qsizetype k) {
        // Reads no further than the place asked for, so a lexer error surfaces only once the
        // lookahead reaches the broken construct.
        while (qsizetype(window_.size()) <= k && !ended_) {
            Span token;
            if (lexer_.next(token)) {
                window_.push_back(token);
            } else {
                ended_ = true;
            }
        }
        // Adding at the back of a deque leaves references to its elements valid, so a returned
        // pointer survives deeper lookahead. It ends when advance drops its token; a vector would
        // not keep this promise.
        return k < qsizetype(window_.size()) ? &window_[size_t(k)] : nullptr;
    }
    void advance(qsizetype k) {
        // peek(0) refills an emptied window, so k may exceed what is buffered; at the end of the
        // text the loop just stops.
        for (; k > 0 && peek(0); --k) window_.pop_front();
    }

  private:
    Lexer& lexer_;
    std::deque<Span> window_;
    bool ended_ = false;
};

bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return true;
            // Skips the low half just accepted, which the next round would otherwise report as
            // standing alone.
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Makes the text of every token and keeps them all, so memory grows with the input, unlike in
// parse. A text of spaces and comments gives an empty list.
QList<DdlToken> tokenizeDdl(const QString& sql) {
    Lexer lexer(sql);
    QList<DdlToken> tokens;
    Span span;
    while (lexer.next(span)) {
        tokens.append(DdlToken{span.kind, lexer.text(span), span.offset, span.isQuoted});
    }
    return tokens;
}

QString qualifiedName(const CreateTableName& name) {
    // Parts are joined without quoting, so a dot inside a name looks like the separator and the
    // result cannot be split back reliably.
    return name.schemaName ? *name.schemaName + u'.' + name.tableName : name.tableName;
}

DdlScript DdlScript::parse(const QString& sql) {
    if (sql.trimmed().isEmpty()) throw SqlFormatError(QStringLiteral("The SQL text is empty."));
    if (hasLoneSurrogate(sql)) {
        throw SqlFormatError(QStringLiteral("The SQL text is not valid UTF-8."));
    }
    Lexer lexer(sql);
    TokenWindow tokens(lexer);
    auto failAt = [&](const char* message, qsizetype k) {
        const Span* token = tokens.peek(k);
        // A token missing at the end of the text has no position, so the text's length stands in:
        // CREATE TABLE alone reports 12.
        throw SqlFormatError(QString::fromLatin1(message), sql, token ? token->offset : sql.size());
    };
    auto keywordAt = [&](qsizetype k, const char* keyword) {
        const Span* token = tokens.peek(k);
        return token && lexer.isKeyword(*token, QLatin1StringView(keyword));
    };
    auto identifierAt = [&](qsizetype k) {
        const Span* token = tokens.peek(k);
        return token && token->kind == DdlTokenKind::identifier;
    };
    // CREATE [ { TEMP | TEMPORARY | UNLOGGED } ] TABLE: the engine's reader takes the same
    // forms. GLOBAL and LOCAL (obsolete spellings of TEMP) are passed over by both.
    auto tableKeywordAfterCreate = [&]() -> std::optional<qsizetype> {
        if (!keywordAt(0, "create")) return std::nullopt;
        if (keywordAt(1, "table")) return 1;
        if ((keywordAt(1, "temp") || keywordAt(1, "temporary") || keywordAt(1, "unlogged")) &&
            keywordAt(2, "table")) {
            return 2;
        }
        return std::nullopt;
    };
    DdlScript script;
    while (tokens.peek(0)) {
        // The position of TABLE counted from CREATE: 1, or 2 with a modifier between them. Without
        // a match the window moves by a single token, so each token gets its turn as a possible
        // CREATE.
        const std::optional<qsizetype> table = tableKeywordAfterCreate();
        if (!table) {
            tokens.advance(1);
            continue;
        }
        qsizetype at = *table + 1;
        // A bare IF here is always taken as the clause and must be complete; a table named if has
        // to be quoted.
        if (keywordAt(at, "if")) {
            if (!keywordAt(at + 1, "not") || !keywordAt(at + 2, "exists")) {
                failAt("Invalid IF NOT EXISTS clause after CREATE TABLE.", at);
            }
            at += 3;
        }
        if (!identifierAt(at)) failAt("Missing table name after CREATE TABLE.", at);
        CreateTableName name;
        const Span* next = tokens.peek(at + 1);
        if (next && next->kind == DdlTokenKind::dot) {
            if (!identifierAt(at + 2)) failAt("Missing table name after schema qualifier.", at + 1);
            name.schemaName = lexer.text(*tokens.peek(at));
            name.tableName = lexer.text(*tokens.peek(at + 2));
            at += 2;
        } else {
            name.tableName = lexer.text(*tokens.peek(at));
        }
        script.names_.append(std::move(name));
        // In CREATE TEMP TABLE IF NOT EXISTS s.t, at goes from 3 to 6 to 8, and 9 tokens are
        // dropped. This must follow the making of the names, which read spans still in the window.
        tokens.advance(at + 1);  // on with the token after the last identifier used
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
            // The comparison is exact, because bare words were folded during parsing: Users
            // written without quotes finds a candidate named users, not one named Users.
            if (candidate.tableName == name.tableName &&
                (!name.schemaName || candidate.schemaName == *name.schemaName)) {
                hits.append(&candidate);
            }
        }
        if (hits.isEmpty()) {
            // A name without a schema must hit exactly one candidate; orders present in two
            // schemas is ambiguous, and none of them is taken. A name with a schema takes all its
            // hits.
            result.unmatched.append(name);
        } else if (name.schemaName || hits.size() == 1) {
            for (const DdlTableCandidate* hit : hits) {
                // The script may name one table twice, for example as orders and public.orders.
                // The second name adds nothing, yet it is not listed as unmatched either.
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
