#pragma once
// The lexical steps shared by the scans of user DDL text: comments, string literals, quoted
// identifiers and dollar-quoted strings are stepped over as units, keywords match on word
// boundaries. Every step is a loop with counters (block comments nest by a depth count), so
// no input can exhaust the stack. Positions are byte offsets into the text.

#include <cstddef>
#include <string>
#include <string_view>

namespace zediz::internal::ddl {

inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// A byte that continues an unquoted word (and so keeps a keyword from matching).
inline bool is_word_byte(unsigned char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '$';
}
inline char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
}

// Outcome of a step over one construct.
enum class Step { kNone, kDone, kUnterminated };

// When a comment, literal, quoted identifier or dollar-quoted string starts at `pos`, moves
// `pos` past it and answers kDone; an unterminated one puts its message into `error` (when
// given), moves `pos` to the end and answers kUnterminated. Otherwise kNone, `pos` unchanged.
Step step_over_construct(std::string_view text, std::size_t& pos, std::string* error);

// Only the comments (line and block) of step_over_construct.
Step step_over_comment(std::string_view text, std::size_t& pos, std::string* error);

// Moves `pos` over white space and comments. An unterminated block comment leaves its
// message in `error` and `pos` at the end.
void skip_space_and_comments(std::string_view text, std::size_t& pos, std::string* error);

// True when the lower-case `keyword` stands at `pos` as a whole word.
bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword);

// Reads an identifier after white space and comments: an unquoted one folded to lower case,
// or a quoted one with its bytes. False when none stands there; `error` then holds the
// message of an empty or unterminated quoted identifier, or is left alone.
bool read_identifier(std::string_view text, std::size_t& pos, std::string& out, std::string* error);

}  // namespace zediz::internal::ddl
