// Exact member matching in report texts: a member counts only whole, from the delimiter
// before its key to the delimiter after its value.
#include "workstore/json_member.h"

#include <gtest/gtest.h>

namespace zediz::internal {
namespace {

struct MemberCase {
    const char* text;
    const char* key;
    const char* value;
    bool matches;
};

const MemberCase kMemberCases[] = {
    {"{\"schema_version\":2}", "schema_version", "2", true},
    {"{\"a\":1,\"schema_version\":2,\"b\":3}", "schema_version", "2", true},
    {"{ \"schema_version\":2 }", "schema_version", "2", true},
    {"{\"z\":{\"schema_version\":2},\"y\":1}", "schema_version", "2", true},
    {"{\"mode\":\"rescue_first\"}", "mode", "\"rescue_first\"", true},
    // Longer values that begin with the wanted one.
    {"{\"schema_version\":20}", "schema_version", "2", false},
    {"{\"schema_version\":2.0}", "schema_version", "2", false},
    {"{\"flag\":falsehood}", "flag", "false", false},
    {"{\"mode\":\"rescue_first\"x}", "mode", "\"rescue_first\"", false},
    // Keys that end like the wanted one, and a key quoted inside a string value.
    {"{\"x_schema_version\":2}", "schema_version", "2", false},
    {"{\"note\":\"a \\\"schema_version\\\":2\"}", "schema_version", "2", false},
    // Blanks inside the member are another text; a member cut short by the end of the text.
    {"{\"schema_version\": 2}", "schema_version", "2", false},
    {"{\"schema_version\":2", "schema_version", "2", false},
    {"\"schema_version\":2}", "schema_version", "2", false},
    // Two members of one key with different values.
    {"{\"schema_version\":3,\"schema_version\":2}", "schema_version", "2", false},
    {"{\"schema_version\":2,\"schema_version\":2}", "schema_version", "2", true},
    {"{}", "schema_version", "2", false},
    {"{\"\":2}", "", "2", false},
    {"{\"a\":}", "a", "", false},
};

class JsonMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(JsonMember, MatchesOnlyWholeMembers) {
    const MemberCase& c = GetParam();
    EXPECT_EQ(json_member_is(c.text, c.key, c.value), c.matches) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonMember, ::testing::ValuesIn(kMemberCases));

}  // namespace
}  // namespace zediz::internal
