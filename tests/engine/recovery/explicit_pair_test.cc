// Explicit pairing on hand-built heap pages: page checks, the causes a tuple is skipped for,
// the order and samples of issues, the row cap, trailing bytes, cancel, the report's JSON,
// and the file road giving what the page-list road gives for the same pages.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zediz::testing::TempDir;

// Parses the DDL and takes the first table in it; further statements would be ignored. EXPECT_TRUE
// does not stop the helper, so when parsing yields no table the `at(0)` calls throw and the test
// still fails.
TableDescriptor user_table(const std::string& ddl) {
    std::string error;
    const ParsedDdl parsed = parse_create_table_statements(ddl, &error);
    EXPECT_TRUE(parsed.ok) << error;
    TableDescriptor d;
    d.table_id = "pair:00000000000000000000000000000001";
    d.relation_name = parsed.tables.at(0).table_name;
    d.columns = parsed.tables.at(0).columns;
    // Number of attributes that stored tuples are measured against: for (a, b) it is 2, so a tuple
    // claiming 3 is skipped and one claiming 1 is read with b as NULL.
    d.expected_natts = static_cast<int>(d.columns.size());
    d.descriptor_complete = true;
    d.descriptor_source = "user_ddl";
    // The file road insists on this source; RefusalsAndDescriptorSources changes it and gets
    // PAIR_DDL_UNSUPPORTED there, while the page-list road still accepts the descriptor.
    d.sql_identity_source = "user_ddl";
    d.relation_mapping_source = "user_explicit_pair";
    return d;
}

// Both helpers copy in host byte order, which matches the page format on a little-endian host.
// There is no bounds check: `at` plus the width must lie inside the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Tuple of (a int4, b text) with natts stored attributes; xmax marks a deleted version.
Bytes tuple(std::int32_t a, const std::string& b, int natts = 2, std::uint32_t xmax = 0) {
    // The heap tuple header is 23 bytes, padded to 24 so that the data starts 8-byte aligned. The
    // infomask at offset 20 stays zero, so the tuple has no null bitmap.
    Bytes t(24, 0);
    put32(t, 0, 100);
    put32(t, 4, xmax);
    put16(t, 18, static_cast<std::uint16_t>(natts));
    // t_hoff, the offset where column data begins; it has to agree with the 24 used for the copy
    // of `a` below.
    t[22] = 24;
    t.resize(28);
    std::memcpy(t.data() + 24, &a, 4);
    if (natts >= 2) {
        // One-byte varlena header: the length including itself, shifted left, with the low bit
        // set. "one" gives (3 + 1) << 1 | 1 = 9. The length has seven bits, so `b` may hold at
        // most 126 bytes.
        t.push_back(static_cast<std::uint8_t>(((b.size() + 1) << 1) | 1));
        t.insert(t.end(), b.begin(), b.end());
    }
    return t;
}

// Builds one heap page the way PostgreSQL fills it: line pointers grow up from the 24-byte page
// header while tuples grow down from the end. Nothing checks that the two meet, so callers must
// pass tuples that fit. Item numbers are 1-based and follow the order of `tuples`.
Bytes page(const std::vector<Bytes>& tuples) {
    Bytes p(kPairPageSize, 0);
    std::size_t upper = kPairPageSize;
    std::size_t lower = 24;
    for (const Bytes& t : tuples) {
        // Rounds the start down to a multiple of 8, as tuples must be aligned. A 30-byte tuple on
        // an empty page starts 32 bytes before the end, leaving 2 bytes of padding behind it.
        upper = (upper - t.size()) / 8 * 8;
        std::memcpy(p.data() + upper, t.data(), t.size());
        // Line pointer bits: offset in the low 15, state in the next 2 (1 is LP_NORMAL), length in
        // the top 15. The unpadded size is stored, so a truncated tuple keeps its short length.
        const std::uint32_t lp = static_cast<std::uint32_t>(upper) | (1u << 15) |
                                 (static_cast<std::uint32_t>(t.size()) << 17);
        put32(p, lower, lp);
        lower += 4;
    }
    put16(p, 12, static_cast<std::uint16_t>(lower));
    put16(p, 14, static_cast<std::uint16_t>(upper));
    // pd_special equals the page size because a heap page has no special area; the next field
    // combines the page size with layout version 4.
    put16(p, 16, static_cast<std::uint16_t>(kPairPageSize));
    put16(p, 18, static_cast<std::uint16_t>(kPairPageSize | 4));
    return p;
}

