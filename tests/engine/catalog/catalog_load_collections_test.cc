// Oid texts against the C library's own conversion, and the namespace index's rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "catalog/catalog_load_collections.h"

namespace zediz::internal {
namespace {

// What the C library makes of the text, under the same acceptance rule.
std::uint32_t library_oid(const std::string& text) {
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || *end != '\0') return 0;
    return value >= 1 && value <= 4294967295ull ? static_cast<std::uint32_t>(value) : 0;
}

TEST(ParseOidText, AcceptsWhatTheLibraryConversionAccepts) {
    struct Case {
        std::string text;
        std::uint32_t oid;
    };
    const Case cases[] = {
        {"16384", 16384},
        {" 42", 42},
        {"\t\n\v\f\r 42", 42},
        {"+7", 7},
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"-0", 0},
        {"99999999999999999999", 0},  // beyond 64 bits
        {"18446744073709551615", 0},  // 64 bits, above 32
        {"4294967296", 0},
        {"4294967295", 4294967295u},
        {"-18446744069414584321", 4294967295u},  // negated modulo 2^64
        {"-18446744073709551615", 1},
        {"12a", 0},
        {"12 ", 0},
        {"0x10", 0},
        {"+", 0},
        {"-", 0},
        {" ", 0},
        {"+-1", 0},
        {"00012", 12},
        {std::string("12\0", 3), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_oid_text(c.text), c.oid) << "'" << c.text << "'";
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(parse_oid_text(c.text), library_oid(c.text)) << "'" << c.text << "'";
        }
    }
}

TEST(CatalogNamespaceIndex, FirstRowStaysAndConflictsAreMarked) {
    CatalogNamespaceIndex index;
    index.add({5, 2200, "public", false, false});
    index.add({5, 2200, "public", true, false});  // same name: its proof counts
    ASSERT_EQ(index.rows().size(), 1u);
    EXPECT_TRUE(index.rows().at({5, 2200}).proof_verified);
    index.add({5, 2200, "other", true, false});
    const auto& entry = index.rows().at({5, 2200});
    EXPECT_EQ(entry.nspname, "public");
    EXPECT_TRUE(entry.conflicted);
    EXPECT_FALSE(entry.proof_verified);
    index.add({5, 2200, "public", true, false});  // a conflicted entry stays conflicted
    EXPECT_TRUE(index.rows().at({5, 2200}).conflicted);

    // Rows that never enter.
    index.add({0, 11, "pg_catalog", true, false});
    index.add({5, 0, "pg_catalog", true, false});
    index.add({5, 11, "", true, false});
    index.add({5, 11, std::string("pg\0x", 4), true, false});
    EXPECT_EQ(index.rows().size(), 1u);

    // Ascending by database, then namespace.
    index.add({6, 11, "pg_catalog", true, false});
    index.add({4, 99, "late", false, false});
    index.add({5, 11, "pg_catalog", true, false});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    for (const auto& [key, row] : index.rows()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {4, 99}, {5, 11}, {5, 2200}, {6, 11}}));
}

}  // namespace
}  // namespace zediz::internal
