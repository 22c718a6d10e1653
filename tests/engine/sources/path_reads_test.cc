// Path reads on plain files and on sparse VMDK files (hand-made and made by qemu-img).

#include <gtest/gtest.h>
#include <filesystem>

#include "sources/path_reads.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::SparseHeaderFields;
using zediz::testing::SparseImage;
using zediz::testing::TempDir;

// A sparse file of 2,097,152 sectors (1 GiB) with every grain unallocated.
std::filesystem::path make_empty_sparse(const TempDir& dir, const char* name) {
    // The grain is 128 sectors (64 KiB), so the capacity gives 2097152 / 128 = 16384 grains, and
    // with 512 entries per table that makes 32 grain tables listed by the directory at sector 1.
    SparseHeaderFields f;
    f.capacity = 2097152;
    f.grain_size = 128;
    f.entries_per_table = 512;
    f.directory_offset = 1;
    SparseImage image(f);
    // Nothing is put into the directory, so it names no table and the whole virtual disk has to
    // read as zeros. The padded file is tiny next to the 1 GiB it describes, which lets a test
    // tell a size taken from the header from one taken from the file.
    image.pad_to(64 * 512);
    image.write(dir / name);
    return dir / name;
}

// A sparse file reports its capacity in bytes (2097152 * 512 = 1073741824), a plain file its own
// length, and a missing one -1 rather than 0, which keeps it distinct from an empty file.
TEST(PathByteSize, PlainSparseAndMissing) {
    TempDir dir;
    zediz::testing::write_file(dir / "plain", std::string(5000, 'p'));
    EXPECT_EQ(path_byte_size((dir / "plain").string()), 5000);
    EXPECT_EQ(path_byte_size((dir / "missing").string()), -1);
    EXPECT_EQ(path_byte_size(make_empty_sparse(dir, "s.vmdk").string()), 1073741824);
    // The first four bytes are the sparse magic, but 18 bytes cannot hold a header, so the size
    // must fall back to the plain length.
    zediz::testing::write_file(dir / "kdmv_text", "KDMV but no header");
    EXPECT_EQ(path_byte_size((dir / "kdmv_text").string()), 18);
}

// One read of the 5000-byte plain file. A row with `ok` false may still expect leading file bytes,
// because a short read reports failure and yet delivers what it found.
struct PlainReadCase {
    const char* name;
    uint64_t offset;
    int32_t length;
    bool ok;
    size_t from_file;  // leading bytes that come from the file, the rest zero
};

class PlainPathReads : public ::testing::TestWithParam<PlainReadCase> {};

