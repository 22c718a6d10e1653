// Preview pages: the exact document for a small table, the page window clamped to the rows
// held, the cap flag, dropped columns, null and empty cells, escaping, and rows that cannot
// fill every live column giving no document at all.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recovery/preview_page.h"

namespace zediz::internal {
namespace {

// Feeds small hand-made tables to the page formatter and compares the returned JSON, mostly as a
// whole string. The expected text is put together from a fixed identity part and the rows, total
// and truncated parts of each case, so a change in member order or spacing also fails. Errors have
// no separate channel: an empty string is the formatter's only sign that a page could not be made.
ColumnDescriptor column(const std::string& name, bool dropped = false) {
    ColumnDescriptor c;
    c.name = name;
    c.type = "text";
    c.attisdropped = dropped;
    return c;
}

// The quote in the relation name makes the identity part depend on escaping too, and the dropped
// column sits between the live ones so that leaving it out must not shift b.
TableDescriptor two_columns() {
    TableDescriptor d;
    d.database_oid = 5;
    d.namespace_oid = 2200;
    d.rel_oid = 4294967295u;
    d.schema_name = "public";
    d.relation_name = "t\"1";
    d.schema_metadata_proven = true;
    d.schema_proof_kind = "k";
    d.visibility_kind = "v";
    d.recovery_state = "s";
    d.recovery_reason = "r";
    d.columns = {column("a"), column("gone", true), column("b")};
    return d;
}

RecoveredRow row(std::optional<std::string> a, std::optional<std::string> b) {
    return {{"a", std::move(a)}, {"b", std::move(b)}};
}

// Column a holds the row's own index, so the first value on a page shows which offset was really
// used.
PreviewRows numbered(int n) {
    PreviewRows rows;
    for (int i = 0; i < n; ++i) rows.push_back(row(std::to_string(i), std::nullopt));
    return rows;
}

// Ends with the comma after the columns, so that each test can append its own rows, total and
// truncated members.
constexpr const char* kIdentity =
    "{\"identity\":{\"database_oid\":5,\"namespace_oid\":2200,\"relation_oid\":4294967295,"
    "\"schema_name\":\"public\",\"relation_name\":\"t\\\"1\",\"schema_metadata_proven\":true,"
    "\"schema_proof_kind\":\"k\",\"visibility_kind\":\"v\",\"recovery_state\":\"s\","
    "\"recovery_reason\":\"r\"},\"columns\":[\"a\",\"b\"],";

TEST(PreviewPage, ExactDocumentOfThreeRows) {
    const PreviewRows rows = {row("x\ty\"z", std::nullopt), row("", "\\"), row("\xff\xfe", "\x01")};
    EXPECT_EQ(format_preview_page_json(two_columns(), rows, 0, 100),
              std::string(kIdentity) +
                  "\"rows\":[[\"x\\ty\\\"z\",null],[\"\",\"\\\\\"],[\"\xff\xfe\",\"\\u0001\"]],"
                  "\"total\":3,\"truncated\":false}");
}

TEST(PreviewPage, PageWindowTotalAndCap) {
    struct Case {
        const char* name;
        int held;
        std::uint32_t offset;
        std::uint32_t limit;
        std::string rows;  // the expected "rows" array
        bool truncated;
    };
    // Offset 2 with limit 5 on three rows gives only row 2. In the case with two values of
    // 4000000000, their sum does not fit in 32 bits and would wrap to 3705032704, so the window
    // must not rely on such a sum. The truncated flag depends on the rows held, not on the page:
    // 99 gives false, 100 gives true, even where the page reaches the last row.
    const std::vector<Case> cases = {
        {"all of three", 3, 0, 100, "[[\"0\",null],[\"1\",null],[\"2\",null]]", false},
        {"middle", 3, 1, 1, "[[\"1\",null]]", false},
        {"tail shorter than limit", 3, 2, 5, "[[\"2\",null]]", false},
        {"offset at end", 3, 3, 100, "[]", false},
        {"offset beyond", 3, 4000000000u, 4000000000u, "[]", false},
        {"limit zero", 3, 0, 0, "[]", false},
        {"no rows", 0, 0, 100, "[]", false},
        {"99 held", 99, 98, 100, "[[\"98\",null]]", false},
        {"exactly 100 held", 100, 99, 100, "[[\"99\",null]]", true},
        {"over 100 held", 101, 100, 1, "[[\"100\",null]]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_preview_page_json(two_columns(), numbered(c.held), c.offset, c.limit),
                  std::string(kIdentity) + "\"rows\":" + c.rows +
                      ",\"total\":" + std::to_string(c.held) +
                      ",\"truncated\":" + (c.truncated ? "true" : "false") + "}");
    }
}

// In the second check the cell named A leaves live column a unfilled, which gives an empty string
// and not a page with null in that place.
TEST(PreviewPage, CellsMatchByNameFirstWins) {
    // Order of cells does not matter, cells of no live column are not written, a repeated
    // name takes the first.
    const PreviewRows rows = {{{"x", "ignored"}, {"b", "B"}, {"a", "A1"}, {"a", "A2"}}};
    EXPECT_EQ(
        format_preview_page_json(two_columns(), rows, 0, 1),
        std::string(kIdentity) + "\"rows\":[[\"A1\",\"B\"]],\"total\":1,\"truncated\":false}");
    // Names are compared byte for byte.
    EXPECT_EQ(format_preview_page_json(two_columns(), {{{"A", "1"}, {"b", "2"}}}, 0, 1), "");
}

TEST(PreviewPage, RowThatCannotFillTheColumnsGivesNothing) {
    struct Case {
        const char* name;
        PreviewRows rows;
        std::uint32_t offset;
        bool empty;
    };
    // The first and last cases hold the same rows and differ only in the limit used below.
    const std::vector<Case> cases = {
        {"row without cells", {row("1", "2"), {}}, 0, true},
        {"row lacking a live column", {row("1", "2"), {{"a", "1"}}}, 0, true},
        {"dropped column's cell only", {{{"a", "1"}, {"gone", "2"}}}, 0, true},
        {"bad row outside the page", {row("1", "2"), {}}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 1 keeps the page to the good first row, so the row without cells at index 1
        // is never needed. Only rows inside the window can spoil a page.
        const std::uint32_t limit = c.empty ? 100 : 1;
        EXPECT_EQ(format_preview_page_json(two_columns(), c.rows, c.offset, limit).empty(),
                  c.empty);
    }
}

TEST(PreviewPage, TableWithoutLiveColumns) {
    TableDescriptor d = two_columns();
    d.columns = {column("gone", true)};
    // The cell of the dropped column is ignored and the row still counts, as an empty array. The
    // preview database writer differs here: it refuses a row with cells when no column is live.
    const std::string page = format_preview_page_json(d, {{{"gone", "x"}}}, 0, 100);
    EXPECT_NE(page.find("\"columns\":[],\"rows\":[[]],\"total\":1,"), std::string::npos) << page;
}

}  // namespace
}  // namespace zediz::internal
