#pragma once
// Exact checks of members in stored report texts. The reports are never parsed as JSON:
// a member is the key in double quotes, a colon and the value, written without blanks.

#include <string_view>

namespace zediz::internal {

// True when `text` holds the member `"key":value` with exactly `value_text` as its value
// (a string value is given with its quotes, e.g. "\"rescue_first\""), and every member of
// that key in the text has that value. A member counts only as a whole: the opening quote
// of its key follows '{' or ',' and its value is followed by ',' or '}' (blanks allowed
// around those delimiters), so "\"schema_version\":20" is not the member
// "\"schema_version\":2" and "\"x_schema_version\":2" is not one either. An empty key or
// value never matches.
bool json_member_is(std::string_view text, std::string_view key, std::string_view value_text);

}  // namespace zediz::internal
