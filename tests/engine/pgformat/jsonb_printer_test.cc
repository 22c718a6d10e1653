// jsonb bodies built as PostgreSQL 16 stores them (no version byte on disk). The datum oracle
// test checks the printer against a live server's own documents.

#include "pgformat/datum_printers_jsonb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kString = 0u << 28, kNumeric = 1u << 28, kFalse = 2u << 28,
                        kTrue = 3u << 28, kNull = 4u << 28, kContainer = 5u << 28;

void put_u32(Bytes& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}

struct Item {
    std::uint32_t type;
    Bytes data;  // payload in the data area (numerics and containers start 4-aligned)
};

// A container of items (arrays) or of keys then values (objects): header, JEntries with
// lengths (every 32nd an end offset, as the server writes them), data area.
Bytes container(std::uint32_t flags, const std::vector<Item>& entries, std::size_t count) {
    Bytes data;
    std::vector<std::uint32_t> jentries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t before = data.size();
        if (entries[i].type == kNumeric || entries[i].type == kContainer) {
            while (data.size() % 4) data.push_back(0);
        }
        data.insert(data.end(), entries[i].data.begin(), entries[i].data.end());
        const std::size_t length = data.size() - before;
        if (i % 32 == 0 && i > 0) {
            jentries.push_back(entries[i].type | 0x80000000u | static_cast<std::uint32_t>(data.size()));
        } else {
            jentries.push_back(entries[i].type | static_cast<std::uint32_t>(length));
        }
    }
    Bytes b;
    put_u32(b, flags | static_cast<std::uint32_t>(count));
    for (std::uint32_t e : jentries) put_u32(b, e);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

constexpr std::uint32_t kArray = 0x40000000, kObject = 0x20000000, kScalar = 0x10000000;

Item str(const std::string& s) { return Item{kString, Bytes(s.begin(), s.end())}; }

// numeric 1 (short form, one group), with its own four-byte varlena header as jsonb stores it.
Item numeric_one() {
    Bytes b;
    put_u32(b, 8u << 2);
    b.push_back(0x00);
    b.push_back(0x80);
    b.push_back(1);
    b.push_back(0);
    return Item{kNumeric, b};
}

std::string print(const Bytes& b) { return jsonb_text(b.data(), b.size()).value_or("<failed>"); }

// A numeric with its four-byte varlena header, as jsonb stores it (long form, no digits: a
// zero of the given display scale).
Item numeric_zero(int dscale) {
    Bytes b;
    put_u32(b, 8u << 2);
    const std::uint16_t h = static_cast<std::uint16_t>(dscale & 0x3FFF);
    b.push_back(static_cast<std::uint8_t>(h & 0xFF));
    b.push_back(static_cast<std::uint8_t>(h >> 8));
    b.push_back(0);
    b.push_back(0);
    return Item{kNumeric, b};
}

// depth arrays, each holding the next, around an empty array, written directly (wrapping a
// copy per level would cost the square of the depth).
Bytes nested_arrays(std::size_t depth) {
    Bytes b;
    for (std::size_t level = 0; level < depth; ++level) {
        put_u32(b, kArray | 1);
        put_u32(b, kContainer | static_cast<std::uint32_t>(8 * (depth - level - 1) + 4));
    }
    put_u32(b, kArray);
    return b;
}

TEST(JsonbText, ObjectsArraysAndScalars) {
    EXPECT_EQ(print(container(kObject, {str("a"), numeric_one()}, 1)), "{\"a\":1}");
    EXPECT_EQ(print(container(kArray, {Item{kTrue, {}}, Item{kFalse, {}}, Item{kNull, {}}}, 3)),
              "[true,false,null]");
    EXPECT_EQ(print(container(kObject, {}, 0)), "{}");
    EXPECT_EQ(print(container(kArray, {}, 0)), "[]");
}

TEST(JsonbText, ScalarRootPrintsAsTheScalarNotAnArray) {
    EXPECT_EQ(print(container(kArray | kScalar, {numeric_one()}, 1)), "1");
    EXPECT_EQ(print(container(kArray | kScalar, {str("x")}, 1)), "\"x\"");
    EXPECT_EQ(print(container(kArray | kScalar, {Item{kNull, {}}}, 1)), "null");
    // A real one-element array keeps its brackets.
    EXPECT_EQ(print(container(kArray, {numeric_one()}, 1)), "[1]");
}

TEST(JsonbText, StringsAreEscaped) {
    EXPECT_EQ(print(container(kArray | kScalar, {str("a\nb\"c\\")}, 1)), "\"a\\u000ab\\\"c\\\\\"");
}

TEST(JsonbText, RootCountsAndFirstLengthsNeverLookLikeOtherFormats) {
    // Root counts whose low byte is '"', '[' or '{', and one-key roots whose first key length
    // makes the second byte look like a type field: all are binary jsonb and print as such.
    for (std::size_t count : {34u, 91u, 123u, 290u, 257u}) {
        std::vector<Item> items(count, Item{kNull, {}});
        std::string expected = "[";
        for (std::size_t i = 0; i < count; ++i) expected += i ? ",null" : "null";
        expected += "]";
        EXPECT_EQ(print(container(kArray, items, count)), expected) << count;
    }
    for (std::size_t length : {16u, 127u, 150u, 300u}) {
        const std::string key(length, 'k');
        EXPECT_EQ(print(container(kObject, {str(key), Item{kTrue, {}}}, 1)),
                  "{\"" + key + "\":true}")
            << length;
        EXPECT_EQ(print(container(kArray | kScalar, {str(key)}, 1)), "\"" + key + "\"") << length;
    }
}