TEST_P(PlainPathReads, FillsFromTheFileThenZeros) {
    TempDir dir;
    const std::string data = zediz::testing::pattern_bytes(5000, 9);
    zediz::testing::write_file(dir / "plain", data);
    const PlainReadCase& c = GetParam();
    // Starts with stale content, so a read that appended to the vector or left old bytes in place
    // would fail the size or content check.
    std::vector<uint8_t> bytes = {42, 42};
    EXPECT_EQ(read_path_range((dir / "plain").string(), c.offset, c.length, bytes), c.ok);
    // The size must equal the requested length even when the read returned false; the comparison
    // below then indexes a buffer of known size.
    ASSERT_EQ(bytes.size(), static_cast<size_t>(c.length));
    std::string expected(static_cast<size_t>(c.length), '\0');
    // The guard matters because `substr` throws when the offset lies beyond the data, as it does
    // in the PastEnd and HugeOffset rows.
    if (c.from_file > 0) expected.replace(0, c.from_file, data.substr(c.offset, c.from_file));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// TailPastEnd asks for 20 bytes at 4990, of which 5000 - 4990 = 10 exist. In HugeOffset, offset
// plus length wraps round to 3, so an end check done by plain 64-bit addition would take the range
// for a valid one.
INSTANTIATE_TEST_SUITE_P(Cases, PlainPathReads,
                         ::testing::Values(PlainReadCase{"Whole", 0, 5000, true, 5000},
                                           PlainReadCase{"Middle", 100, 3, true, 3},
                                           PlainReadCase{"PageOfShortFile", 0, 8192, false, 5000},
                                           PlainReadCase{"TailPastEnd", 4990, 20, false, 10},
                                           PlainReadCase{"PastEnd", 6000, 10, false, 0},
                                           PlainReadCase{"HugeOffset", UINT64_MAX - 4, 8, false, 0},
                                           PlainReadCase{"Empty", 0, 0, true, 0}),
                         [](const ::testing::TestParamInfo<PlainReadCase>& info) {
                             return info.param.name;
                         });

// The two failures leave different buffers: an unreadable file still gives the full length in
// zeros, while a negative length gives an empty vector.
TEST(ReadPathRange, MissingFileAndNegativeLength) {
    TempDir dir;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(read_path_range((dir / "missing").string(), 0, 8192, bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(8192, 0));
    zediz::testing::write_file(dir / "plain", "abc");
    EXPECT_FALSE(read_path_range((dir / "plain").string(), 0, -1, bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST(ReadPathRange, SparseFileReadsTheVirtualDisk) {
    TempDir dir;
    const auto sparse = make_empty_sparse(dir, "s.vmdk");
    std::vector<uint8_t> bytes;
    // This is the last 8192 bytes of the virtual disk, far beyond the end of the small file that
    // backs it. Moving the offset on by one byte, as below, crosses the capacity.
    ASSERT_TRUE(read_path_range(sparse.string(), 1073741824 - 8192, 8192, bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(8192, 0)) << "not the header bytes of the file";
    EXPECT_FALSE(read_path_range(sparse.string(), 1073741824 - 8191, 8192, bytes));
    EXPECT_TRUE(bytes.empty()) << "no fallback to the plain file";
    // A zero length fails on a sparse disk, although the same request succeeds on a plain file
    // (the Empty row above).
    EXPECT_FALSE(read_path_range(sparse.string(), 0, 0, bytes));
    EXPECT_FALSE(read_path_range(sparse.string(), UINT64_MAX, 1, bytes));
}

TEST(FindSparseVmdkReader, OneReaderPerSpelling) {
    TempDir dir;
    const auto sparse = make_empty_sparse(dir, "s.vmdk");
    // Lookups go by the path text: the same string must return the same pointer, while a "."
    // component, which `operator/` keeps, names the same file and still gets a reader of its own.
    CachedSparseReader* a = find_sparse_vmdk_reader(sparse.string());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(find_sparse_vmdk_reader(sparse.string()), a);
    CachedSparseReader* b = find_sparse_vmdk_reader((dir.path() / "." / "s.vmdk").string());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    zediz::testing::write_file(dir / "plain", "plain");
    EXPECT_EQ(find_sparse_vmdk_reader((dir / "plain").string()), nullptr);
    EXPECT_FALSE(has_sparse_vmdk_magic((dir / "missing").string()));
}

// A real qemu-img sparse disk through the path reads: size and bytes of the virtual disk.
TEST(ReadPathRange, QemuSparseDiskMatchesItsRawImage) {
    if (!zediz::testing::have_qemu_img()) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    TempDir dir;
    const auto raw = dir / "pages.raw";
    zediz::testing::make_random_file(raw, 3 * 1048576 + 8192);
    const auto vmdk = dir / "pages.vmdk";
    ASSERT_TRUE(
        zediz::testing::qemu_img("convert -q -f raw -O vmdk -o subformat=monolithicSparse " +
                                 zediz::testing::shell_quote(raw.string()) + " " +
                                 zediz::testing::shell_quote(vmdk.string())));
    const std::string disk = zediz::testing::read_file(raw);
    EXPECT_EQ(path_byte_size(vmdk.string()), static_cast<int64_t>(disk.size()));
    std::vector<uint8_t> page;
    // The offsets are the first page, one at 139264 in the middle, and the last page at 3145728,
    // which ends exactly at the end of the disk.
    for (uint64_t offset : {uint64_t{0}, uint64_t{8192} * 17, disk.size() - 8192}) {
        ASSERT_TRUE(read_path_range(vmdk.string(), offset, 8192, page)) << offset;
        EXPECT_EQ(std::string(page.begin(), page.end()), disk.substr(offset, 8192)) << offset;
    }
}

}  // namespace
}  // namespace zediz::internal
