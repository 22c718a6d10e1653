// VMDK disks made by qemu-img, read through the source factory: every sector equals the raw
// image they were made from, and the layouts the scanner must refuse are refused.

#include <gtest/gtest.h>
#include <filesystem>

#include "sources/path_reads.h"
#include "sources/source_open.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::qemu_img;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;

// Shared base of the tests here. A skip in SetUp keeps the test body from running, so no body has
// to check for qemu-img itself. Each test gets its own `dir`, so the fixed file names used below
// cannot collide between tests.
class QemuVmdk : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!zediz::testing::have_qemu_img())
            GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
    }
    // Converts `raw` into `vmdk` with the given subformat.
    static bool convert(const fs::path& raw, const fs::path& vmdk, const std::string& options) {
        // The options go into the command as they are, while both paths are quoted for the shell.
        // Several options can be passed in one string, separated by commas.
        return qemu_img("convert -q -f raw -O vmdk -o " + options + " " +
                        shell_quote(raw.string()) + " " + shell_quote(vmdk.string()));
    }
    static std::unique_ptr<SectorStream> open(uint32_t kind, const fs::path& path,
                                              std::string& error) {
        return open_scan_source(ScanSourceSpec{kind, path.string(), 0, 0}, &error);
    }
    // Opens a file that must be refused and returns the error text. The null check is an EXPECT,
    // so the text is returned either way and the caller's comparison still runs.
    static std::string open_error(uint32_t kind, const fs::path& path) {
        std::string error;
        auto stream = open(kind, path, error);
        EXPECT_EQ(stream, nullptr) << path;
        return error;
    }
    TempDir dir;
};

// A qemu-img subformat and the format name that the opened stream must report for it.
struct Layout {
    const char* subformat;
    const char* format_name;
};

// Takes the parameter through WithParamInterface, since TestWithParam would bring in a second
// ::testing::Test base beside the one from QemuVmdk.
class QemuLayouts : public QemuVmdk, public ::testing::WithParamInterface<Layout> {};

// A 3 MiB + 1 sector random image in every layout, detected (kind 0) and named (kind 3).
TEST_P(QemuLayouts, EverySectorMatchesTheRawImage) {
    const fs::path raw = dir / "disk.raw";
    // The extra 512 bytes make the length 3146240 bytes, or 6145 sectors, so the disk does not end
    // on a whole MiB and the tail has to be handled exactly.
    zediz::testing::make_random_file(raw, 3 * 1048576 + 512);
    const fs::path vmdk = dir / "disk.vmdk";
    ASSERT_TRUE(convert(raw, vmdk, std::string("subformat=") + GetParam().subformat));
    const std::string expected = zediz::testing::sha256sum_of(raw);
    // Both kinds must give the same stream: 0 has to recognise the format from the content, 3 is
    // told that it is a VMDK.
    for (uint32_t kind : {0u, 3u}) {
        std::string error;
        auto stream = open(kind, vmdk, error);
        ASSERT_NE(stream, nullptr) << error;
        EXPECT_EQ(stream->format_name(), GetParam().format_name);
        EXPECT_EQ(stream->sector_count(), 6145u);
        EXPECT_EQ(zediz::testing::stream_sha256(*stream, 333), expected) << "kind " << kind;
    }
}

// Only monolithicSparse keeps everything in one sparse file; the other three are opened through a
// descriptor text that names their extent files. At 3 MiB the twoGb layouts do not reach a split,
// which is left to QemuSplitLayouts.
INSTANTIATE_TEST_SUITE_P(Subformats, QemuLayouts,
                         ::testing::Values(Layout{"monolithicSparse", "vmdk_sparse_v1"},
                                           Layout{"monolithicFlat", "vmdk_descriptor"},
                                           Layout{"twoGbMaxExtentSparse", "vmdk_descriptor"},
                                           Layout{"twoGbMaxExtentFlat", "vmdk_descriptor"}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return info.param.subformat;
                         });

// The parameter is just the subformat, because both layouts here must report the same format name.
class QemuSplitLayouts : public QemuVmdk, public ::testing::WithParamInterface<const char*> {};