TEST(JsonbText, NumericsKeepTheirDisplayScale) {
    EXPECT_EQ(print(container(kArray | kScalar, {numeric_zero(2)}, 1)), "0.00");
    EXPECT_EQ(print(container(kObject, {str("z"), numeric_zero(3)}, 1)), "{\"z\":0.000}");
}

TEST(JsonbText, AnyNumberOfElementsPrintsExactly) {
    // PostgreSQL accepts arrays of more than 100,000 elements; none becomes null.
    const std::size_t count = 100001;
    const std::vector<Item> items(count, Item{kTrue, {}});
    std::string expected = "[true";
    for (std::size_t i = 1; i < count; ++i) expected += ",true";
    expected += "]";
    EXPECT_EQ(print(container(kArray, items, count)), expected);
}

TEST(JsonbText, AnyDepthPrintsExactlyWithoutRecursion) {
    // 40 levels (valid in PostgreSQL) and a depth that would exhaust a recursive walk.
    for (std::size_t depth : {std::size_t{40}, std::size_t{200000}}) {
        const std::string expected = std::string(depth, '[') + "[]" + std::string(depth, ']');
        EXPECT_EQ(print(nested_arrays(depth)), expected) << depth;
    }
}

struct DamagedJsonb {
    const char* name;
    Bytes body;
};

Bytes with_entry(Bytes b, std::size_t index, std::uint32_t entry) {
    std::memcpy(b.data() + 4 + 4 * index, &entry, 4);
    return b;
}

class DamagedJsonbText : public ::testing::TestWithParam<DamagedJsonb> {};

TEST_P(DamagedJsonbText, FailsInsteadOfPrintingAStandIn) {
    const Bytes& b = GetParam().body;
    EXPECT_FALSE(jsonb_text(b.data(), b.size())) << print(b);
}

const Bytes kTwoStrings = container(kArray, {str("abcd"), str("efgh")}, 2);
const Bytes kPair = container(kObject, {str("k"), str("v")}, 1);
const Bytes kArrayInArray =
    container(kArray, {Item{kContainer, container(kArray, {Item{kTrue, {}}}, 1)}}, 1);

INSTANTIATE_TEST_SUITE_P(
    Forms, DamagedJsonbText,
    ::testing::Values(
        DamagedJsonb{"empty", {}},
        DamagedJsonb{"header_only_count", Bytes{2, 0, 0, 0x40}},
        DamagedJsonb{"neither_kind", container(0, {str("a")}, 1)},
        DamagedJsonb{"both_kinds", container(kArray | kObject, {str("a")}, 1)},
        // Entry 1 ends (offset 2) before it starts (4): the offsets run backwards.
        DamagedJsonb{"end_offset_backwards", with_entry(kTwoStrings, 1, kString | 0x80000000u | 2)},
        DamagedJsonb{"entry_past_data", with_entry(kTwoStrings, 1, kString | 9)},
        DamagedJsonb{"entry_type_six", with_entry(kTwoStrings, 0, (6u << 28) | 4)},
        DamagedJsonb{"key_not_a_string", with_entry(kPair, 0, kTrue | 1)},
        DamagedJsonb{"scalar_flag_on_object",
                     container(kObject | kScalar, {str("k"), str("v")}, 1)},
        DamagedJsonb{"scalar_of_two", container(kArray | kScalar, {str("a"), str("b")}, 2)},
        DamagedJsonb{"numeric_not_a_numeric",
                     container(kArray, {Item{kNumeric, Bytes{1, 2, 3, 4}}}, 1)},
        // [[true]] whose outer entry is cut to the inner header: the child's entry lies outside.
        DamagedJsonb{"child_outside_its_entry", with_entry(kArrayInArray, 0, kContainer | 4)}),
    [](const ::testing::TestParamInfo<DamagedJsonb>& info) {
        return std::string(info.param.name);
    });

TEST(JsonbText, EntriesSharingOneChildAreRefusedNotExpanded) {
    // A hostile document whose every entry points at the same child: the entries' end offsets
    // give every entry after the first an empty range, and the document is refused.
    Bytes child = container(kArray, {}, 0);
    for (int level = 0; level < 20; ++level) {
        Bytes b;
        put_u32(b, kArray | 8);
        for (int i = 0; i < 8; ++i) put_u32(b, kContainer | 0x80000000u | 4);
        b.insert(b.end(), child.begin(), child.end());
        child = b;
    }
    EXPECT_FALSE(jsonb_text(child.data(), child.size()));
}

TEST(JsonbText, TextIsBoundedByTheDocumentsSize) {
    // Zeros of scale 16383 print 16,385 bytes from 12 stored bytes each: 50 of them fit the
    // limit and print; 200 would print 3 MiB from 2.4 KiB and are refused.
    for (std::size_t count : {std::size_t{50}, std::size_t{200}}) {
        const std::vector<Item> items(count, numeric_zero(16383));
        const Bytes b = container(kArray, items, count);
        const auto text = jsonb_text(b.data(), b.size());
        const std::size_t full = 2 + count * (2 + 16383) + (count - 1);
        EXPECT_EQ(full <= jsonb_text_limit(b.size()), text.has_value()) << count;
        if (text) {
            EXPECT_EQ(text->size(), full);
        }
    }
    EXPECT_EQ(jsonb_text_limit(1000), 16000u + (1u << 20));
    EXPECT_EQ(jsonb_text_limit(0x3FFFFFFF), 0x3FFFFFFEu);
}

}  // namespace
}  // namespace zediz::internal
