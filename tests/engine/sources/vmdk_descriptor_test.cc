// Descriptor disks over hand-made extent files: offsets, ZERO runs, reads across extents,
// sparse extents smaller or larger than their line, capacity limits and extent paths.

#include <gtest/gtest.h>
#include <filesystem>

#include "sources/source_open.h"
#include "sources/vmdk_descriptor.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;

// Checks the sectors and refusal tokens that come out of descriptor text laid over small files in
// a temporary folder. A test first writes its extent files with data_file or sparse_file, which
// return the bytes the disk should show, then hands the extent lines to parse or refusal and
// compares what read returns with slices of those bytes. The extent files have to exist before
// parse, because ranges and sparse headers are checked there and not at the first read. The path
// tests skip the stream and call resolve_vmdk_extent_path directly, and the last test goes through
// open_scan_source.
class DescriptorDisk : public ::testing::Test {
  protected:
    // Writes the descriptor and parses it from its bytes.
    std::unique_ptr<DescriptorSectorStream> parse(const std::string& text, std::string& error) {
        // The extent files lie in the same folder as this descriptor, and its path is passed along
        // with the text so that relative extent names resolve against that folder.
        zediz::testing::write_file(dir / "d.vmdk", text);
        return parse_vmdk_descriptor((dir / "d.vmdk").string(), text, &error);
    }
    std::string refusal(const std::string& text) {
        // A new string for each call, so a token left by an earlier refusal cannot pass for this
        // one.
        std::string error;
        EXPECT_EQ(parse(text, error), nullptr);
        return error;
    }
    // A data file of `sectors` sectors of pattern bytes.
    std::string data_file(const char* name, uint64_t sectors) {
        std::string data =
            zediz::testing::pattern_bytes(sectors * 512, static_cast<uint32_t>(sectors));
        zediz::testing::write_file(dir / name, data);
        return data;
    }
    // A hand-made sparse file of `capacity` sectors whose first grain holds pattern bytes.
    std::string sparse_file(const char* name, uint64_t capacity) {
        zediz::testing::SparseHeaderFields f;
        f.capacity = capacity;
        f.grain_size = 8;
        f.entries_per_table = 512;
        // The offsets are in sectors and form a chain: the directory is at sector 1 (byte 512),
        // its first entry points to the table at sector 2 (byte 1024), and the first table entry
        // points to the grain at sector 8 (byte 4096). A grain is 8 sectors, so it holds exactly
        // the 4096 pattern bytes.
        f.directory_offset = 1;
        zediz::testing::SparseImage image(f);
        image.put_u32(512, 2);
        image.put_u32(1024, 8);
        const std::string grain = zediz::testing::pattern_bytes(4096, 77);
        image.put_bytes(8 * 512, grain);
        image.write(dir / name);
        // No other table entry is set, so the disk is expected to read as zeros from sector 8 to
        // its capacity.
        std::string disk(capacity * 512, '\0');
        disk.replace(0, 4096, grain);
        return disk;
    }
    static std::string read(SectorStream& s, uint64_t first, uint32_t count) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(s.read_sectors(first, count, bytes, &error)) << error;
        return std::string(bytes.begin(), bytes.end());
    }
    TempDir dir;
};

