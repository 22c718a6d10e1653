// Path text rules and small file primitives, on real files, folders and links.

#include "foundation/paths.h"

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/platform/platform.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// Parameter tables check the path rules that work on text alone, and a fixture with real files,
// folders and links checks the queries that ask the file system. Text with a NUL inside recurs
// throughout, since each helper answers it in its own way: an exception, the unchanged input, -1
// or a failed stream. The file queries report failure by return value, and the tests also fix what
// happens to the output arguments then.
struct TextCase {
    const char* input;
    const char* expected;
};

// GoogleTest finds this by argument type and uses it to show the parameter; without it the raw
// bytes of the struct would be printed.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizeUtf8Path : public ::testing::TestWithParam<TextCase> {};

TEST_P(NormalizeUtf8Path, GivesTheLexicalNormalForm) {
    EXPECT_EQ(normalize_utf8_path(GetParam().input), GetParam().expected);
}

// A name followed by .. leaves its parent with a trailing separator, so a/b/.. becomes a/ while
// a/.. becomes a single dot. Leading .. parts of a relative path stay, as nothing is there to
// cancel them; under the root they vanish.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeUtf8Path,
                         ::testing::Values(TextCase{"/a/./b/../c", "/a/c"},
                                           TextCase{"/a//b///c", "/a/b/c"}, TextCase{"/..", "/"},
                                           TextCase{"/../x", "/x"}, TextCase{"a/..", "."},
                                           TextCase{"a/b/..", "a/"}, TextCase{"a/b/../..", "."},
                                           TextCase{"../a/../..", "../.."},
                                           TextCase{"x/../../", ".."}, TextCase{"./", "."},
                                           TextCase{"", ""},
                                           // A backslash is an ordinary byte on POSIX.
                                           TextCase{"a\\..\\b", "a\\..\\b"},
                                           TextCase{"/t\xC3\xA4sk/./db", "/t\xC3\xA4sk/db"},
                                           // Not UTF-8 on the way out: the input itself.
                                           TextCase{"/caf\xE9/./x", "/caf\xE9/./x"}));

