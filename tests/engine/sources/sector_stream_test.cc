// Raw image streams and the range check, against images made by dd and sha256sum.

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>

#include "sources/sector_stream.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::TempDir;

// Exercises raw sector streams on real files, then the start and count check that decides which
// part of a source is scanned. The stream tests build an image, open it and compare sector counts,
// bytes and error tokens with what the file holds. The range tests need no file: they hand over a
// start, a count and a total and look at the two outputs. Both parameterised suites keep their
// inputs in a case table below the test body.
class RawImageSizes : public ::testing::TestWithParam<uint64_t> {};

// Every whole sector reads back as the image's bytes; a partial last sector is dropped.
TEST_P(RawImageSizes, EverySectorMatchesTheImage) {
    TempDir dir;
    const auto image = dir / "disk.img";
    zediz::testing::make_random_file(image, GetParam());
    std::string error;
    auto stream = open_raw_image_stream(image.string(), &error);
    ASSERT_NE(stream, nullptr) << error;
    EXPECT_EQ(stream->format_name(), "raw");
    const uint64_t sectors = GetParam() / 512;
    ASSERT_EQ(stream->sector_count(), sectors);
    // Sizes 0 and 511 open successfully but hold no whole sector, so there is nothing to hash.
    if (sectors == 0) return;
    // The file hash stops at the last whole sector: of 4097 bytes, 8 sectors or 4096 bytes count.
    EXPECT_EQ(zediz::testing::stream_sha256(*stream, 7),
              zediz::testing::file_prefix_sha256(image, sectors * 512));
}

INSTANTIATE_TEST_SUITE_P(OddSizes, RawImageSizes,
                         ::testing::Values(0, 511, 512, 1000, 4097, 1048576 + 13, 3 * 1048576));

TEST(RawSectorStream, RefusesRequestsOutsideTheStream) {
    TempDir dir;
    zediz::testing::write_file(dir / "disk.img", zediz::testing::pattern_bytes(10 * 512, 1));
    auto stream = open_raw_image_stream((dir / "disk.img").string(), nullptr);
    ASSERT_NE(stream, nullptr);
    // Valid sectors are 0 to 9. The last two cases catch a check that adds start and count:
    // UINT64_MAX + 1 wraps to 0 in 64 bits, and 1 + UINT32_MAX does so in 32.
    struct Case {
        uint64_t first;
        uint32_t count;
    } cases[] = {{0, 0}, {10, 1}, {9, 2}, {UINT64_MAX, 1}, {1, UINT32_MAX}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = {7};
        std::string error;
        EXPECT_FALSE(stream->read_sectors(c.first, c.count, bytes, &error)) << c.first;
        EXPECT_EQ(error, "scan_read_range_invalid");
        EXPECT_EQ(bytes, std::vector<uint8_t>{7}) << "a refused request leaves bytes alone";
    }
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(stream->read_sectors(9, 1, bytes, nullptr));
    EXPECT_EQ(bytes.size(), 512u);
}

// A file that shrinks after opening: reads past the new end fail, reads inside still work.
TEST(RawSectorStream, ShrunkImageFailsPastTheEndAndRecovers) {
    TempDir dir;
    const auto image = dir / "disk.img";
    const std::string data = zediz::testing::pattern_bytes(100 * 512, 2);
    zediz::testing::write_file(image, data);
    auto stream = open_raw_image_stream(image.string(), nullptr);
    ASSERT_NE(stream, nullptr);
    // The stream still counts 100 sectors, so a request for 40 to 59 passes the range check and
    // fails in the read itself, which gives a different token. Sectors 40 to 49 still exist, yet
    // no partial data is returned.
    std::filesystem::resize_file(image, 50 * 512);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(stream->read_sectors(40, 20, bytes, &error));
    EXPECT_EQ(error, "scan_sector_read_failed");
    EXPECT_TRUE(bytes.empty());
    ASSERT_TRUE(stream->read_sectors(10, 2, bytes, &error));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data.substr(10 * 512, 1024));
}

TEST(RawSectorStream, OpenFailures) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(open_raw_image_stream((dir / "missing").string(), &error), nullptr);
    EXPECT_EQ(error, "scan_source_size_invalid");
}

// Images at and past the 64 TiB limit, as sparse files so that nothing is written. Most disk
// file systems cap a file below 64 TiB; tmpfs does not, so /dev/shm is tried first.
TEST(RawSectorStream, SizeLimit) {
    std::error_code ec;
    std::filesystem::path huge = "/dev/shm/varnholt_size_limit_" + std::to_string(::getpid());
    zediz::testing::write_file(huge, "");
    // The error_code overload turns a file system's refusal into a skip instead of an exception.
    std::filesystem::resize_file(huge, (kMaxSourceSectors + 1) * 512, ec);
    if (ec) {
        std::filesystem::remove(huge, ec);
        GTEST_SKIP() << "no file system here holds a 64 TiB sparse file: " << ec.message();
    }
    std::string error;
    EXPECT_EQ(open_raw_image_stream(huge.string(), &error), nullptr);
    EXPECT_EQ(error, "scan_source_size_invalid");
    // The 511 extra bytes make no whole sector, so the file sits exactly at the limit and must
    // open.
    std::filesystem::resize_file(huge, kMaxSourceSectors * 512 + 511);
    auto at_limit = open_raw_image_stream(huge.string(), &error);
    ASSERT_NE(at_limit, nullptr);
    EXPECT_EQ(at_limit->sector_count(), kMaxSourceSectors);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(at_limit->read_sectors(kMaxSourceSectors - 1, 1, bytes, &error)) << error;
    EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0));
    std::filesystem::remove(huge);
}

struct RangeCase {
    uint64_t start;
    uint64_t count;
    uint64_t total;
    bool ok;
    uint64_t out_start;
    uint64_t out_count;
};

class ScanSourceRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScanSourceRange, NarrowsOrRefuses) {
    const RangeCase& c = GetParam();
    ScanSourceSpec request;
    request.start_sector = c.start;
    request.sector_count = c.count;
    // 77 is no case's expected output, so the checks prove that both values are written, even on
    // refusal, where they become 0.
    uint64_t start = 77;
    uint64_t count = 77;
    std::string error;
    EXPECT_EQ(check_scan_source_range(request, c.total, start, count, &error), c.ok);
    EXPECT_EQ(start, c.out_start);
    EXPECT_EQ(count, c.out_count);
    EXPECT_EQ(error, c.ok ? "" : "scan_sector_range_out_of_bounds");
}

// A count of 0 means up to the end: start 99 of 100 yields 1 sector. It is refused when nothing
// remains, as with start 100 or an empty source. With start 1 and UINT64_MAX the sum wraps to 0
// and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSourceRange,
    ::testing::Values(RangeCase{0, 0, 100, true, 0, 100}, RangeCase{99, 1, 100, true, 99, 1},
                      RangeCase{99, 0, 100, true, 99, 1}, RangeCase{99, 2, 100, false, 0, 0},
                      RangeCase{100, 0, 100, false, 0, 0}, RangeCase{0, 0, 0, false, 0, 0},
                      RangeCase{1, UINT64_MAX, 100, false, 0, 0},
                      RangeCase{0, 100, 100, true, 0, 100}));

}  // namespace
}  // namespace zediz::internal
