// The data checksum of a page against the one a real server stored: every page of every
// relation file of the cluster made with data checksums, at its block number within its
// fork; then the faults the checksum must show (a changed byte, the header's included, and
// the right page at another block number).

#include "pgformat/page_checksum.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pgformat/page_header.h"
#include "pgformat/relation_file_name.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

constexpr std::uint32_t kSegmentBlocks = 131072;

const std::uint8_t* page_at(const std::string& bytes, std::size_t block) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data()) + block * kChecksumPageBytes;
}

TEST(PageChecksum, EqualsTheServersOnEveryPageOfAChecksummedCluster) {
    std::size_t pages = 0, zero_pages = 0, files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pg16_data("checksums"))) {
        const fs::path& path = entry.path();
        const std::string folder = path.parent_path().parent_path().filename().string();
        RelationFileName name;
        if (!entry.is_regular_file() || !parse_relation_file_name(path.filename().string(), name) ||
            (folder != "base" && path.parent_path().filename() != "global"))
            continue;
        const std::string bytes = read_binary(path);
        ASSERT_EQ(bytes.size() % kChecksumPageBytes, 0u) << path;
        ++files;
        for (std::size_t i = 0; i < bytes.size() / kChecksumPageBytes; ++i) {
            const std::uint8_t* page = page_at(bytes, i);
            if (page_is_all_zero(page, kChecksumPageBytes)) {
                ++zero_pages;
                continue;
            }
            const auto block = static_cast<std::uint32_t>(name.segment * kSegmentBlocks + i);
            ASSERT_EQ(pg_checksum_page(page, block), stored_page_checksum(page))
                << path << " block " << block;
            ++pages;
        }
    }
    EXPECT_GT(files, 500u);
    EXPECT_GT(pages, 1000u);
}

TEST(PageChecksum, AnyChangedByteOrAnotherBlockNumberFails) {
    const fs::path file = pg16_data("checksums") / "global" / "1262";  // pg_database
    std::string bytes = read_binary(file);
    ASSERT_GE(bytes.size(), kChecksumPageBytes);
    auto* page = reinterpret_cast<std::uint8_t*>(bytes.data());
    ASSERT_TRUE(page_checksum_matches(page, 0));
    EXPECT_FALSE(page_checksum_matches(page, 1)) << "a page moved to another block";
    EXPECT_FALSE(page_checksum_matches(page, kSegmentBlocks)) << "block 0 of the next segment";
    // A byte of the LSN, of pd_lower, of the first line pointer, of the first tuple and the
    // page's last byte (a 16-bit sum can miss some change; these are the ones damage hits).
    const std::size_t upper = static_cast<std::size_t>(page[14] | page[15] << 8);
    for (const std::size_t at : {std::size_t{0}, std::size_t{12}, std::size_t{24}, upper,
                                 std::size_t{kChecksumPageBytes - 1}}) {
        page[at] ^= 0x01;
        EXPECT_FALSE(page_checksum_matches(page, 0)) << "byte " << at;
        page[at] ^= 0x01;
    }
    // pd_checksum itself takes no part in the sum.
    const std::uint16_t stored = stored_page_checksum(page);
    page[8] ^= 0xFF;
    EXPECT_EQ(pg_checksum_page(page, 0), stored);
    EXPECT_FALSE(page_checksum_matches(page, 0));
}

}  // namespace
}  // namespace zediz::internal