// Gives each page its index as block number, the same number it has when `write_file` puts these
// pages in a file.
std::vector<PairPage> numbered(const std::vector<Bytes>& pages) {
    std::vector<PairPage> out;
    for (std::size_t i = 0; i < pages.size(); ++i) out.push_back({i, pages[i]});
    return out;
}

// Reduces rows to their cell values so that two results can be compared with ==; NULL stays an
// empty optional, distinct from an empty string.
std::vector<std::vector<std::optional<std::string>>> values(const PairRowsResult& r) {
    std::vector<std::vector<std::optional<std::string>>> out;
    for (const RecoveredRow& row : r.rows) {
        out.emplace_back();
        for (const RecoveredCell& cell : row) out.back().push_back(cell.value);
    }
    return out;
}

// Parsed once and shared by the tests, hence const; tests that need another descriptor change a
// copy.
const TableDescriptor& table() {
    static const TableDescriptor d = user_table("CREATE TABLE t (a int, b text);");
    return d;
}

// Every call writes the same name inside `dir` and truncates it, so a path must be used before the
// next call replaces its contents. `extra` adds bytes after the last whole page.
std::string write_file(const TempDir& dir, const std::vector<Bytes>& pages, std::size_t extra = 0) {
    const std::string path = (dir / "heap").string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Bytes& p : pages) out.write(reinterpret_cast<const char*>(p.data()), p.size());
    out << std::string(extra, 'x');
    return path;
}

TEST(ExplicitPair, DecodesRowsWithIdentitiesAndCounts) {
    const Bytes p0 = page({tuple(1, "one"), tuple(2, "two", 2, 555)});
    const PairRowsResult r = decode_explicit_pair_pages(numbered({p0}), table(), 0, {}, {});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0][0].value, "1");
    EXPECT_EQ(r.rows[0][1].value, "one");
    EXPECT_EQ(r.rows[1][1].value, "two");  // a deleted version is kept like a live one
    EXPECT_EQ(r.tuple_identities[1].xmax, 555u);
    EXPECT_EQ(r.tuple_identities[1].item, 2);
    EXPECT_EQ(r.tuple_identities[1].visibility_kind, "unproven_no_catalog_wal");
    // Comparing the whole string also pins the key order. The visibility issue sums up both rows
    // and points at no tuple, so its sample item is 0, which is no valid item number.
    EXPECT_EQ(
        format_pair_report_json(r.report),
        "{\"mode\":\"explicit_heap_pair\",\"relation_mapping_source\":\"user_explicit_pair\","
        "\"sql_identity_source\":\"user_ddl\",\"catalog_identity_verified\":false,"
        "\"visibility_proven\":false,\"valid_pages\":1,\"damaged_pages\":0,"
        "\"decoded_tuple_versions\":2,\"skipped_tuple_versions\":0,"
        "\"visibility_unproven_rows\":2,\"external_toast_rows_skipped\":0,"
        "\"trailing_bytes\":0,\"issues\":[{\"code\":\"PAIR_VISIBILITY_UNPROVEN_NO_CATALOG_WAL\","
        "\"count\":2,\"sample_block\":0,\"sample_item\":0,\"sample_column\":\"\"}]}");
}

