// Heap tuple decoding on small hand-built tuples: header checks, the attribute walk's
// alignment and lengths, dropped and later-added columns, and external TOAST pointers.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pgformat/toast_context.h"
#include "pgformat/varlena.h"
#include "recovery/heap_row_decode.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds PostgreSQL heap tuples byte by byte, runs them through decode_heap_tuple_row and compares
// the failure code, cells and message with the expected ones. The header helper comes first, since
// it fixes where the data begins; the put_ helpers then append values to the same buffer, and
// pad_to is called by hand where a value needs alignment. The tuples from cases() are checked in
// one loop that installs no TOAST context. The last test installs contexts itself and decodes one
// tuple twice, without and with a fetcher.
ColumnDescriptor col(const std::string& name, const std::string& type, int attlen, char align) {
    ColumnDescriptor c;
    c.name = name;
    c.type = type;
    c.attlen = attlen;
    c.attalign = align;
    return c;
}
ColumnDescriptor int4(const std::string& n) { return col(n, "int4", 4, 'i'); }
ColumnDescriptor text(const std::string& n) { return col(n, "text", -1, 'i'); }
ColumnDescriptor boolean(const std::string& n) { return col(n, "bool", 1, 'c'); }
// Keeps attlen and attalign, because the walk still has to step over the bytes that older tuples
// store for the column.
ColumnDescriptor dropped(ColumnDescriptor c) {
    c.attisdropped = true;
    c.type = "dropped";
    return c;
}

// Numbers the columns from 1 in list order and overwrites any attnum already set, so a descriptor
// can be reused at another position.
TableDescriptor table(std::vector<ColumnDescriptor> columns) {
    TableDescriptor d;
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i].attnum = static_cast<int>(i + 1);
    d.columns = std::move(columns);
    return d;
}