// Data written across the 2 GiB extent split of the twoGb layouts (a sparse raw image, so
// only the 4 MiB around the split take disk space).
TEST_P(QemuSplitLayouts, DataAcrossTheTwoGibSplitReadsBack) {
    const fs::path raw = dir / "big.raw";
    // 2 GiB + 4 MiB is 2151677952 bytes, or 4202496 sectors.
    const uint64_t size = (uint64_t{2} << 30) + (4u << 20);
    zediz::testing::write_file(raw, "");
    fs::resize_file(raw, size);
    // Random data runs from 2 MiB before the split to 2 MiB after it. The final 2 MiB of the disk
    // stay a hole and must read back as zeros.
    zediz::testing::write_random_at(raw, (uint64_t{2} << 30) - (2u << 20), 4u << 20);
    const fs::path vmdk = dir / "big.vmdk";
    ASSERT_TRUE(convert(raw, vmdk, std::string("subformat=") + GetParam()));
    size_t extent_files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        // Calling `rfind` with position 0 tests for a leading "big-", and the bool adds 0 or 1.
        // The raw image and the descriptor, big.raw and big.vmdk, have no dash and are not
        // counted.
        extent_files += entry.path().filename().string().rfind("big-", 0) == 0;
    }
    // With a single extent file the reads below would pass without ever crossing from one extent
    // to the next.
    ASSERT_GE(extent_files, 2u) << "qemu-img did not split the disk";
    std::string error;
    auto stream = open(0, vmdk, error);
    ASSERT_NE(stream, nullptr) << error;
    EXPECT_EQ(stream->format_name(), "vmdk_descriptor");
    ASSERT_EQ(stream->sector_count(), size / 512);
    EXPECT_TRUE(zediz::testing::stream_equals_file(*stream, raw));
    // One read that spans the split.
    std::vector<uint8_t> bytes;
    // The split is at sector 4194304, so the read covers 4194288 to 4194319: 16 sectors from the
    // end of one extent and 16 from the start of the next, joined in one buffer.
    const uint64_t split = (uint64_t{2} << 30) / 512;
    ASSERT_TRUE(stream->read_sectors(split - 16, 32, bytes, &error)) << error;
    std::vector<uint8_t> direct;
    // The expected bytes come straight from the raw image, with the sector numbers turned into
    // byte offsets.
    ASSERT_TRUE(read_path_range(raw.string(), (split - 16) * 512, 32 * 512, direct));
    EXPECT_EQ(bytes, direct);
}

INSTANTIATE_TEST_SUITE_P(Subformats, QemuSplitLayouts,
                         ::testing::Values("twoGbMaxExtentSparse", "twoGbMaxExtentFlat"));

// qemu-img writes header version 2 for zeroed grains and version 3 for stream-optimised
// disks; a version-1 header that keeps the compressed flags gets the compression sentence.
TEST_F(QemuVmdk, HeaderVersionsAndCompressedGrainsAreRefused) {
    const fs::path raw = dir / "disk.raw";
    zediz::testing::make_random_file(raw, 1048576);
    ASSERT_TRUE(convert(raw, dir / "zeroed.vmdk", "subformat=monolithicSparse,zeroed_grain=on"));
    ASSERT_TRUE(convert(raw, dir / "stream.vmdk", "subformat=streamOptimized"));
    EXPECT_EQ(open_error(0, dir / "zeroed.vmdk"), "unsupported sparse VMDK header version");
    EXPECT_EQ(open_error(3, dir / "stream.vmdk"), "unsupported sparse VMDK header version");
    std::string stream_bytes = zediz::testing::read_file(dir / "stream.vmdk");
    // Bytes 4 to 7 hold the header version in little-endian order. Checking for 3 first makes sure
    // that the replacement changes that field and nothing else.
    ASSERT_EQ(stream_bytes.substr(4, 4), std::string("\x03\0\0\0", 4));
    // With version 3 the file is turned away for its version, so the compression refusal would
    // never be reached. Setting version 1 and keeping all other bytes gets the file past that
    // check.
    stream_bytes.replace(4, 4, std::string("\x01\0\0\0", 4));
    zediz::testing::write_file(dir / "v1compressed.vmdk", stream_bytes);
    EXPECT_EQ(open_error(0, dir / "v1compressed.vmdk"),
              "compressed/streamOptimized VMDK grains are not supported");
    // The path reads see these files as plain bytes.
    EXPECT_EQ(path_byte_size((dir / "stream.vmdk").string()),
              static_cast<int64_t>(fs::file_size(dir / "stream.vmdk")));
    // Kind 1 never looks at the content.
    std::string error;
    // The very file refused above under kind 0 opens here as raw, so the refusal belongs to the
    // format detection and not to the file.
    auto raw_view = open(1, dir / "zeroed.vmdk", error);
    ASSERT_NE(raw_view, nullptr) << error;
    EXPECT_EQ(raw_view->format_name(), "raw");
}

