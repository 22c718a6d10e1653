// The JSON text helpers: the escaping table byte by byte, and the member lookup of stored
// reports with its escapes, nesting and refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace zediz::internal {
namespace {

// Both tables run row by row through the helpers, and the closing test feeds the output of one
// helper into the other. Each escaping row goes through escape_json_string and
// escape_export_json_string alike, so the two must agree on it byte for byte. Lookup rows expect
// an empty string both for a failed search and for a value that is really empty, so a caller can't
// tell these apart.
struct EscapeCase {
    std::string input;
    std::string expected;
};

TEST(JsonText, EscapesExactlyTheControlBytesQuoteAndBackslash) {
    // The NUL row passes a length because a plain literal would end at the NUL and become a second
    // empty case.
    const std::vector<EscapeCase> cases = {
        {"", ""},
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},
        {"\x0b", "\\u000b"},
        {" \x7f", " \x7f"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // UTF-8 copied
        {"\xff\xfe", "\xff\xfe"},          // not UTF-8: copied too
        {"/", "/"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escape_json_string(c.input), c.expected);
        EXPECT_EQ(escape_export_json_string(c.input), c.expected);
    }
}

struct FieldCase {
    const char* name;
    std::string json;
    std::string key;
    std::string expected;
};

TEST(JsonText, FindsTheFirstStringMemberAnywhere) {
    const std::vector<FieldCase> cases = {
        {"plain", R"({"generation":"g1","x":"y"})", "generation", "g1"},
        {"escaped quote", R"({"generation":"a\"b"})", "generation", "a\"b"},
        {"backslash n is the letter n", R"({"k":"a\nb"})", "k", "anb"},
        {"unicode escape stays", R"({"k":"\u0041"})", "k", "u0041"},
        {"nested, first wins", R"({"o":{"k":"inner"},"k":"outer"})", "k", "inner"},
        {"blank after the colon", R"({"generation": "g1"})", "generation", ""},
        {"not a string", R"({"k":12})", "k", ""},
        {"missing", R"({"a":"b"})", "k", ""},
        {"unterminated", R"({"k":"abc)", "k", ""},
        {"final backslash", "{\"k\":\"abc\\", "k", ""},
        {"empty value", R"({"k":""})", "k", ""},
        {"shorter than the pattern", R"("k")", "k", ""},
        {"key as a value does not match", R"({"x":"k","k":"v"})", "k", "v"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_json_string_field(c.json, c.key), c.expected);
    }
}

TEST(JsonText, EscapedTextReadsBackThroughTheLookup) {
    // Only a quote and a backslash are used here; a line feed would be escaped to \n and read back
    // as the letter n.
    const std::string value = "q\"uo\\te";
    const std::string json = "{\"k\":\"" + escape_json_string(value) + "\"}";
    EXPECT_EQ(extract_json_string_field(json, "k"), value);
}

}  // namespace
}  // namespace zediz::internal