TEST(Utf8ToPath, KeepsBytesThatAreNotUtf8AndRefusesNul) {
    TempDir tmp;
    // A Latin-1 name is not UTF-8; it still names the file it was written for.
    NativePath latin1 = utf8_to_path((tmp.path().string() + "/caf\xE9").c_str());
    write_file(latin1, "x");
    EXPECT_TRUE(fs::exists(tmp / "caf\xE9"));
    // ...and it has no UTF-8 form, the POSIX counterpart of a lone surrogate.
    EXPECT_EQ(path_to_utf8(latin1), "");
    EXPECT_EQ(path_to_utf8(utf8_to_path("/t\xC3\xA4sk")), "/t\xC3\xA4sk");
    EXPECT_TRUE(utf8_to_path("").empty());
    // The length 17 covers the NUL and the ten bytes after it. System calls stop at a NUL, so an
    // accepted path would name /tmp/a and not what the full text says.
    EXPECT_THROW(utf8_to_path(std::string_view("/tmp/a\0/../../etc", 17)), std::invalid_argument);
    // Unlike the conversion above, normalizing doesn't throw on a NUL; the text comes back with
    // all three bytes.
    EXPECT_EQ(normalize_utf8_path(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ExtendedPath, IsTheAbsoluteNormalPath) {
    NativePath cwd = fs::current_path();
    EXPECT_EQ(to_extended_path("/srv/./data/old/../pg"), NativePath("/srv/data/pg"));
    // Relative input is resolved against the working directory, then x/.. cancels out, leaving
    // rel/y below it.
    EXPECT_EQ(to_extended_path("rel/./x/../y"), cwd / "rel" / "y");
    // Empty input stays empty and must not turn into the working directory.
    EXPECT_EQ(to_extended_path(""), NativePath());
    // Two leading separators collapse: the form is refused by is_device_or_unc_path first.
    EXPECT_EQ(to_extended_path("//server/share"), NativePath("/server/share"));
    // None of these carries a prefix to strip, so each must come back unchanged, even the
    // relative, empty and double-slash ones.
    for (const char* p : {"/a/b", "rel", "", "//x"}) {
        EXPECT_EQ(strip_extended_prefix(p), NativePath(p));
    }
    EXPECT_EQ(strip_extended_prefix(to_extended_path("/a/./b")), NativePath("/a/b"));
    // The final dot goes but its separator stays, so the result ends in a slash.
    EXPECT_EQ(to_normal_path_without_prefix("/a/b/../c/."), NativePath("/a/c/"));
}

struct DeviceCase {
    const char* path;
    bool device;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class DeviceOrUncPath : public ::testing::TestWithParam<DeviceCase> {};

// The match is on whole leading components of an absolute path: /dev and /dev/sda count, while
// /device, /tmp/dev/x and the relative dev/sda don't. Two or more leading slashes are enough by
// themselves.
TEST_P(DeviceOrUncPath, NamesOnlyNonOrdinaryLocations) {
    EXPECT_EQ(is_device_or_unc_path(GetParam().path), GetParam().device) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOrUncPath,
    ::testing::Values(DeviceCase{"//server/share", true}, DeviceCase{"///x", true},
                      DeviceCase{"/dev", true}, DeviceCase{"/dev/sda", true},
                      DeviceCase{"/dev/shm/export", true}, DeviceCase{"/proc/self/fd/3", true},
                      DeviceCase{"/sys/block", true}, DeviceCase{"/device", false},
                      DeviceCase{"/devices/x", false}, DeviceCase{"/tmp/dev/x", false},
                      DeviceCase{"dev/sda", false}, DeviceCase{"/home/user/export", false},
                      DeviceCase{"/", false}, DeviceCase{"", false}));

// Probes of the small file queries on one prepared tree.
class FileQueries : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(tmp / "file", "12345");
        fs::create_directory(tmp / "dir");
        fs::create_symlink(tmp / "file", tmp / "link_file");
        fs::create_symlink(tmp / "dir", tmp / "link_dir");
        // The target is never created, which gives a link that exists while everything that
        // follows it fails.
        fs::create_symlink(tmp / "missing", tmp / "dangling");
    }
    std::string at(const char* name) { return (tmp / name).string(); }
    TempDir tmp;
};

TEST_F(FileQueries, SizeRegularAndLinkAnswers) {
    struct Case {
        const char* name;
        std::int64_t size;
        bool regular;
        bool link;
    };
    // Size and regular follow a link to its target, while the link answer looks at the entry
    // itself; link_file is therefore both regular and a link. A size of -1 means there is no
    // regular file to measure, which keeps it apart from an empty file.
    const Case cases[] = {
        {"file", 5, true, false},      {"dir", -1, false, false},     {"link_file", 5, true, true},
        {"link_dir", -1, false, true}, {"dangling", -1, false, true}, {"missing", -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_size_of(at(c.name)), c.size);
        EXPECT_EQ(is_regular_file_at(at(c.name)), c.regular);
        EXPECT_EQ(is_reparse_point(tmp / c.name), c.link);
    }
    EXPECT_EQ(file_size_of(std::string_view("/tmp\0x", 6)), -1);
    EXPECT_FALSE(is_regular_file_at(""));
}

TEST_F(FileQueries, StreamsOpenReadAndWrite) {
    {
        // The inner block closes the stream, which flushes the payload before the file is opened
        // for reading.
        std::ofstream out = open_output_file(at("new"), std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.good());
        out << "payload";
    }
    std::ifstream in = open_input_file(at("new"), std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string text;
    in >> text;
    EXPECT_EQ(text, "payload");
    EXPECT_TRUE(open_input_file(at("missing"), std::ios::binary).fail());
    // Opening for output creates a file but not its parent folder.
    EXPECT_TRUE(open_output_file(at("missing_dir/x"), std::ios::binary).fail());
    EXPECT_TRUE(open_input_file(std::string_view("a\0b", 3), std::ios::binary).fail());
}

TEST_F(FileQueries, ListDirectoryNames) {
    // Both arguments start with old content, so the empty result below shows that the list is
    // cleared rather than appended to.
    std::vector<NativePath> names{"stale"};
    std::string error = "stale";
    ASSERT_TRUE(list_directory_names(tmp / "dir", names, &error));
    EXPECT_TRUE(names.empty());
    ASSERT_TRUE(list_directory_names(tmp.path(), names, &error));
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // Links are listed under their own names, the dangling one included, and the entries . and ..
    // are left out.
    EXPECT_EQ(names, (std::vector<NativePath>{"dangling", "dir", "file", "link_dir", "link_file"}));
    // The list still holds five names from the call before; a failed call must clear them too.
    EXPECT_FALSE(list_directory_names(tmp / "missing", names, &error));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(error, "path_containment_violation");
    EXPECT_FALSE(list_directory_names(tmp / "file", names, &error));
}

TEST_F(FileQueries, FinalPathOfHandleIsCanonicalAndLeftAloneOnFailure) {
    // Opened through a link and a trailing dot, so the path used differs from the real one and the
    // handle has to lead back to dir.
    platform::UniqueFd fd = platform::open_at(platform::kNoHandle, tmp / "link_dir" / ".",
                                              platform::kOpenRead | platform::kOpenDirectory);
    NativePath out;
    ASSERT_TRUE(final_path_of_handle(fd.get(), out));
    EXPECT_EQ(out, tmp / "dir");
    // A marker value: on failure the function must return false without touching its output,
    // unlike the directory listing, which clears its list.
    out = "kept";
    EXPECT_FALSE(final_path_of_handle(platform::kNoHandle, out));
    EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace zediz::internal