// A snapshot child, in both layouts, is refused wherever it is met.
TEST_F(QemuVmdk, SnapshotChildrenAreRefused) {
    const fs::path raw = dir / "disk.raw";
    zediz::testing::make_random_file(raw, 1048576);
    ASSERT_TRUE(convert(raw, dir / "base.vmdk", "subformat=monolithicSparse"));
    // The backing name is relative and resolved from the child's folder, where base.vmdk lies. The
    // `-F` option states the format of the base.
    ASSERT_TRUE(qemu_img("create -q -f vmdk -o subformat=monolithicSparse -b base.vmdk -F vmdk " +
                         shell_quote((dir / "child.vmdk").string())));
    EXPECT_EQ(open_error(0, dir / "child.vmdk"), "vmdk_parent_or_snapshot_unsupported");
    EXPECT_EQ(open_error(3, dir / "child.vmdk"), "vmdk_parent_or_snapshot_unsupported");
    EXPECT_EQ(path_byte_size((dir / "child.vmdk").string()),
              static_cast<int64_t>(fs::file_size(dir / "child.vmdk")))
        << "path reads must not present the child as a standalone disk";
    // The same child named as a SPARSE extent of a descriptor.
    zediz::testing::write_file(dir / "wrap.vmdk",
                               "# Disk DescriptorFile\ncreateType=\"monolithicSparse\"\n"
                               "RW 2048 SPARSE \"child.vmdk\"\n");
    EXPECT_EQ(open_error(0, dir / "wrap.vmdk"), "vmdk_parent_or_snapshot_unsupported");

    // In the split layout the child is a descriptor text with separate extent files, so the parent
    // must be noticed there as well as in a single sparse file.
    ASSERT_TRUE(convert(raw, dir / "base2.vmdk", "subformat=twoGbMaxExtentSparse"));
    ASSERT_TRUE(
        qemu_img("create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b base2.vmdk -F vmdk " +
                 shell_quote((dir / "child2.vmdk").string())));
    EXPECT_EQ(open_error(0, dir / "child2.vmdk"), "vmdk_parent_or_snapshot_unsupported");
    // The base itself still opens.
    std::string error;
    // The base has the same layout as the child and differs in having no parent, which shows that
    // the parent link is what gets refused.
    EXPECT_NE(open(0, dir / "base.vmdk", error), nullptr) << error;
}

// Edits of a monolithicFlat descriptor, one case per row.
struct DescriptorEdit {
    // Becomes the test's name in the suite, so it must be unique and contain only characters that
    // are valid in an identifier.
    const char* name;
    // Rewrites the descriptor text; may move files around in the folder.
    std::string (*edit)(const std::string& text, const fs::path& dir);
    // The comparison is exact, so a case refused for a different reason fails too.
    const char* token;  // empty: opens and reads as the raw image
};

// Replaces each match from left to right and returns the text unchanged if there is none. The
// search resumes after the inserted text, so a replacement that contains the pattern is not
// matched again: with "\n" to "\r\n" in "a\nb", the match at 1 is replaced and the search goes on
// from 3. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class QemuDescriptorEdits : public QemuVmdk,
                            public ::testing::WithParamInterface<DescriptorEdit> {};