TEST_F(DescriptorDisk, FlatExtentAtItsOffset) {
    const std::string exact = data_file("exact.img", 100);
    std::string error;
    auto s = parse("RW 100 FLAT \"exact.img\" 0\n", error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(s->sector_count(), 100u);
    EXPECT_EQ(read(*s, 0, 100), exact);

    // From sector 10 a file of 109 sectors has 99 left, one fewer than the line asks for.
    data_file("short.img", 109);
    EXPECT_EQ(refusal("RW 100 FLAT \"short.img\" 10\n"), "vmdk_flat_extent_range_invalid");
    // The largest 64-bit offset: adding 100 to it would wrap around to 99, which lies inside the
    // file, so a range test built on that sum would accept the line.
    EXPECT_EQ(refusal("RW 100 FLAT \"short.img\" 18446744073709551615\n"),
              "vmdk_flat_extent_range_invalid");
    // 10 + 100 = 110 sectors fit exactly, and disk sector 5 is then file sector 15.
    const std::string shifted = data_file("shifted.img", 110);
    s = parse("RW 100 FLAT \"shifted.img\" 10\n", error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(read(*s, 5, 3), shifted.substr(15 * 512, 3 * 512));
}

TEST_F(DescriptorDisk, FlatThenZeroInOneRead) {
    const std::string data = data_file("a.img", 100);
    std::string error;
    auto s = parse("RW 100 FLAT \"a.img\" 0\nRW 50 ZERO\n", error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(s->sector_count(), 150u);
    EXPECT_EQ(read(*s, 90, 20), data.substr(90 * 512, 10 * 512) + std::string(10 * 512, '\0'));
    // A reused buffer full of other bytes: the ZERO part is cleared.
    std::vector<uint8_t> bytes(150 * 512, 0xAB);
    // The buffer starts at 150 sectors and the read asks for 20, so comparing the whole buffer
    // also shows that it is cut to the requested size.
    ASSERT_TRUE(s->read_sectors(90, 20, bytes, &error));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              data.substr(90 * 512, 10 * 512) + std::string(10 * 512, '\0'));
    bytes = {5};
    // 140 + 11 ends at 151, one sector past the disk; a count of zero gets the same token below.
    EXPECT_FALSE(s->read_sectors(140, 11, bytes, &error));
    EXPECT_EQ(error, "scan_read_range_invalid");
    EXPECT_FALSE(s->read_sectors(0, 0, bytes, &error));
    EXPECT_EQ(error, "scan_read_range_invalid");
}

TEST_F(DescriptorDisk, ManyExtentsInOrder) {
    const std::string a = data_file("a.img", 3);
    const std::string b = data_file("b.img", 5);
    std::string error;
    auto s = parse("RW 3 FLAT \"a.img\"\nRW 2 ZERO\nRW 4 FLAT \"b.img\" 1\nRW 1 ZERO\n", error);
    ASSERT_NE(s, nullptr) << error;
    // Sectors 0-2 are a.img, 3-4 zeros, 5-8 are sectors 1-4 of b.img, and 9 is zeros. The loops
    // read each of the 55 ranges inside these ten sectors, so every extent border is crossed from
    // both sides.
    const std::string whole = a + std::string(1024, '\0') + b.substr(512) + std::string(512, '\0');
    for (uint64_t first = 0; first < 10; ++first) {
        for (uint32_t count = 1; first + count <= 10; ++count) {
            EXPECT_EQ(read(*s, first, count), whole.substr(first * 512, count * 512))
                << first << "+" << count;
        }
    }
}

TEST_F(DescriptorDisk, SparseExtentCapacity) {
    sparse_file("s.vmdk", 100);
    EXPECT_EQ(refusal("RW 200 SPARSE \"s.vmdk\"\n"), "vmdk_sparse_extent_too_small");
    std::string error;
    auto s = parse("RW 50 SPARSE \"s.vmdk\"\n", error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(s->sector_count(), 50u);
    // Calling sparse_file again rewrites the open file with the same bytes to get the expected
    // disk; another capacity here would change the file under the stream.
    EXPECT_EQ(read(*s, 0, 50), sparse_file("s.vmdk", 100).substr(0, 50 * 512));
    std::vector<uint8_t> bytes;
    // The sparse file has 100 sectors, but the limit is the 50 of the extent line.
    EXPECT_FALSE(s->read_sectors(49, 2, bytes, &error));
    zediz::testing::write_file(dir / "plain.vmdk", std::string(4096, 'p'));
    EXPECT_EQ(refusal("RW 8 SPARSE \"plain.vmdk\"\n"), "invalid sparse VMDK magic");
}

TEST_F(DescriptorDisk, SparseBackingLimits) {
    sparse_file("s.vmdk", 100);
    SparseExtentBacking backing;
    backing.reader().open((dir / "s.vmdk").string());
    ASSERT_TRUE(backing.reader().is_open());
    std::vector<uint8_t> bytes;
    std::string error;
    // An empty read, a read ending at sector 101 of 100, and a count whose byte size is 2^31. The
    // first pair is spelled out because the element type of the list is deduced from it.
    for (auto [first, count] : {std::pair<uint64_t, uint32_t>{0, 0}, {99, 2}, {0, 4194304}}) {
        EXPECT_FALSE(backing.read_sectors(first, count, bytes, &error));
        EXPECT_EQ(error, "vmdk_sparse_extent_range_invalid");
    }
    EXPECT_TRUE(backing.read_sectors(99, 1, bytes, &error));
}

TEST_F(DescriptorDisk, CapacityLimit) {
    std::string error;
    auto s = parse("RW 137438953471 ZERO\nRW 1 ZERO\n", error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_EQ(s->sector_count(), 137438953472u);
    // The last sector belongs to the second extent, so the sum of both lines reaches 2^37 sectors
    // and is still accepted. In the refusal below each line is within the limit by itself and the
    // total is one sector over.
    EXPECT_EQ(read(*s, 137438953471u, 1), std::string(512, '\0'));
    EXPECT_EQ(refusal("RW 137438953472 ZERO\nRW 1 ZERO\n"), "vmdk_descriptor_capacity_overflow");
}

TEST_F(DescriptorDisk, ShrunkFlatFileFailsTheReadOnly) {
    data_file("a.img", 100);
    std::string error;
    auto s = parse("RW 100 FLAT \"a.img\"\n", error);
    ASSERT_NE(s, nullptr);
    // The size was checked by parse, so the loss shows up when sectors 40-59 are read across the
    // new end at 50. The stream stays usable for sectors that are still there.
    fs::resize_file(dir / "a.img", 50 * 512);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(s->read_sectors(40, 20, bytes, &error));
    EXPECT_EQ(error, "vmdk_flat_extent_read_failed");
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(read(*s, 0, 1).size(), 512u);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// An empty token means the path is accepted.
struct PathCase {
    const char* name;
    const char* file_name;
    const char* token;
};

class ExtentPaths : public DescriptorDisk, public ::testing::WithParamInterface<PathCase> {};

// Names are tested before any file is touched; the data file exists in every case.
TEST_P(ExtentPaths, ResolveOrRefuse) {
    data_file("a.img", 4);
    fs::create_directory(dir / "sub");
    data_file("sub/b.img", 4);
    fs::create_directory(dir / "folder.img");
    std::string resolved;
    std::string error;
    // No d.vmdk is written here: the resolver needs the descriptor's folder, not the file itself.
    const bool ok =
        resolve_vmdk_extent_path((dir / "d.vmdk").string(), GetParam().file_name, resolved, &error);
    EXPECT_EQ(ok, std::string(GetParam().token).empty()) << error;
    EXPECT_EQ(error, GetParam().token);
    if (ok) {
        // The canonical form drops the "./" elements and any links in the temporary folder's own
        // path.
        EXPECT_EQ(fs::path(resolved), fs::canonical(dir / GetParam().file_name));
    }
}

// A ".." element is refused wherever it stands, even in sub/../a.img, which would lead back to a
// file inside the folder. Backslash and drive forms are refused on each platform, before the
// search for a file could answer vmdk_extent_not_found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtentPaths,
    ::testing::Values(
        PathCase{"Plain", "a.img", ""}, PathCase{"Subfolder", "sub/b.img", ""},
        PathCase{"DotElements", "./sub/./b.img", ""},
        PathCase{"Empty", "", "vmdk_extent_path_must_be_relative"},
        PathCase{"Absolute", "/etc/passwd", "vmdk_extent_path_must_be_relative"},
        PathCase{"Backslash", "\\a.img", "vmdk_extent_path_must_be_relative"},
        PathCase{"Unc", "\\\\server\\share\\a.img", "vmdk_extent_path_must_be_relative"},
        PathCase{"Drive", "c:\\a.img", "vmdk_extent_path_must_be_relative"},
        PathCase{"DotDotFirst", "../a.img", "vmdk_extent_path_escape_rejected"},
        PathCase{"DotDotInside", "sub/../a.img", "vmdk_extent_path_escape_rejected"},
        PathCase{"DotDotLast", "sub/..", "vmdk_extent_path_escape_rejected"},
        PathCase{"DotDotBackslash", "sub\\..\\a.img", "vmdk_extent_path_escape_rejected"},
        PathCase{"Missing", "nothing.img", "vmdk_extent_not_found"},
        PathCase{"Folder", "folder.img", "vmdk_extent_not_regular_file"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(DescriptorDisk, NulByteInANameNeverShortensIt) {
    data_file("a.img", 4);
    std::string resolved;
    std::string error;
    // The explicit length 7 keeps the NUL and the x. Cut at the NUL the name would be a.img, which
    // exists, and the call would succeed.
    EXPECT_FALSE(resolve_vmdk_extent_path((dir / "d.vmdk").string(), std::string("a.img\0x", 7),
                                          resolved, &error));
    EXPECT_EQ(error, "vmdk_extent_not_found");
}

TEST_F(DescriptorDisk, DescriptorInAMissingFolder) {
    std::string resolved;
    std::string error;
    EXPECT_FALSE(
        resolve_vmdk_extent_path((dir / "gone" / "d.vmdk").string(), "a.img", resolved, &error));
    EXPECT_EQ(error, "vmdk_descriptor_parent_invalid");
}

// Only the first 1 MiB of a descriptor file is read: extent lines after it are never seen.
TEST_F(DescriptorDisk, ExtentsPastTheFirstMegabyteAreNotSeen) {
    data_file("a.img", 4);
    std::string text = "# Disk DescriptorFile\ncreateType=\"monolithicFlat\"\n";
    // The text so far plus the dots make 2^20 bytes, and the "# " adds two more, so the RW line
    // starts just past the first MiB. The file a.img exists, so the extent would be usable if it
    // were seen.
    text += "# " + std::string((1 << 20) - text.size(), '.') + "\nRW 4 FLAT \"a.img\"\n";
    zediz::testing::write_file(dir / "big.vmdk", text);
    std::string error;
    EXPECT_EQ(open_scan_source(ScanSourceSpec{0, (dir / "big.vmdk").string(), 0, 0}, &error),
              nullptr);
    EXPECT_EQ(error, "vmdk_descriptor_has_no_extents");
}

}  // namespace
}  // namespace zediz::internal
