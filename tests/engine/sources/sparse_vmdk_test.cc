// The sparse reader on hand-made files: header refusals, grain mapping, zero grains, grains
// and grain tables beyond the end of the file, the embedded-descriptor parent test and the
// memory bound.

#include <gtest/gtest.h>
#include <fstream>

#include "sources/path_reads.h"
#include "sources/source_open.h"
#include "sources/sparse_vmdk.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::SparseHeaderFields;
using zediz::testing::SparseImage;
using zediz::testing::TempDir;

SparseHeaderFields small_geometry() {
    SparseHeaderFields f;
    f.capacity = 64;  // sectors: two tables of 4 grains of 8 sectors
    f.grain_size = 8;
    f.entries_per_table = 4;
    f.directory_offset = 1;
    return f;
}

struct HeaderCase {
    const char* name;
    void (*mutate)(SparseHeaderFields&);
    const char* sentence;
};

class SparseHeaderRefusals : public ::testing::TestWithParam<HeaderCase> {};

// Every refusal has its sentence, and the path reads then serve the file as plain bytes.
TEST_P(SparseHeaderRefusals, GivesTheSentenceAndPathReadsSeeAPlainFile) {
    TempDir dir;
    SparseHeaderFields fields = small_geometry();
    GetParam().mutate(fields);
    SparseImage image(fields);
    image.put_bytes(7 * 512, "parentCID=1234abcd\nparentFileNameHint=\"base.vmdk\"\n");
    image.pad_to(4096);
    image.write(dir / "bad.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "bad.vmdk").string());
    EXPECT_FALSE(reader.is_open());
    EXPECT_EQ(reader.error_text(), GetParam().sentence);
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(reader.read_bytes(0, 512, bytes));
    EXPECT_EQ(path_byte_size((dir / "bad.vmdk").string()), 4096);
    ASSERT_TRUE(read_path_range((dir / "bad.vmdk").string(), 0, 4, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "KDMV");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SparseHeaderRefusals,
    ::testing::Values(
        HeaderCase{"Version2", [](SparseHeaderFields& f) { f.version = 2; },
                   "unsupported sparse VMDK header version"},
        HeaderCase{"Version3", [](SparseHeaderFields& f) { f.version = 3; },
                   "unsupported sparse VMDK header version"},
        HeaderCase{"CompressedFlag", [](SparseHeaderFields& f) { f.flags = 1u << 16; },
                   "compressed/streamOptimized VMDK grains are not supported"},
        HeaderCase{"MarkersFlag", [](SparseHeaderFields& f) { f.flags = 3u | 1u << 17; },
                   "compressed/streamOptimized VMDK grains are not supported"},
        HeaderCase{"CompressionAlgorithm", [](SparseHeaderFields& f) { f.compression = 1; },
                   "compressed/streamOptimized VMDK grains are not supported"},
        HeaderCase{"ZeroCapacity", [](SparseHeaderFields& f) { f.capacity = 0; },
                   "invalid sparse VMDK geometry"},
        HeaderCase{"ZeroGrain", [](SparseHeaderFields& f) { f.grain_size = 0; },
                   "invalid sparse VMDK geometry"},
        HeaderCase{"ZeroEntries", [](SparseHeaderFields& f) { f.entries_per_table = 0; },
                   "invalid sparse VMDK geometry"},
        HeaderCase{"ZeroDirectory", [](SparseHeaderFields& f) { f.directory_offset = 0; },
                   "invalid sparse VMDK geometry"},
        HeaderCase{"HugeGrain", [](SparseHeaderFields& f) { f.grain_size = 65537; },
                   "unsupported sparse VMDK grain geometry"},
        HeaderCase{"HugeTable", [](SparseHeaderFields& f) { f.entries_per_table = 65537; },
                   "unsupported sparse VMDK grain geometry"},
        HeaderCase{"CapacityOverLimit", [](SparseHeaderFields& f) { f.capacity = 0x2000000001ULL; },
                   "sparse VMDK capacity exceeds safety limit"},
        HeaderCase{"DirectoryOverLimit",
                   [](SparseHeaderFields& f) { f.directory_offset = 0x3FFFFFFE000001ULL; },
                   "sparse VMDK grain directory offset overflows"},
        HeaderCase{"TooManyTables",
                   [](SparseHeaderFields& f) {
                       f.capacity = 0x2000000000ULL;
                       f.grain_size = 1;
                       f.entries_per_table = 1;
                   },
                   "sparse VMDK grain directory geometry overflows"},
        HeaderCase{"EmbeddedParent",
                   [](SparseHeaderFields& f) {
                       f.descriptor_offset = 7;  // the test image puts text there
                       f.descriptor_size = 1;
                   },
                   "vmdk_parent_or_snapshot_unsupported"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(SparseVmdkReader, FileLevelRefusals) {
    TempDir dir;
    SparseVmdkReader reader;
    reader.open((dir / "missing.vmdk").string());
    EXPECT_EQ(reader.error_text(), "cannot open sparse VMDK");
    zediz::testing::write_file(dir / "short.vmdk", "KDMV\x01\0\0\0");
    reader.open((dir / "short.vmdk").string());
    EXPECT_EQ(reader.error_text(), "truncated sparse VMDK header");
    zediz::testing::write_file(dir / "magic.vmdk", std::string(512, 'K'));
    reader.open((dir / "magic.vmdk").string());
    EXPECT_EQ(reader.error_text(), "invalid sparse VMDK magic");
    EXPECT_FALSE(reader.is_open());
}

// The image the small geometry describes, with the virtual disk it should read as.
struct SmallDisk {
    SparseImage image{small_geometry()};
    std::string expected = std::string(64 * 512, '\0');
};

// Grains 0 and 1 back to back at sectors 10 and 18, grain 2 entry 1 (zero), grain 3
// unallocated, second table absent.
SmallDisk make_small_disk() {
    SmallDisk d;
    d.image.put_u32(512, 2);  // directory: table 0 at sector 2, table 1 none
    d.image.put_u32(1024 + 0, 10);
    d.image.put_u32(1024 + 4, 18);
    d.image.put_u32(1024 + 8, 1);
    d.image.put_u32(1024 + 12, 0);
    const std::string g0 = zediz::testing::pattern_bytes(4096, 10);
    const std::string g1 = zediz::testing::pattern_bytes(4096, 11);
    d.image.put_bytes(10 * 512, g0);
    d.image.put_bytes(18 * 512, g1);
    d.expected.replace(0, 4096, g0);
    d.expected.replace(4096, 4096, g1);
    return d;
}

TEST(SparseVmdkReader, ReadsEveryRangeOfTheVirtualDisk) {
    TempDir dir;
    SmallDisk d = make_small_disk();
    d.image.write(dir / "d.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "d.vmdk").string());
    ASSERT_TRUE(reader.is_open()) << reader.error_text();
    EXPECT_EQ(reader.capacity(), 64);
    const int64_t size = 64 * 512;
    const int64_t points[] = {0, 1, 511, 2048, 4095, 4096, 8191, 8192, 12288, 16383, 16384, 32767};
    // One buffer for every read, first filled with garbage: zero grains must be cleared.
    std::vector<uint8_t> bytes(size, 0xAB);
    for (int64_t offset : points) {
        for (int64_t length : {1, 512, 4096, 6000, 16384, 32768}) {
            const bool inside = offset + length <= size;
            EXPECT_EQ(reader.read_bytes(offset, static_cast<int32_t>(length), bytes), inside)
                << offset << "+" << length;
            if (inside) {
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                          d.expected.substr(static_cast<size_t>(offset), length))
                    << offset << "+" << length;
            } else {
                EXPECT_TRUE(bytes.empty());
                bytes.assign(size, 0xAB);
            }
        }
    }
    EXPECT_TRUE(reader.read_bytes(size - 512, 512, bytes));  // ends exactly at capacity
    EXPECT_FALSE(reader.read_bytes(size - 511, 512, bytes));
    EXPECT_FALSE(reader.read_bytes(-1, 1, bytes));
    EXPECT_FALSE(reader.read_bytes(0, 0, bytes));
    EXPECT_FALSE(reader.read_bytes(0, -5, bytes));
}

// 64 KiB grains: neighbours in the file (entries 1000 and 1128, served by one read) and
// apart (1000 and 2000, two reads) give the same virtual bytes for a read across them.
TEST(SparseVmdkReader, ReadAcrossNeighbouringAndDistantGrains) {
    for (uint32_t second : {1128u, 2000u}) {
        TempDir dir;
        SparseHeaderFields f;
        f.capacity = 1024;
        f.grain_size = 128;
        f.entries_per_table = 512;
        f.directory_offset = 1;
        SparseImage image(f);
        image.put_u32(512, 2);
        image.put_u32(1024, 1000);
        image.put_u32(1028, second);
        const std::string g0 = zediz::testing::pattern_bytes(65536, 1);
        const std::string g1 = zediz::testing::pattern_bytes(65536, 2);
        image.put_bytes(1000 * 512, g0);
        image.put_bytes(uint64_t{second} * 512, g1);
        image.write(dir / "g.vmdk");
        SparseVmdkReader reader;
        reader.open((dir / "g.vmdk").string());
        ASSERT_TRUE(reader.is_open()) << reader.error_text();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(reader.read_bytes(32768, 65536, bytes)) << second;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), g0.substr(32768) + g1.substr(0, 32768))
            << second;
        ASSERT_TRUE(reader.read_bytes(0, 3 * 65536, bytes)) << second;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), g0 + g1 + std::string(65536, '\0'));
    }
}

TEST(SparseVmdkReader, GrainBeyondTheFileFailsOnlyThatRead) {
    TempDir dir;
    SmallDisk d = make_small_disk();
    d.image.put_u32(1024 + 12, 5000);  // grain 3 at sector 5000, far past the end
    d.image.write(dir / "d.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "d.vmdk").string());
    ASSERT_TRUE(reader.is_open());
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(reader.read_bytes(3 * 4096, 512, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(reader.read_bytes(0, 4 * 4096, bytes));
    ASSERT_TRUE(reader.read_bytes(0, 3 * 4096, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), d.expected.substr(0, 3 * 4096));
}

// A directory that lies wholly past the end leaves no grain readable: the file is refused
// at open, and the path reads answer neither the disk nor the file's own bytes.
TEST(SparseVmdkReader, DirectoryPastTheEndIsRefused) {
    TempDir dir;
    SparseHeaderFields f = small_geometry();
    f.directory_offset = 100000;
    SparseImage image(f);
    image.pad_to(4096);
    image.write(dir / "d.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "d.vmdk").string());
    EXPECT_FALSE(reader.is_open());
    EXPECT_TRUE(reader.disk_unreadable());
    EXPECT_EQ(reader.error_text(), "sparse VMDK grain directory lies outside the file");
    std::vector<uint8_t> bytes(7, 1);
    SparseReadFailure failure = SparseReadFailure::none;
    EXPECT_FALSE(reader.read_bytes(0, 512, bytes, &failure));
    EXPECT_EQ(failure, SparseReadFailure::refused);
    EXPECT_FALSE(read_path_range((dir / "d.vmdk").string(), 0, 4, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(path_byte_size((dir / "d.vmdk").string()), -1);

    // The directory's first byte at the last byte of the file is still inside.
    f.directory_offset = 7;
    SparseImage inside(f);
    inside.pad_to(7 * 512 + 1);
    inside.write(dir / "inside.vmdk");
    reader.open((dir / "inside.vmdk").string());
    EXPECT_TRUE(reader.is_open()) << reader.error_text();
}

// Entries of the directory or of a table that lie past the end of the file were never read:
// the grains they map fail to read, with that cause, while every entry read still counts.
// Grain 0 (at sector 3) holds a pattern; the small geometry has two tables of four grains.
struct CutCase {
    const char* name;
    uint64_t directory_offset;
    void (*build)(SparseImage&);
    std::vector<bool> readable;  // per grain
};

const CutCase kCutCases[] = {
    // Table 0 ends the file: entry 0 and half of entry 1 are there; table 1 is absent.
    {"TableCutByTheEnd",
     1,
     [](SparseImage& i) {
         i.put_u32(512, 11);
         i.put_u32(11 * 512, 3);
         i.put_bytes(11 * 512 + 4, std::string("\x07\x00", 2));
     },
     {true, false, false, false, true, true, true, true}},
    // The directory ends the file after entry 0 (table 0 before it, whole).
    {"DirectoryCutByTheEnd",
     11,
     [](SparseImage& i) {
         i.put_u32(2 * 512, 3);
         i.put_u32(2 * 512 + 4, 1);
         i.put_u32(11 * 512, 2);
     },
     {true, true, true, true, false, false, false, false}},
    // Table 1 wholly past the end, as an entry of 0xFFFFFFF0 places it.
    {"TableFarPastTheEnd",
     1,
     [](SparseImage& i) {
         i.put_u32(512, 2);
         i.put_u32(516, 0xFFFFFFF0u);
         i.put_u32(2 * 512, 3);
         i.pad_to(11 * 512);
     },
     {true, true, true, true, false, false, false, false}},
};

class SparseEntriesPastTheEnd : public ::testing::TestWithParam<CutCase> {};

TEST_P(SparseEntriesPastTheEnd, FailTheirGrainsOnly) {
    TempDir dir;
    SparseHeaderFields f = small_geometry();
    f.directory_offset = GetParam().directory_offset;
    SparseImage image(f);
    const std::string g0 = zediz::testing::pattern_bytes(4096, 3);
    image.put_bytes(3 * 512, g0);
    GetParam().build(image);
    image.write(dir / "d.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "d.vmdk").string());
    ASSERT_TRUE(reader.is_open()) << reader.error_text();
    std::vector<uint8_t> bytes;
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        SparseReadFailure failure = SparseReadFailure::none;
        const bool ok = reader.read_bytes(k * 4096, 4096, bytes, &failure);
        ASSERT_EQ(ok, GetParam().readable[k]);
        if (!ok) {
            EXPECT_EQ(failure, SparseReadFailure::grain_table_unreadable);
            EXPECT_TRUE(bytes.empty());
        } else {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                      k == 0 ? g0 : std::string(4096, '\0'));
        }
    }
    SparseReadFailure whole = SparseReadFailure::none;
    EXPECT_FALSE(reader.read_bytes(0, 8 * 4096, bytes, &whole));
    EXPECT_EQ(whole, SparseReadFailure::grain_table_unreadable);

    // As a scan source the unreadable grains fail with that cause, the others read.
    ScanSourceSpec spec;
    spec.kind = 3;
    spec.path = (dir / "d.vmdk").string();
    std::string error;
    std::unique_ptr<SectorStream> stream = open_scan_source(spec, &error);
    ASSERT_NE(stream, nullptr) << error;
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        std::string token;
        EXPECT_EQ(stream->read_sectors(static_cast<uint64_t>(k) * 8, 8, bytes, &token),
                  GetParam().readable[k]);
        EXPECT_EQ(token, GetParam().readable[k] ? "" : "vmdk_sparse_grain_table_unreadable");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseEntriesPastTheEnd, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return info.param.name;
                         });

// A table found unreadable is kept as such: once the file has grown to hold it, the reader
// that met it still fails without reading the file again, and a new reader reads it.
TEST(SparseVmdkReader, AnUnreadableTableIsNotReadAgain) {
    TempDir dir;
    SparseImage image(small_geometry());
    kCutCases[0].build(image);
    image.write(dir / "d.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "d.vmdk").string());
    ASSERT_TRUE(reader.is_open()) << reader.error_text();
    std::vector<uint8_t> bytes;
    ASSERT_FALSE(reader.read_bytes(4096, 512, bytes));
    SparseImage grown = image;
    grown.put_u32(11 * 512 + 4, 1);
    grown.put_u32(11 * 512 + 8, 1);
    grown.put_u32(11 * 512 + 12, 1);
    grown.write(dir / "d.vmdk");  // rewritten in place: the reader's descriptor sees it
    EXPECT_FALSE(reader.read_bytes(4096, 512, bytes));
    SparseVmdkReader fresh;
    fresh.open((dir / "d.vmdk").string());
    ASSERT_TRUE(fresh.read_bytes(4096, 512, bytes));
    EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0));
}

TEST(SparseVmdkReader, EmbeddedDescriptorWithoutParentIsAccepted) {
    TempDir dir;
    SparseHeaderFields f = small_geometry();
    f.descriptor_offset = 7;
    f.descriptor_size = 1;
    SparseImage image(f);
    image.put_bytes(7 * 512, "# Disk DescriptorFile\nparentCID=ffffffff\n");
    image.pad_to(8 * 512);
    image.write(dir / "ok.vmdk");
    SparseVmdkReader reader;
    reader.open((dir / "ok.vmdk").string());
    EXPECT_TRUE(reader.is_open()) << reader.error_text();
}

#if !defined(__SANITIZE_ADDRESS__)
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
#endif

// One-sector grains, one entry per table and a capacity of 512 MiB: a million tables, each
// of them read once. The cache stays within its budget and the process does not grow.
TEST(SparseVmdkReader, TinyGrainHugeCapacityStaysWithinTheMemoryBound) {
    TempDir dir;
    SparseHeaderFields f;
    f.capacity = 1u << 20;
    f.grain_size = 1;
    f.entries_per_table = 1;
    f.directory_offset = 1;
    SparseImage image(f);
    const uint32_t table_sector = 1 + (4u << 20) / 512;
    for (uint32_t t = 0; t < f.capacity; ++t) image.put_u32(512 + uint64_t{4} * t, table_sector);
    image.put_u32(uint64_t{table_sector} * 512, 1);  // every grain reads as zeros
    image.pad_to(uint64_t{table_sector + 1} * 512);
    image.write(dir / "tiny.vmdk");

    SparseVmdkReader reader;
    reader.open((dir / "tiny.vmdk").string());
    ASSERT_TRUE(reader.is_open()) << reader.error_text();
#if !defined(__SANITIZE_ADDRESS__)
    const long before = resident_kib();
#endif
    std::vector<uint8_t> bytes;
    const int32_t chunk = 4 << 20;
    for (int64_t offset = 0; offset < reader.capacity() * 512; offset += chunk) {
        ASSERT_TRUE(reader.read_bytes(offset, chunk, bytes));
        ASSERT_EQ(bytes[0], 0);
        EXPECT_LE(reader.grain_table_cache_bytes(), kGrainTableCacheBudget);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // With AddressSanitizer freed memory sits in its quarantine; the budget above holds there.
    EXPECT_LT(resident_kib() - before, 64 * 1024);
#endif
}

}  // namespace
}  // namespace zediz::internal