TEST(ExplicitPair, IssuesInOrderOfFirstOccurrence) {
    // Shorter than the 24 bytes of a tuple header, so it fails before any column is looked at.
    Bytes short_tuple(10, 0);
    Bytes bad_datum = tuple(3, "x");
    bad_datum.resize(bad_datum.size() - 1);  // the text runs past the tuple
    // Items 1 to 7: good, three attributes, short, three attributes, three attributes, cut text,
    // one attribute. Items 1 and 7 decode, the other five are skipped.
    const Bytes p0 = page({tuple(1, "a"), tuple(1, "", 3), short_tuple, tuple(1, "", 3),
                           tuple(1, "", 3), bad_datum, tuple(9, "", 1)});
    Bytes corrupt = page({tuple(5, "z")});
    put16(corrupt, 14, 8191);  // pd_upper past pd_special's alignment
    // Block 2 is only 100 bytes, which tests the size check apart from the header check that block
    // 1 fails.
    const PairRowsResult r =
        decode_explicit_pair_pages(numbered({p0, corrupt, Bytes(100, 0)}), table(), 0, {}, {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.report.valid_pages, 1u);
    EXPECT_EQ(r.report.damaged_pages, 2u);
    EXPECT_EQ(r.report.decoded_tuple_versions, 2u);
    EXPECT_EQ(r.report.skipped_tuple_versions, 5u);
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, int>> got;
    for (const PairIssue& i : r.report.issues)
        got.emplace_back(i.code, i.count, i.sample_block, i.sample_item);
    // The mismatch at items 2, 4 and 5 is one entry with count 3 and its first place as sample,
    // ahead of the header issue from item 3. The visibility entry comes last, after all pages.
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, int>> expected = {
        {"PAIR_NATTS_MISMATCH", 3, 0, 2},
        {"PAIR_TUPLE_HEADER_INVALID", 1, 0, 3},
        {"PAIR_DATUM_DECODE_FAILED", 1, 0, 6},
        {"PAIR_OLD_NATTS_TRAILING_NULL", 1, 0, 7},
        {"PAIR_PAGE_CORRUPT", 1, 1, 0},
        {"PAIR_PAGE_SIZE_INVALID", 1, 2, 0},
        {"PAIR_VISIBILITY_UNPROVEN_NO_CATALOG_WAL", 2, 0, 0}};
    EXPECT_EQ(got, expected);
    // Skipped tuples leave no gap in `rows`, so index 1 is item 7.
    EXPECT_FALSE(r.rows.at(1)[1].value.has_value());  // a column added later reads NULL
}

TEST(ExplicitPair, CapKeepsRowsButCountsAll) {
    std::vector<Bytes> pages;
    for (int p = 0; p < 5; ++p) {
        std::vector<Bytes> tuples;
        for (int i = 0; i < 50; ++i) tuples.push_back(tuple(p * 50 + i, "v"));
        pages.push_back(page(tuples));
    }
    // The cap of 100 is reached at the end of the second page; the other three pages must still be
    // decoded for the count of 250. A cap of 0, as in the other tests, keeps all rows.
    const PairRowsResult r = decode_explicit_pair_pages(numbered(pages), table(), 100, {}, {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rows.size(), 100u);
    EXPECT_EQ(r.tuple_identities.size(), 100u);
    EXPECT_EQ(r.report.decoded_tuple_versions, 250u);
    EXPECT_EQ(r.report.issues.back().count, 250u);
}

TEST(ExplicitPair, RefusalsAndDescriptorSources) {
    EXPECT_EQ(decode_explicit_pair_pages({}, table(), 0, {}, {}).error, "PAIR_NO_VALID_HEAP_PAGE");
    TableDescriptor rescue = table();
    rescue.sql_identity_source = "scan_s2b_catalog";
    EXPECT_TRUE(
        decode_explicit_pair_pages(numbered({page({tuple(1, "a")})}), rescue, 0, {}, {}).ok);
    TempDir dir;
    const std::string path = write_file(dir, {page({tuple(1, "a")})});
    EXPECT_EQ(recover_explicit_pair_rows(path, rescue, 0, {}, {}).error, "PAIR_DDL_UNSUPPORTED");
    // An empty path gives the same code as an unsuitable descriptor, not the open failure of a
    // missing file.
    EXPECT_EQ(recover_explicit_pair_rows("", table(), 0, {}, {}).error, "PAIR_DDL_UNSUPPORTED");
    EXPECT_EQ(recover_explicit_pair_rows((dir / "missing").string(), table(), 0, {}, {}).error,
              "PAIR_SOURCE_OPEN_FAILED");
    TableDescriptor incomplete = table();
    incomplete.descriptor_complete = false;
    // With no pages either, this shows the descriptor is judged before the pages.
    EXPECT_EQ(decode_explicit_pair_pages({}, incomplete, 0, {}, {}).error, "PAIR_DDL_UNSUPPORTED");
}

TEST(ExplicitPair, FileRoadEqualsPageRoad) {
    TempDir dir;
    // The 0xFF page in the middle is damaged on both roads, and neither may stop there or shift
    // the number of the block after it.
    const std::vector<Bytes> pages = {page({tuple(1, "a"), tuple(2, "", 1)}),
                                      Bytes(kPairPageSize, 0xFF), page({tuple(3, "c")})};
    for (const std::size_t extra : {std::size_t{0}, std::size_t{3616}}) {
        const std::string path = write_file(dir, pages, extra);
        std::vector<double> file_progress, page_progress;
        const PairRowsResult f = recover_explicit_pair_rows(
            path, table(), 0, {},
            [&](double p, const std::string&) { file_progress.push_back(p); });
        const PairRowsResult l = decode_explicit_pair_pages(
            numbered(pages), table(), 0, {},
            [&](double p, const std::string&) { page_progress.push_back(p); });
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(values(f), values(l));
        EXPECT_EQ(f.tuple_identities.size(), l.tuple_identities.size());
        // Exact equality, also with trailing bytes: the partial page must not add a progress step
        // or change the fractions.
        EXPECT_EQ(file_progress, page_progress);
        EXPECT_EQ(f.report.trailing_bytes, extra);
        PairReport expected = l.report;
        expected.trailing_bytes = extra;
        // Block 3 is where a fourth page would start. The issue is added after the page list's
        // own, so the file road has to report it last.
        if (extra) expected.add_issue("PAIR_TRAILING_BYTES", 3, 0, "");
        EXPECT_EQ(format_pair_report_json(f.report), format_pair_report_json(expected));
    }
}

TEST(ExplicitPair, ShortFilesAndCancel) {
    TempDir dir;
    const PairRowsResult empty =
        recover_explicit_pair_rows(write_file(dir, {}), table(), 0, {}, {});
    EXPECT_EQ(empty.error, "PAIR_NO_VALID_HEAP_PAGE");
    // A file of length zero has no trailing bytes and so no issue, unlike the 100-byte file below,
    // though both end with the same error.
    EXPECT_TRUE(empty.report.issues.empty());
    const PairRowsResult tiny =
        recover_explicit_pair_rows(write_file(dir, {}, 100), table(), 0, {}, {});
    EXPECT_EQ(tiny.error, "PAIR_NO_VALID_HEAP_PAGE");
    ASSERT_EQ(tiny.report.issues.size(), 1u);
    EXPECT_EQ(tiny.report.issues[0].code, "PAIR_TRAILING_BYTES");
    EXPECT_EQ(tiny.report.trailing_bytes, 100u);

    const std::string path = write_file(dir, {page({tuple(1, "a")}), page({tuple(2, "b")})});
    int asks = 0;
    // The very first ask already says stop, so nothing has been decoded.
    const PairRowsResult first =
        recover_explicit_pair_rows(path, table(), 0, [&] { return ++asks > 0; }, {});
    EXPECT_EQ(first.error, "PAIR_CANCELLED");
    EXPECT_TRUE(first.rows.empty());
    asks = 0;  // read 0, decode 0, read 1, then stop before decoding page 1
    const PairRowsResult later =
        recover_explicit_pair_rows(path, table(), 0, [&] { return ++asks > 3; }, {});
    EXPECT_EQ(later.error, "PAIR_CANCELLED");
    // A cancel keeps the rows decoded so far, here the one from page 0.
    EXPECT_EQ(later.rows.size(), 1u);
}

TEST(ExplicitPair, ReportJsonEscapesSampleColumns) {
    PairReport report;
    report.add_issue("PAIR_TOAST_SOURCE_MISSING", 4, 2, "a\"b\x01");
    // A repeated code raises the count to 2 but keeps the first sample; block 9, item 9 and
    // "other" must not appear.
    report.add_issue("PAIR_TOAST_SOURCE_MISSING", 9, 9, "other");
    const std::string json = format_pair_report_json(report);
    EXPECT_NE(json.find("{\"code\":\"PAIR_TOAST_SOURCE_MISSING\",\"count\":2,\"sample_block\":4,"
                        "\"sample_item\":2,\"sample_column\":\"a\\\"b\\u0001\"}"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace zediz::internal
