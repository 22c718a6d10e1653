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

std::string print(const Bytes& b) { return jsonb_text(b.data(), b.size()); }

TEST(JsonbText, ObjectsArraysAndScalars) {
    EXPECT_EQ(print(container(kObject, {str("a"), numeric_one()}, 1)), "{\"a\":1}");
    EXPECT_EQ(print(container(kArray, {Item{kTrue, {}}, Item{kFalse, {}}, Item{kNull, {}}}, 3)),
              "[true,false,null]");
    EXPECT_EQ(print(container(kObject, {}, 0)), "{}");
    EXPECT_EQ(print(container(kArray, {}, 0)), "[]");
    EXPECT_EQ(print({}), "null");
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

TEST(JsonbText, NestingBeyondThirtyTwoLevelsPrintsNull) {
    Bytes inner = container(kArray, {}, 0);
    for (int i = 0; i < 33; ++i) inner = container(kArray, {Item{kContainer, inner}}, 1);
    const std::string text = print(inner);
    EXPECT_NE(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("[]"), std::string::npos);
}

TEST(JsonbText, EntriesSharingOneChildAreRefusedNotExpanded) {
    // A hostile document whose every entry points at the same child: the walk is bounded and
    // the document prints null instead of growing exponentially.
    Bytes child = container(kArray, {}, 0);
    for (int level = 0; level < 20; ++level) {
        Bytes b;
        put_u32(b, kArray | 8);
        for (int i = 0; i < 8; ++i) put_u32(b, kContainer | 0x80000000u | 4);
        b.insert(b.end(), child.begin(), child.end());
        child = b;
    }
    EXPECT_EQ(print(child), "null");
}

}  // namespace
}  // namespace zediz::internal
