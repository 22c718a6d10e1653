/*
 * Finds the extent of each comment, string literal, quoted identifier and dollar-quoted string in
 * DDL text, so that a scan never takes a comma, parenthesis or keyword inside one for syntax.
 * step_over_construct picks the step by the byte at the position, and each step either leaves the
 * position alone or moves it forward. Space skipping and identifier reading build on the comment
 * step. No state is kept between calls: progress lives in the caller's position and messages go
 * into an optional error string.
 */
#include "recovery/user_ddl_lex.h"

namespace zediz::internal::ddl {
namespace {

void set_error(std::string* error, const char* message) {
    if (error) *error = message;
}

// A string literal escapes with a backslash only in the E'...' form, as PostgreSQL's lexer
// reads it with standard_conforming_strings on (what pg_dump writes): the E (or e) stands
// right before the apostrophe and does not continue a word.
bool literal_takes_escapes(std::string_view text, std::size_t quote) {
    if (quote == 0) return false;
    const unsigned char e = static_cast<unsigned char>(text[quote - 1]);
    if (e != 'E' && e != 'e') return false;
    if (quote == 1) return true;
    const unsigned char before = static_cast<unsigned char>(text[quote - 2]);
    // In "E'a'" the E stands alone and escapes apply; in "type'a'" the e continues a word, so a
    // backslash there is an ordinary byte. Bytes from 0x80 up count as part of a word here.
    return !(is_word_byte(before) || before >= 0x80);
}

Step step_over_literal(std::string_view text, std::size_t& pos, std::string* error) {
    const bool escapes = literal_takes_escapes(text, pos);
    std::size_t i = pos + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\' && escapes) {
            // Passing the escaped byte too keeps the apostrophe in E'a\'b' from ending the
            // literal. A backslash as the last byte takes `i` past the end, which ends the loop as
            // unterminated.
            i += 2;
        } else if (c == '\'') {
            // A doubled apostrophe stands for one inside the literal: 'it''s' is a single literal.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                i += 2;
            } else {
                pos = i + 1;
                return Step::kDone;
            }
        } else {
            ++i;
        }
    }
    set_error(error, "unterminated string literal in DDL");
    pos = text.size();
    return Step::kUnterminated;
}

Step step_over_quoted_identifier(std::string_view text, std::size_t& pos, std::string* error) {
    std::size_t i = pos + 1;
    while (i < text.size()) {
        if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                i += 2;
                continue;
            }
            pos = i + 1;
            return Step::kDone;
        }
        ++i;
    }
    set_error(error, "unterminated quoted identifier in DDL");
    pos = text.size();
    return Step::kUnterminated;
}

Step step_over_dollar(std::string_view text, std::size_t& pos, std::string* error) {
    std::size_t i = pos + 1;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(is_letter(c) || is_digit(c) || c == '_')) break;
        ++i;
    }
    // Without a second dollar sign nothing has been opened; `pos` is unchanged and the caller must
    // advance over the byte itself.
    if (i >= text.size() || text[i] != '$') return Step::kNone;  // an ordinary byte
    const std::string_view tag = text.substr(pos, i + 1 - pos);
    // The search starts behind the opening tag so that it cannot match itself. For "$fn$ a $$ b
    // $fn$" the tag is the four bytes "$fn$", and the "$$" within is passed over as content.
    const std::size_t end = text.find(tag, i + 1);
    if (end == std::string_view::npos) {
        set_error(error, "unterminated dollar-quoted string in DDL");
        pos = text.size();
        return Step::kUnterminated;
    }
    pos = end + tag.size();
    return Step::kDone;
}

}  // namespace

Step step_over_comment(std::string_view text, std::size_t& pos, std::string* error) {
    if (pos + 1 >= text.size()) return Step::kNone;
    if (text[pos] == '-' && text[pos + 1] == '-') {
        std::size_t i = pos + 2;
        while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
        // The line break is left for the caller as white space. A line comment that meets the end
        // of the text is complete, not unterminated.
        pos = i;
        return Step::kDone;
    }
    if (text[pos] == '/' && text[pos + 1] == '*') {
        std::size_t depth = 1;
        std::size_t i = pos + 2;
        while (i < text.size()) {
            if (i + 1 < text.size() && text[i] == '/' && text[i + 1] == '*') {
                ++depth;
                i += 2;
            } else if (i + 1 < text.size() && text[i] == '*' && text[i + 1] == '/') {
                i += 2;
                if (--depth == 0) {
                    pos = i;
                    return Step::kDone;
                }
            } else {
                ++i;
            }
        }
        set_error(error, "unterminated block comment in DDL");
        pos = text.size();
        return Step::kUnterminated;
    }
    return Step::kNone;
}

Step step_over_construct(std::string_view text, std::size_t& pos, std::string* error) {
    if (pos >= text.size()) return Step::kNone;
    switch (text[pos]) {
        case '-':
        case '/':
            return step_over_comment(text, pos, error);
        case '\'':
            return step_over_literal(text, pos, error);
        case '"':
            return step_over_quoted_identifier(text, pos, error);
        case '$':
            return step_over_dollar(text, pos, error);
        default:
            return Step::kNone;
    }
}

void skip_space_and_comments(std::string_view text, std::size_t& pos, std::string* error) {
    while (pos < text.size()) {
        if (is_space(static_cast<unsigned char>(text[pos]))) {
            // Every round moves `pos` forward or returns; an unterminated comment puts it at the
            // end, which stops the loop.
            ++pos;
        } else if (step_over_comment(text, pos, error) == Step::kNone) {
            return;
        }
    }
}

bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword) {
    if (pos + keyword.size() > text.size()) return false;
    // Looking back one byte keeps "create" from matching inside "recreate".
    if (pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]))) return false;
    for (std::size_t k = 0; k < keyword.size(); ++k) {
        // Only the text is folded, so a keyword passed with a capital letter would never match.
        if (lower(static_cast<unsigned char>(text[pos + k])) != keyword[k]) return false;
    }
    const std::size_t after = pos + keyword.size();
    return after >= text.size() || !is_word_byte(static_cast<unsigned char>(text[after]));
}

bool read_identifier(std::string_view text, std::size_t& pos, std::string& out,
                     std::string* error) {
    skip_space_and_comments(text, pos, error);
    out.clear();
    if (pos >= text.size()) return false;
    const unsigned char first = static_cast<unsigned char>(text[pos]);
    if (first == '"') {
        std::size_t i = pos + 1;
        while (i < text.size()) {
            if (text[i] == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    // A doubled quote yields one: "a""b" reads as a"b, with case kept.
                    out.push_back('"');
                    i += 2;
                    continue;
                }
                if (out.empty()) {
                    set_error(error, "PostgreSQL identifiers cannot be empty");
                    return false;
                }
                pos = i + 1;
                return true;
            }
            out.push_back(text[i]);
            ++i;
        }
        // Drops the partial name so that a failed read leaves `out` empty.
        out.clear();
        set_error(error, "unterminated quoted identifier in DDL");
        pos = text.size();
        return false;
    }
    // On this refusal `pos` has already moved past leading space and comments and rests on the
    // offending byte.
    if (!is_letter(first) && first != '_') return false;
    std::size_t i = pos;
    while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) {
        out.push_back(lower(static_cast<unsigned char>(text[i])));
        ++i;
    }
    pos = i;
    return true;
}

}  // namespace zediz::internal::ddl
