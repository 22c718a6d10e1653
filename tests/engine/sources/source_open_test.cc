// The source factory: kinds, path checks and format recognition from content only.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>

#include "sources/source_open.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;

// Opens small fixture files through open_scan_source and checks which stream format or which error
// token comes out. The parameterised suite builds the same folder for each case, then opens one
// entry of it with a given kind. The plain tests after it make their own files: they cover the
// empty image, the descriptor text test on bare bytes, and the read limits of a sparse stream.
struct SourceCase {
    const char* name;
    uint32_t kind;
    const char* file;    // name in the fixture folder (or an absolute path)
    const char* result;  // format name when a stream opens, else the error token
};

class SourceOpening : public ::testing::TestWithParam<SourceCase> {
  protected:
    void SetUp() override {
        zediz::testing::write_file(dir / "empty", "");
        zediz::testing::write_file(dir / "text", "just some text\nrw but no key\n");
        // Too short for a header, but the magic already selects the sparse reader, so detection
        // reports a truncated header and does not fall back to raw.
        zediz::testing::write_file(dir / "kdmv_short", "KDMV\x01\0\0\0");
        zediz::testing::write_file(dir / "a.img", std::string(4 * 512, 'a'));
        // Has no marker line, so it is recognised by the createtype key together with "rw ",
        // whatever the case of the letters.
        zediz::testing::write_file(dir / "mixed_case",
                                   "CreateType=\"monolithicFlat\"\nRw 4 FLAT \"a.img\"\n");
        zediz::testing::write_file(dir / "marker_only",
                                   "# Disk DescriptorFile\nRW 4 FLAT \"a.img\" 0\n");
        zediz::testing::SparseHeaderFields f;
        f.capacity = 16;
        zediz::testing::SparseImage sparse(f);
        sparse.pad_to(4096);
        sparse.write(dir / "sparse.vmdk");
        fs::create_directory(dir / "folder");
        fs::create_symlink("a.img", dir / "link");
        // A plain blocking open of a FIFO waits for a writer, so this entry would hang the test if
        // the file type were not checked first.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
    TempDir dir;
};

TEST_P(SourceOpening, OpensTheRightKindOrRefuses) {
    const SourceCase& c = GetParam();
    // An empty name must stay empty: joined to the folder it would name the folder itself and give
    // the directory error instead of the missing path one.
    const std::string path =
        c.file[0] == '/' || c.file[0] == '\0' ? std::string(c.file) : (dir / c.file).string();
    // A successful open must clear old text, which an initially empty string could not show.
    std::string error = "stale";
    auto stream = open_scan_source(ScanSourceSpec{c.kind, path, 0, 0}, &error);
    // A case that opens when it should fail is caught too, because its format name is then
    // compared with the error token.
    if (stream != nullptr) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(stream->format_name(), c.result);
    } else {
        EXPECT_EQ(error, c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceOpening,
    ::testing::Values(SourceCase{"Kind7", 7, "a.img", "scan_source_kind_invalid"},
                      SourceCase{"EmptyPath", 0, "", "scan_source_path_required"},
                      SourceCase{"Missing", 0, "missing", "scan_source_not_found"},
                      SourceCase{"FolderKind0", 0, "folder", "scan_source_directory_rejected"},
                      SourceCase{"FolderKind1", 1, "folder", "scan_source_directory_rejected"},
                      SourceCase{"FolderKind3", 3, "folder", "scan_source_directory_rejected"},
                      SourceCase{"Fifo", 0, "fifo", "scan_source_not_regular_file"},
                      SourceCase{"CharacterDevice", 1, "/dev/null", "scan_source_not_regular_file"},
                      SourceCase{"EmptyFile", 0, "empty", "raw"},
                      SourceCase{"EmptyFileAsVmdk", 3, "empty", "vmdk_container_unsupported"},
                      SourceCase{"TruncatedSparseHeader", 0, "kdmv_short",
                                 "truncated sparse VMDK header"},
                      SourceCase{"SparseAsRaw", 1, "sparse.vmdk", "raw"},
                      SourceCase{"SparseDetected", 0, "sparse.vmdk", "vmdk_sparse_v1"},
                      SourceCase{"SparseNamed", 3, "sparse.vmdk", "vmdk_sparse_v1"},
                      SourceCase{"TextAsVmdk", 3, "text", "vmdk_container_unsupported"},
                      SourceCase{"TextDetected", 0, "text", "raw"},
                      SourceCase{"MixedCaseDescriptor", 0, "mixed_case", "vmdk_descriptor"},
                      SourceCase{"MarkerDescriptor", 3, "marker_only", "vmdk_descriptor"},
                      SourceCase{"DescriptorAsRaw", 1, "marker_only", "raw"},
                      SourceCase{"Symlink", 0, "link", "raw"}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// Opening accepts a file with zero sectors; the range check is what refuses it, since a count of 0
// finds nothing left to cover.
TEST(SourceOpening, EmptyRawImageHasNoScanRange) {
    TempDir dir;
    zediz::testing::write_file(dir / "empty", "");
    ScanSourceSpec request{0, (dir / "empty").string(), 0, 0};
    std::string error;
    auto stream = open_scan_source(request, &error);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->sector_count(), 0u);
    uint64_t start = 0;
    uint64_t count = 0;
    EXPECT_FALSE(check_scan_source_range(request, stream->sector_count(), start, count, &error));
    EXPECT_EQ(error, "scan_sector_range_out_of_bounds");
}

// The marker may stand anywhere but needs its space after the #. Otherwise both createtype and "rw
// " must occur, and a tab does not replace the space. The explicit length 16 keeps the NUL bytes,
// at which a plain literal would end.
TEST(SourceOpening, DescriptorTextTest) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    EXPECT_TRUE(looks_like_vmdk_descriptor(bytes("xx# Disk DescriptorFile")));
    EXPECT_TRUE(looks_like_vmdk_descriptor(bytes(std::string("\0CREATETYPE\0RW \0", 16))));
    EXPECT_FALSE(looks_like_vmdk_descriptor(bytes("createtype only")));
    EXPECT_FALSE(looks_like_vmdk_descriptor(bytes("createtype rw\tx")));
    EXPECT_FALSE(looks_like_vmdk_descriptor(bytes("#disk descriptorfile")));
}

TEST(SparseSectorStream, ReadLimitsAndFailures) {
    TempDir dir;
    zediz::testing::SparseHeaderFields f;
    f.capacity = 8388608;  // 4 GiB: room for a read of more than the largest allowed
    f.grain_size = 8;
    f.entries_per_table = 512;
    zediz::testing::SparseImage image(f);
    // Table 0 starts at byte 1024, inside the directory's own range. The entry for grain 1 at byte
    // 1028 is therefore also directory entry (1028 - 512) / 4 = 129, so reads added here should
    // avoid table 129, sectors 528384 to 532479.
    image.put_u32(512, 2);
    image.put_u32(1024 + 4, 900000);  // grain 1 lies far past the end of the file
    // Each table maps 512 * 8 = 4096 sectors, so 8388608 sectors need 2048 directory entries of 4
    // bytes.
    image.pad_to(512 + 2048 * 4);     // the whole grain directory
    image.write(dir / "s.vmdk");
    std::string error;
    auto stream = open_scan_source(ScanSourceSpec{3, (dir / "s.vmdk").string(), 0, 0}, &error);
    ASSERT_NE(stream, nullptr) << error;
    EXPECT_EQ(stream->sector_count(), 8388608u);
    std::vector<uint8_t> bytes = {9};
    EXPECT_FALSE(stream->read_sectors(0, 0, bytes, &error));
    EXPECT_EQ(error, "scan_read_range_invalid");
    EXPECT_FALSE(stream->read_sectors(0, kMaxSparseReadSectors + 1, bytes, &error));
    EXPECT_EQ(error, "scan_read_range_invalid");
    EXPECT_FALSE(stream->read_sectors(8388608, 1, bytes, &error));
    EXPECT_EQ(error, "scan_read_range_invalid");
    // Sector 8 is the first of grain 1. The range and the table entry are fine, so the failure
    // comes from reading the grain's data and has its own token.
    EXPECT_FALSE(stream->read_sectors(8, 1, bytes, &error));
    EXPECT_EQ(error, "vmdk_sparse_sector_read_failed");
    EXPECT_TRUE(bytes.empty());
    // Grain 0 has a zero entry, meaning unallocated, and reads as zeros. The earlier failure does
    // not stop the stream from working.
    ASSERT_TRUE(stream->read_sectors(0, 8, bytes, &error)) << error;
    EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0));
    // Ends exactly at capacity, 8388600 + 8, and uses directory entry 2047, the last four bytes of
    // the padded file.
    ASSERT_TRUE(stream->read_sectors(8388600, 8, bytes, &error)) << error;
}

}  // namespace
}  // namespace zediz::internal