// Header of natts attributes; present (when given) sets HEAP_HASNULL and the bitmap. t_hoff
// is the aligned header length unless overridden.
Bytes header(int natts, const std::string& present = "", int t_hoff = -1, std::uint16_t extra = 0) {
    // One bit per attribute, rounded up to whole bytes: nine attributes need (9 + 7) / 8 = 2.
    const std::size_t bitmap = present.empty() ? 0 : (present.size() + 7) / 8;
    // The fixed header is 23 bytes and the data starts on a multiple of 8. Without a bitmap that
    // gives 30 / 8 * 8 = 24; a 2-byte bitmap gives 32 / 8 * 8 = 32.
    const std::size_t hoff =
        t_hoff >= 0 ? static_cast<std::size_t>(t_hoff) : (23 + bitmap + 7) / 8 * 8;
    // Sized for the larger of the two lengths, so the bitmap writes below stay in bounds even when
    // an overridden t_hoff ends before the bitmap does.
    Bytes t(std::max<std::size_t>(hoff, 23 + bitmap), 0);
    const std::uint16_t infomask2 = static_cast<std::uint16_t>(natts);
    const std::uint16_t infomask = static_cast<std::uint16_t>((present.empty() ? 0 : 1) | extra);
    // t_infomask2 is at offset 18, t_infomask at 20 and t_hoff at 22. The attribute count goes
    // into the low bits of t_infomask2, and the fields are copied in the host's byte order.
    std::memcpy(t.data() + 18, &infomask2, 2);
    std::memcpy(t.data() + 20, &infomask, 2);
    t[22] = static_cast<std::uint8_t>(hoff);
    for (std::size_t i = 0; i < present.size(); ++i) {
        // A set bit means the value is present, lowest bit first: "0111" becomes 0x0E, so the
        // first attribute is NULL and the next three are stored.
        if (present[i] == '1') t[23 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    // Cuts the buffer to t_hoff so that the next append lands exactly where the header says the
    // data starts.
    t.resize(hoff);
    return t;
}

void put_int4(Bytes& t, std::int32_t v) {
    const std::size_t at = t.size();
    // The resize may move the buffer, so the write goes through a fresh data() pointer and the
    // saved offset.
    t.resize(at + 4);
    std::memcpy(t.data() + at, &v, 4);
}
// Alignment counts from the start of the data, not of the tuple. The buffer must already hold at
// least hoff bytes, or the unsigned subtraction wraps.
void pad_to(Bytes& t, std::size_t hoff, std::size_t align) {
    while ((t.size() - hoff) % align) t.push_back(0);
}
void put_short_text(Bytes& t, const std::string& s) {
    // A 1-byte varlena header holds the total length, itself included, above a set low bit: "hi"
    // gives (3 << 1) | 1 = 7. Seven bits allow a total of 127, so the text can be at most 126
    // bytes.
    t.push_back(static_cast<std::uint8_t>(((s.size() + 1) << 1) | 1));
    t.insert(t.end(), s.begin(), s.end());
}
// Two tag bytes and four 4-byte fields make 18 bytes, written without alignment. The raw size
// counts the 4-byte varlena header, so 10004 against 10000 stored bytes describes an uncompressed
// value.
void put_external_pointer(Bytes& t) {
    t.push_back(0x01);
    t.push_back(kVartagOnDisk);
    const std::int32_t rawsize = 10004;
    const std::uint32_t extsize = 10000, valueid = 77, toastrelid = 9999;
    for (std::uint32_t v : {static_cast<std::uint32_t>(rawsize), extsize, valueid, toastrelid}) {
        const std::size_t at = t.size();
        t.resize(at + 4);
        std::memcpy(t.data() + at, &v, 4);
    }
}

using Cells = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Keeps the optional as it is, so a NULL cell and an empty text compare as different.
Cells cells_of(const HeapRowDecodeResult& r) {
    Cells out;
    for (const auto& c : r.cells) out.emplace_back(c.name, c.value);
    return out;
}

struct Case {
    const char* what;
    TableDescriptor descriptor;
    Bytes tuple;
    RowDecodeFailure failure;  // none: decoded to cells
    // Empty for each failing case: a refused tuple must not hand back the columns read before the
    // failure.
    Cells cells;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    const auto two = table({int4("a"), text("b")});
    {
        Bytes t = header(2);
        put_int4(t, 7);
        put_short_text(t, "hi");
        out.push_back(
            {"int4 then short text", two, t, RowDecodeFailure::none, {{"a", "7"}, {"b", "hi"}}});
        // The good tuple is 24 + 4 + 3 = 31 bytes. One more byte must be refused, so the walk has
        // to end exactly at the tuple's end.
        Bytes longer = t;
        longer.push_back(0);
        out.push_back({"one trailing byte", two, longer, RowDecodeFailure::malformed, {}});
        // Stops just before offset 22, so the byte that holds t_hoff is not there to read.
        Bytes short22(t.begin(), t.begin() + 22);
        out.push_back({"22 bytes", two, short22, RowDecodeFailure::malformed, {}});
        // The data is the same as in the good tuple, so the flag alone causes the refusal.
        Bytes oid = header(2, "", -1, 0x0008);
        put_int4(oid, 7);
        put_short_text(oid, "hi");
        out.push_back({"pre-12 OID flag", two, oid, RowDecodeFailure::malformed, {}});
        Bytes three = header(3);
        put_int4(three, 7);
        put_short_text(three, "hi");
        out.push_back(
            {"more attributes than columns", two, three, RowDecodeFailure::malformed, {}});
    }
    {
        // a 1-byte bool, then int4 at offset 4 (padding skipped), then a short text at 9
        // without alignment
        const auto d = table({boolean("f"), int4("i"), boolean("g"), text("s")});
        Bytes t = header(4);
        t.push_back(1);
        // The bool ends at data offset 1, so this adds three zero bytes and the int4 starts at 4.
        pad_to(t, 24, 4);
        put_int4(t, -5);
        t.push_back(0);
        put_short_text(t, "x");
        out.push_back({"padding before int4, none before a short varlena",
                       d,
                       t,
                       RowDecodeFailure::none,
                       {{"f", "true"}, {"i", "-5"}, {"g", "false"}, {"s", "x"}}});
    }
    {
        // natts 3 against 5 columns
        auto five = table({int4("a"), int4("b"), int4("c"), int4("d"), int4("e")});
        Bytes t = header(3);
        put_int4(t, 1);
        put_int4(t, 2);
        put_int4(t, 3);
        out.push_back(
            {"later columns are NULL",
             five,
             t,
             RowDecodeFailure::none,
             {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", std::nullopt}, {"e", std::nullopt}}});
        // The default is kept in the catalog and not in the tuple, so the row is refused instead
        // of showing a wrong NULL.
        auto missing = five;
        missing.columns[4].atthasmissing = true;
        out.push_back(
            {"a later column with a stored default", missing, t, RowDecodeFailure::malformed, {}});
        // A dropped column gives no cell at all, not even a NULL one, so the expected list ends at
        // d.
        auto gone = five;
        gone.columns[4] = dropped(gone.columns[4]);
        out.push_back({"a later dropped column",
                       gone,
                       t,
                       RowDecodeFailure::none,
                       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", std::nullopt}}});
    }
    {
        const auto one = table({int4("a")});
        out.push_back({"natts 0, length t_hoff",
                       one,
                       header(0),
                       RowDecodeFailure::none,
                       {{"a", std::nullopt}}});
        Bytes extra = header(0);
        extra.push_back(0);
        out.push_back({"natts 0 with a data byte", one, extra, RowDecodeFailure::malformed, {}});
        // The length and t_hoff match the accepted natts 0 tuple; the difference is the flag that
        // announces a bitmap for no attributes.
        out.push_back(
            {"null bitmap with natts 0", one, header(0, "0", 24), RowDecodeFailure::malformed, {}});
        // 32 is aligned and lies inside the tuple, but it is not the length that the header
        // without a bitmap works out to, which is 24.
        Bytes wide = header(1, "", 32);
        put_int4(wide, 1);
        out.push_back({"t_hoff 32 without bitmap", one, wide, RowDecodeFailure::malformed, {}});
        Bytes narrow = header(1, "1", 16);
        out.push_back({"t_hoff below the header", one, narrow, RowDecodeFailure::malformed, {}});
        Bytes right = header(1);
        put_int4(right, 1);
        out.push_back(
            {"t_hoff 24 without bitmap", one, right, RowDecodeFailure::none, {{"a", "1"}}});
    }
    {
        // nine columns, the ninth present: a 2-byte bitmap and t_hoff 32
        std::vector<ColumnDescriptor> nine;
        for (int i = 0; i < 9; ++i) nine.push_back(int4("c" + std::to_string(i)));
        const auto d = table(nine);
        Bytes t = header(9, "100000001");
        EXPECT_EQ(t.size(), 32u);
        // NULL columns take no space, so the ninth value follows the first directly: 10 at data
        // offset 0 and 90 at 4.
        put_int4(t, 10);
        put_int4(t, 90);
        Cells expect;
        for (int i = 0; i < 9; ++i) {
            expect.emplace_back("c" + std::to_string(i), i == 0   ? std::optional<std::string>("10")
                                                         : i == 8 ? std::optional<std::string>("90")
                                                                  : std::nullopt);
        }
        out.push_back({"bitmap over nine columns", d, t, RowDecodeFailure::none, expect});
        // The bitmap ends at byte 25, so a t_hoff of 24 would place the first value over its
        // second byte.
        Bytes wrong = header(9, "100000001", 24);
        put_int4(wrong, 10);
        put_int4(wrong, 90);
        out.push_back(
            {"bitmap over nine columns with t_hoff 24", d, wrong, RowDecodeFailure::malformed, {}});
    }
    {
        // dropped columns: a NULL one moves nothing; a present int4 moves 4; an external
        // pointer in a dropped varlena column is skipped by its 18 bytes
        const auto d =
            table({dropped(int4("x")), dropped(int4("y")), dropped(text("z")), int4("a")});
        // The first column is NULL, the int4 fills data offsets 0 to 3 and the pointer 4 to 21.
        // Two padding bytes then put the live column at 24.
        Bytes t = header(4, "0111");
        put_int4(t, 99);
        put_external_pointer(t);
        pad_to(t, 24, 4);
        put_int4(t, 5);
        out.push_back(
            {"dropped columns of every width", d, t, RowDecodeFailure::none, {{"a", "5"}}});
        // With no width to step by, the place of the next column cannot be known.
        auto zero = table({col("x", "dropped", 0, 'i'), int4("a")});
        zero.columns[0].attisdropped = true;
        Bytes z = header(2);
        put_int4(z, 1);
        out.push_back({"dropped column of length 0", zero, z, RowDecodeFailure::malformed, {}});
        // The string is properly ended and padded, yet a length of -2 is refused for a dropped
        // column.
        auto cstring = table({col("x", "dropped", -2, 'c'), int4("a")});
        cstring.columns[0].attisdropped = true;
        Bytes cs = header(2);
        cs.push_back('q');
        cs.push_back(0);
        pad_to(cs, 24, 4);
        put_int4(cs, 1);
        out.push_back({"dropped C string column", cstring, cs, RowDecodeFailure::malformed, {}});
    }
    {
        auto bad = table({col("a", "int4", 4, 'x')});
        Bytes t = header(1);
        put_int4(t, 1);
        out.push_back({"unknown alignment letter", bad, t, RowDecodeFailure::malformed, {}});
        // A NULL has no stored bytes to align, so the bad letter does no harm here.
        out.push_back({"unknown alignment letter, value NULL",
                       bad,
                       header(1, "0"),
                       RowDecodeFailure::none,
                       {{"a", std::nullopt}}});
    }
    {
        const auto d = table({text("t")});
        Bytes t = header(1);
        put_external_pointer(t);
        out.push_back({"external pointer without a context",
                       d,
                       t,
                       RowDecodeFailure::external_toast_unavailable,
                       {}});
    }
    {
        // a datum that runs past the data: an int8 with four bytes left
        const auto d = table({col("t", "int8", 8, 'd')});
        Bytes t = header(1);
        put_int4(t, 1);
        out.push_back({"fixed-width value cut short", d, t, RowDecodeFailure::malformed, {}});
        // a varlena whose header claims more bytes than the data holds
        const auto v = table({text("t")});
        Bytes cut = header(1);
        // The header byte is 21, a total of 10 bytes, while only 4 are left.
        cut.push_back(static_cast<std::uint8_t>((10 << 1) | 1));  // 1-byte header, 9 data bytes
        cut.insert(cut.end(), {'a', 'b', 'c'});
        out.push_back({"varlena runs past the data", v, cut, RowDecodeFailure::malformed, {}});
        // an unknown type before another stored column cannot swallow it
        const auto unknown = table({col("u", "unsupported_oid:2277", -1, 'i'), int4("a")});
        Bytes u = header(2);
        // One header byte and three letters fill 4 bytes, so the pad_to below adds nothing and the
        // int4 sits at data offset 4.
        put_short_text(u, "abc");
        pad_to(u, 24, 4);
        put_int4(u, 1);
        out.push_back(
            {"unknown type before a stored column", unknown, u, RowDecodeFailure::malformed, {}});
    }
    return out;
}

TEST(HeapRowDecode, TableOfTuples) {
    for (const Case& c : cases()) {
        const HeapRowDecodeResult r =
            decode_heap_tuple_row(c.tuple.data(), c.tuple.size(), c.descriptor);
        EXPECT_EQ(r.failure, c.failure) << c.what;
        EXPECT_EQ(r.ok, c.failure == RowDecodeFailure::none) << c.what;
        EXPECT_EQ(cells_of(r), c.cells) << c.what;
        if (c.failure == RowDecodeFailure::external_toast_unavailable) {
            // For this failure the message is the name of the column that holds the pointer.
            EXPECT_EQ(r.message, "t") << c.what;
        } else {
            EXPECT_EQ(r.message, "") << c.what;
        }
    }
}

TEST(HeapRowDecode, MissingTupleIsMalformed) {
    const auto d = table({int4("a")});
    EXPECT_EQ(decode_heap_tuple_row(nullptr, 24, d).failure, RowDecodeFailure::malformed);
}

TEST(HeapRowDecode, ColumnCountLimit) {
    Bytes t = header(1);
    put_int4(t, 3);
    // The tuple stores one attribute in both rounds, so the result depends on the descriptor
    // alone. 2047 is the largest count that the 11 attribute bits of t_infomask2 can hold.
    for (const std::size_t n : {std::size_t{2047}, std::size_t{2048}}) {
        std::vector<ColumnDescriptor> columns(n, int4("c"));
        const auto d = table(columns);
        const auto r = decode_heap_tuple_row(t.data(), t.size(), d);
        EXPECT_EQ(r.ok, n == 2047) << n;
        if (r.ok) {
            EXPECT_EQ(r.cells.size(), n);
        }
    }
}

// Notes which value was asked for and then fails, so the test can follow both the request and the
// error.
class CountingFetcher : public ExternalToastFetcher {
  public:
    std::vector<std::uint8_t> fetch(const ExternalToastPointer& pointer,
                                    const ToastRecoveryContext&) override {
        seen = pointer.va_valueid;
        fail_toast_recovery("no chunks");
        return {};
    }
    std::uint32_t seen = 0;
};

TEST(HeapRowDecode, ExternalValueGoesThroughTheInstalledContext) {
    const auto d = table({int4("a"), text("t")});
    Bytes t = header(2);
    put_int4(t, 1);
    put_external_pointer(t);
    {
        // A context without a fetcher gives the same result as no context. The inner block ends
        // its scope before the next one is installed.
        ToastRecoveryContext no_fetcher;
        ScopedToastContext scope(&no_fetcher);
        const auto r = decode_heap_tuple_row(t.data(), t.size(), d);
        EXPECT_EQ(r.failure, RowDecodeFailure::external_toast_unavailable);
        EXPECT_EQ(r.message, "t");
    }
    CountingFetcher fetcher;
    ToastRecoveryContext context;
    context.fetcher = &fetcher;
    ScopedToastContext scope(&context);
    const auto r = decode_heap_tuple_row(t.data(), t.size(), d);
    // A failed fetch is the context's to report; the row's value is the empty text.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(fetcher.seen, 77u);
    EXPECT_TRUE(toast_failed());
    EXPECT_EQ(toast_failure_message(), "no chunks");
    // The context names the skipped column and gives its position counted from 1, like attnum.
    EXPECT_EQ(toast_skip_observation().column_name, "t");
    EXPECT_EQ(toast_skip_observation().column_index, 2);
}

}  // namespace
}  // namespace zediz::internal