// Each row edits a freshly made descriptor. The edit runs before the file is written back and
// opened, so files it moves are already in their new place when the extents are looked up.
TEST_P(QemuDescriptorEdits, BehaveAsDocumented) {
    const fs::path raw = dir / "disk.raw";
    // The image is 1049600 bytes, or 2050 sectors, the count that the ExtentLongerThanFile row
    // searches for in the text.
    zediz::testing::make_random_file(raw, 1048576 + 1024);
    const fs::path vmdk = dir / "disk.vmdk";
    ASSERT_TRUE(convert(raw, vmdk, "subformat=monolithicFlat"));
    const std::string text = zediz::testing::read_file(vmdk);
    // Most rows replace this quoted name. If qemu-img wrote another one, `replace_all` would
    // change nothing and the row would test the original descriptor.
    ASSERT_NE(text.find("\"disk-flat.vmdk\""), std::string::npos) << text;
    zediz::testing::write_file(vmdk, GetParam().edit(text, dir.path()));
    std::string error;
    auto stream = open(0, vmdk, error);
    // A row without a token must still yield all the bytes of the raw image, which proves that the
    // edited path led to the right extent.
    if (std::string(GetParam().token).empty()) {
        ASSERT_NE(stream, nullptr) << error;
        EXPECT_EQ(zediz::testing::stream_sha256(*stream), zediz::testing::sha256sum_of(raw));
    } else {
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(error, GetParam().token);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, QemuDescriptorEdits,
    ::testing::Values(
        DescriptorEdit{"Unchanged", [](const std::string& t, const fs::path&) { return t; }, ""},
        DescriptorEdit{
            "CrLf",
            [](const std::string& t, const fs::path&) { return replace_all(t, "\n", "\r\n"); }, ""},
        DescriptorEdit{"VmfsExtent",
                       [](const std::string& t, const fs::path&) {
                           // The spaces around the word limit the change to the extent's type
                           // field and leave the file name alone.
                           return replace_all(t, " FLAT ", " VMFS ");
                       },
                       "vmdk_descriptor_extent_unsupported"},
        DescriptorEdit{"DotDot",
                       [](const std::string& t, const fs::path&) {
                           // The path would end up in the same folder again, yet the ".."
                           // component alone is enough for a refusal.
                           return replace_all(t, "\"disk-flat.vmdk\"", "\"sub/../disk-flat.vmdk\"");
                       },
                       "vmdk_extent_path_escape_rejected"},
        DescriptorEdit{"BackslashDotDot",
                       [](const std::string& t, const fs::path&) {
                           // The backslash has to count as a separator even on Linux, where the
                           // file system treats it as an ordinary character in a name.
                           return replace_all(t, "\"disk-flat.vmdk\"", "\"..\\\\disk-flat.vmdk\"");
                       },
                       "vmdk_extent_path_escape_rejected"},
        DescriptorEdit{"AbsolutePath",
                       [](const std::string& t, const fs::path& d) {
                           // This absolute path names the correct extent file, so the refusal
                           // rests on the form of the path and not on where it leads.
                           return replace_all(t, "\"disk-flat.vmdk\"",
                                              "\"" + (d / "disk-flat.vmdk").string() + "\"");
                       },
                       "vmdk_extent_path_must_be_relative"},
        DescriptorEdit{"DriveLetter",
                       [](const std::string& t, const fs::path&) {
                           // There is no slash after the colon, so a check for a leading separator
                           // alone would let this name through as a relative one.
                           return replace_all(t, "\"disk-flat.vmdk\"", "\"C:disk-flat.vmdk\"");
                       },
                       "vmdk_extent_path_must_be_relative"},
        DescriptorEdit{"Subfolder",
                       [](const std::string& t, const fs::path& d) {
                           // The folder must exist before the rename, which does not create it.
                           // The row shows that a leading "./" and a subfolder are both accepted.
                           fs::create_directory(d / "sub");
                           fs::rename(d / "disk-flat.vmdk", d / "sub" / "disk-flat.vmdk");
                           return replace_all(t, "\"disk-flat.vmdk\"", "\"./sub/disk-flat.vmdk\"");
                       },
                       ""},
        DescriptorEdit{"SymlinkInsideFolder",
                       [](const std::string& t, const fs::path& d) {
                           // The descriptor text stays as it was and only the file behind the name
                           // changes. The link target is read relative to the link's own folder
                           // and stays inside it, so this link is allowed, unlike the one in
                           // ExtentLinkOutOfTheFolderIsRefused.
                           fs::create_directory(d / "sub");
                           fs::rename(d / "disk-flat.vmdk", d / "sub" / "data");
                           fs::create_symlink("sub/data", d / "disk-flat.vmdk");
                           return t;
                       },
                       ""},
        DescriptorEdit{"MissingExtent",
                       [](const std::string& t, const fs::path& d) {
                           // With the extent gone, the name is still a well-formed relative path,
                           // so the error must say that the file was not found and not that the
                           // path was rejected.
                           fs::remove(d / "disk-flat.vmdk");
                           return t;
                       },
                       "vmdk_extent_not_found"},
        DescriptorEdit{"TwoMegabyteLine",
                       [](const std::string& t, const fs::path&) {
                           // The line is over 2097152 characters long and stands before the
                           // complete original descriptor. The expected token shows that the valid
                           // extent line after it is not used.
                           return "# Disk DescriptorFile\nddb.comment = \"" +
                                  std::string(2 << 20, 'x') + "\"\n" + t;
                       },
                       "vmdk_descriptor_has_no_extents"},
        DescriptorEdit{"TwoMegabyteExtentLine",
                       [](const std::string& t, const fs::path&) {
                           // Here the oversized line is itself an extent line, and the token
                           // differs: the line is reported as unsupported rather than passed over,
                           // although a valid extent follows it.
                           return "# Disk DescriptorFile\nRW 1 FLAT \"" +
                                  std::string(2 << 20, 'y') + "\" 0\n" + t;
                       },
                       "vmdk_descriptor_extent_unsupported"},
        DescriptorEdit{"ExtentLongerThanFile",
                       [](const std::string& t, const fs::path&) {
                           // The descriptor claims one sector more than the 2050 in the flat file.
                           // That must fail when the disk is opened, not later when the last
                           // sector is read.
                           return replace_all(t, "RW 2050 FLAT", "RW 2051 FLAT");
                       },
                       "vmdk_flat_extent_range_invalid"}),
    [](const ::testing::TestParamInfo<DescriptorEdit>& info) { return info.param.name; });

// The descriptor next to a link that leads out of its folder.
TEST_F(QemuVmdk, ExtentLinkOutOfTheFolderIsRefused) {
    const fs::path raw = dir / "disk.raw";
    zediz::testing::make_random_file(raw, 1048576);
    fs::create_directory(dir / "disks");
    fs::create_directory(dir / "elsewhere");
    const fs::path vmdk = dir / "disks" / "disk.vmdk";
    ASSERT_TRUE(convert(raw, vmdk, "subformat=monolithicFlat"));
    fs::rename(dir / "disks" / "disk-flat.vmdk", dir / "elsewhere" / "disk-flat.vmdk");
    // The target is resolved from the folder of the link, so it leads to the sibling folder where
    // the extent was just moved. The descriptor still holds a plain file name, and the escape
    // shows only once the link is followed.
    fs::create_symlink("../elsewhere/disk-flat.vmdk", dir / "disks" / "disk-flat.vmdk");
    EXPECT_EQ(open_error(0, vmdk), "vmdk_extent_path_escape_rejected");
    // A link to the folder above, followed by a plain name, escapes the same way.
    fs::create_directory_symlink("..", dir / "disks" / "up");
    std::string text = zediz::testing::read_file(vmdk);
    // The new path has no ".." of its own, and through `up` it reaches a file that exists.
    // Checking the text of the path or the last component alone would not catch it; links in the
    // folders along the way have to be resolved too.
    zediz::testing::write_file(
        vmdk, replace_all(text, "\"disk-flat.vmdk\"", "\"up/elsewhere/disk-flat.vmdk\""));
    EXPECT_EQ(open_error(0, vmdk), "vmdk_extent_path_escape_rejected");
}

}  // namespace
}  // namespace zediz::internal
