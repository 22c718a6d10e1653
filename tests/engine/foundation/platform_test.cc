// The POSIX platform layer on real folders, files, links and FIFOs in a temp root.

#include "foundation/platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zediz::internal::platform {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// "<st_dev> <st_ino>" of an identity, in the form `stat -c '%d %i'` prints.
std::string dev_ino_text(const FileIdentity& id) {
    // The inode number sits in the first eight bytes of file_id in the machine's own byte order,
    // so a memcpy gives it back as one integer without any assumption about the alignment of the
    // array.
    std::uint64_t ino = 0;
    std::memcpy(&ino, id.file_id.data(), sizeof ino);
    return std::to_string(id.volume_serial) + " " + std::to_string(ino);
}

// The two handles are opened with different flags, so their descriptor numbers and access rights
// differ. Equality can then come only from the device and inode pair, which the stat command
// confirms from outside the process.
TEST(PlatformIdentity, TwoHandlesOnOneFolderAgreeWithStat) {
    TempDir tmp;
    fs::create_directory(tmp / "d");
    fs::create_directory(tmp / "other");
    UniqueFd a = open_at(kNoHandle, tmp / "d", kOpenRead | kOpenDirectory);
    UniqueFd b = open_at(kNoHandle, tmp / "d", kOpenPathOnly | kOpenNoFollow);
    UniqueFd other = open_at(kNoHandle, tmp / "other", kOpenRead | kOpenDirectory);
    ASSERT_TRUE(a && b && other);
    FileIdentity ia = identity_of_handle(a.get());
    FileIdentity ib = identity_of_handle(b.get());
    EXPECT_TRUE(ia.valid);
    EXPECT_TRUE(ia.same_as(ib));
    // Siblings in one temp root normally share a device number, so the inode half of the identity
    // has to tell them apart.
    EXPECT_FALSE(ia.same_as(identity_of_handle(other.get())));

    auto r = run_command("stat -c '%d %i' " + shell_quote((tmp / "d").string()));
    ASSERT_EQ(r.exit_code, 0);
    // stat ends its output with a newline, hence the one added to the expected text.
    EXPECT_EQ(r.output, dev_ino_text(ia) + "\n");
}

// same_as has to demand validity on both sides. If it compared only the fields, two failed lookups
// would hold equal defaults and pass as the same folder.
TEST(PlatformIdentity, InvalidIdentityMatchesNothingNotEvenItself) {
    FileIdentity none = identity_of_handle(kNoHandle);
    EXPECT_FALSE(none.valid);
    EXPECT_FALSE(none.same_as(none));
    TempDir tmp;
    UniqueFd fd = open_at(kNoHandle, tmp.path(), kOpenRead | kOpenDirectory);
    FileIdentity real = identity_of_handle(fd.get());
    // Both orders are asked because a check of validity on just one side would pass one of these
    // two lines and fail the other.
    EXPECT_FALSE(none.same_as(real));
    EXPECT_FALSE(real.same_as(none));
}

// Each case opens one prepared entry with some flags and expects success or an errno.
struct OpenCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    // A bare name, resolved against the handle of the temp root and not against the working
    // directory.
    const char* entry;
    unsigned flags;
    int expected_errno;  // 0: must open
};

// googletest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class PlatformOpen : public ::testing::TestWithParam<OpenCase> {};

// The whole set of entries is built anew for each case, so a case that creates a file cannot
// change what another one meets.
TEST_P(PlatformOpen, OpensOrRefusesAsTheFlagsSay) {
    TempDir tmp;
    fs::create_directory(tmp / "dir");
    write_file(tmp / "file", "abc");
    fs::create_symlink(tmp / "file", tmp / "link_to_file");
    fs::create_symlink(tmp / "dir", tmp / "link_to_dir");
    // "missing" is not created at all: it serves both as the target of this link and as the absent
    // entry of the ENOENT case.
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

    const OpenCase& c = GetParam();
    UniqueFd dir = open_at(kNoHandle, tmp.path(), kOpenRead | kOpenDirectory);
    // Starts at a value that is no errno. A successful open must therefore write 0 itself, or the
    // comparison with expected_errno fails.
    int error = -1;
    UniqueFd fd = open_at(dir.get(), c.entry, c.flags, &error);
    EXPECT_EQ(error, c.expected_errno) << std::strerror(error);
    EXPECT_EQ(fd.valid(), c.expected_errno == 0);
}

// With no-follow a final link gives ELOOP, but ENOTDIR once a directory is asked for as well, so
// callers must be ready for both. A path-only handle may name the link itself, which works even
// when its target is absent. Create-new counts a dangling link as an existing entry and gives
// EEXIST, so no file appears at the place the link points to. The lambda turns the name field into
// the test suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformOpen,
    ::testing::Values(
        OpenCase{"file_read", "file", kOpenRead, 0},
        OpenCase{"link_followed_by_default", "link_to_file", kOpenRead, 0},
        OpenCase{"link_refused_with_no_follow", "link_to_file", kOpenRead | kOpenNoFollow, ELOOP},
        OpenCase{"dir_link_refused_as_directory", "link_to_dir",
                 kOpenRead | kOpenDirectory | kOpenNoFollow, ENOTDIR},
        OpenCase{"dangling_link_refused", "dangling", kOpenRead | kOpenNoFollow, ELOOP},
        OpenCase{"link_itself_as_path_handle", "dangling", kOpenPathOnly | kOpenNoFollow, 0},
        OpenCase{"file_is_not_a_directory", "file", kOpenRead | kOpenDirectory, ENOTDIR},
        OpenCase{"create_new_over_existing", "file", kOpenWrite | kOpenCreateNew, EEXIST},
        OpenCase{"create_new_over_dangling_link", "dangling", kOpenWrite | kOpenCreateNew, EEXIST},
        OpenCase{"create_new_fresh", "fresh", kOpenWrite | kOpenCreateNew, 0},
        OpenCase{"missing", "missing", kOpenRead, ENOENT},
        // A FIFO nobody writes to would block a plain open(O_RDONLY) forever.
        OpenCase{"fifo_read_does_not_block", "fifo", kOpenRead | kOpenNoFollow, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The bool argument chooses between the target and the link. Followed, the status is that of the
// regular file with its 5 bytes; not followed, it is that of the link.
TEST(PlatformStatus, LinkSeenAsItselfOnlyWithoutFollowing) {
    TempDir tmp;
    write_file(tmp / "file", "12345");
    fs::create_symlink(tmp / "file", tmp / "link");
    FileStatus followed, own;
    ASSERT_TRUE(status_at(kNoHandle, tmp / "link", true, followed));
    ASSERT_TRUE(status_at(kNoHandle, tmp / "link", false, own));
    EXPECT_EQ(followed.kind, FileKind::kRegular);
    EXPECT_EQ(followed.size, 5);
    EXPECT_EQ(own.kind, FileKind::kSymlink);
    int error = 0;
    EXPECT_FALSE(status_at(kNoHandle, tmp / "missing", false, own, &error));
    EXPECT_EQ(error, ENOENT);
    // A regular file used as a folder on the way gives ENOTDIR, not ENOENT, so a caller that
    // treats ENOENT as "not there yet" can tell the two apart.
    EXPECT_FALSE(status_at(kNoHandle, tmp / "file" / "child", false, own, &error));
    EXPECT_EQ(error, ENOTDIR);
}

TEST(PlatformIo, PositionedReadStopsAtEndOfFileAndKeepsPosition) {
    TempDir tmp;
    std::string bytes(10000, '\0');
    // The values repeat after 256 bytes, since 7 is odd, and are all different within that span. A
    // read from a slightly wrong offset therefore shows: byte 8000 is 192 (56000 mod 256), while
    // byte 0 is 0.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    write_file(tmp / "f", bytes);
    UniqueFd fd = open_at(kNoHandle, tmp / "f", kOpenRead);
    ASSERT_TRUE(fd);
    std::string buf(4096, 'x');
    std::size_t got = 0;
    // Only 10000 - 8000 = 2000 bytes are left for a buffer of 4096. Reaching the end is a success
    // with a smaller count, so callers must look at got and not only at the result.
    ASSERT_TRUE(read_at(fd.get(), 8000, buf.data(), buf.size(), &got));
    EXPECT_EQ(got, 2000u);
    EXPECT_EQ(buf.substr(0, got), bytes.substr(8000));
    // An offset beyond the end is no error either: the call succeeds and reports 0 bytes.
    ASSERT_TRUE(read_at(fd.get(), 20000, buf.data(), buf.size(), &got));
    EXPECT_EQ(got, 0u);
    // The position is untouched by pread: a sequential read starts at byte 0.
    ASSERT_TRUE(read_some(fd.get(), buf.data(), 16, &got));
    EXPECT_EQ(buf.substr(0, got), bytes.substr(0, 16));
}

TEST(PlatformIo, WritesReachTheFileAndSync) {
    TempDir tmp;
    UniqueFd dir = open_at(kNoHandle, tmp.path(), kOpenRead | kOpenDirectory);
    UniqueFd fd = open_at(dir.get(), "out", kOpenWrite | kOpenCreateNew);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), "hello world", 11));
    // The first write left the position at 11, yet this one lands on byte 0 and replaces only the
    // "h". The handle must not be in append mode, because Linux then ignores the offset of a
    // positioned write.
    ASSERT_TRUE(write_all_at(fd.get(), 0, "J", 1));
    EXPECT_TRUE(sync_handle_data(fd.get()));
    EXPECT_TRUE(sync_handle(fd.get()));
    // Syncing a file does not by itself make its new directory entry durable; that takes a sync of
    // the folder, so sync_handle must accept a directory handle too.
    EXPECT_TRUE(sync_handle(dir.get()));
    // Closed by hand because the result matters here: a destructor has no way to return an error,
    // and the file is read back by name right after.
    EXPECT_EQ(fd.close(), 0);
    EXPECT_EQ(read_file(tmp / "out"), "Jello world");
}

// Source and target are both folders with content, so a replaced target, a merged one and a moved
// source would each leave a visible trace.
TEST(PlatformFolders, RenameNeverReplacesAndLeavesBothInPlace) {
    TempDir tmp;
    fs::create_directory(tmp / "src");
    write_file(tmp / "src" / "a", "A");
    fs::create_directory(tmp / "dst");
    write_file(tmp / "dst" / "b", "B");
    UniqueFd dir = open_at(kNoHandle, tmp.path(), kOpenRead | kOpenDirectory);
    int error = 0;
    // Each name is paired with its own folder handle. The refusal must be part of the rename
    // itself: a check for existence beforehand would leave a gap in which the target could appear.
    EXPECT_FALSE(rename_at_no_replace(dir.get(), "src", dir.get(), "dst", &error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(read_file(tmp / "src" / "a"), "A");
    EXPECT_EQ(read_file(tmp / "dst" / "b"), "B");
    EXPECT_FALSE(fs::exists(tmp / "dst" / "a"));

    // The same source now goes to a free name, which shows that the earlier refusal came from the
    // target and left the source usable.
    ASSERT_TRUE(rename_at_no_replace(dir.get(), "src", dir.get(), "moved", &error));
    EXPECT_EQ(read_file(tmp / "moved" / "a"), "A");
    EXPECT_FALSE(fs::exists(tmp / "src"));
}

// The counterpart of the no-replace rename: an existing target is expected here and gives way to
// the new entry.
TEST(PlatformFolders, RenameWithReplaceSwapsTheEntryAndMovesLinksAsThemselves) {
    TempDir tmp;
    write_file(tmp / "new", "N");
    write_file(tmp / "old", "O");
    fs::create_symlink(tmp / "old", tmp / "link");
    UniqueFd dir = open_at(kNoHandle, tmp.path(), kOpenRead | kOpenDirectory);
    int error = 0;
    ASSERT_TRUE(rename_at_replace(dir.get(), "new", "old", &error));
    EXPECT_EQ(read_file(tmp / "old"), "N");
    EXPECT_FALSE(fs::exists(tmp / "new"));
    // The link is moved as a link. Had the call followed it, the file "old" would have gone to
    // "moved" and the next check would find a regular file.
    ASSERT_TRUE(rename_at_replace(dir.get(), "link", "moved", &error));
    EXPECT_TRUE(fs::is_symlink(tmp / "moved"));
    // A source that does not exist must fail before the target is touched, so "old" still holds
    // "N" afterwards.
    EXPECT_FALSE(rename_at_replace(dir.get(), "absent", "old", &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(read_file(tmp / "old"), "N");
}

TEST(PlatformFolders, CreateListAndRemoveRelativeToAFolderHandle) {
    TempDir tmp;
    // A path-only handle can name a folder but cannot itself be read for entries on Linux, so the
    // listing has to open the folder again from this handle. The other calls can use it directly
    // as their starting point.
    UniqueFd dir = open_at(kNoHandle, tmp.path(), kOpenPathOnly | kOpenDirectory);
    ASSERT_TRUE(dir);
    std::vector<fs::path> names;
    ASSERT_TRUE(list_directory_at(dir.get(), names));
    // The "." and ".." entries that the system reports are left out, so a fresh folder gives an
    // empty list.
    EXPECT_TRUE(names.empty());
    int error = 0;
    ASSERT_TRUE(make_directory_at(dir.get(), "sub", &error));
    // Creating one folder is strict about an existing one, unlike make_directories, and EEXIST
    // lets the caller decide whether that is acceptable.
    EXPECT_FALSE(make_directory_at(dir.get(), "sub", &error));
    EXPECT_EQ(error, EEXIST);
    write_file(tmp / "f", "x");
    fs::create_symlink(tmp / "f", tmp / "l");
    ASSERT_TRUE(list_directory_at(dir.get(), names));
    // The system returns entries in no fixed order, so the list is sorted before it is compared.
    // The entries are bare names, without the folder in front.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"f", "l", "sub"}));

    EXPECT_FALSE(remove_file_at(dir.get(), "sub", &error));  // a folder is no file
    ASSERT_TRUE(remove_file_at(dir.get(), "l"));             // the link, not its target
    EXPECT_TRUE(fs::exists(tmp / "f"));
    ASSERT_TRUE(remove_directory_at(dir.get(), "sub"));
    EXPECT_FALSE(fs::exists(tmp / "sub"));
}

// Asks for the end state, not for the act of creating: a chain that already exists counts as
// success, but a path occupied by something other than a folder does not.
TEST(PlatformFolders, MakeDirectoriesCreatesParentsAndRefusesAFileInTheWay) {
    TempDir tmp;
    EXPECT_TRUE(make_directories(tmp / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
    EXPECT_TRUE(make_directories(tmp / "a" / "b"));  // existing folder
    write_file(tmp / "file", "");
    int error = 0;
    EXPECT_FALSE(make_directories(tmp / "file", &error));
    // Only a non-zero code is required, since this test does not fix which errno a file in the way
    // produces.
    EXPECT_NE(error, 0);
    EXPECT_FALSE(make_directories(tmp / "file" / "sub", &error));
}

// The path is worked out from the open handle at each call, so it shows where the folder is now
// and not the name it was opened by.
TEST(PlatformFinalPath, IsTheCanonicalPathAndFollowsARename) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "alias");
    UniqueFd fd = open_at(kNoHandle, tmp / "alias", kOpenRead | kOpenDirectory);
    fs::path final_path;
    ASSERT_TRUE(handle_final_path(fd.get(), final_path));
    // This comparison needs a temp root whose own path holds no links; otherwise the canonical
    // path would differ from tmp / "real" in its leading part.
    EXPECT_EQ(final_path, tmp / "real");
    fs::rename(tmp / "real", tmp / "renamed");
    ASSERT_TRUE(handle_final_path(fd.get(), final_path));
    EXPECT_EQ(final_path, tmp / "renamed");
}

TEST(PlatformFinalPath, UnlinkedFileHasNoFinalPath) {
    TempDir tmp;
    write_file(tmp / "gone", "x");
    UniqueFd fd = open_at(kNoHandle, tmp / "gone", kOpenRead);
    ASSERT_TRUE(fd);
    // The open handle keeps the file alive after its last name is gone, so the handle stays valid
    // while no path leads to it.
    fs::remove(tmp / "gone");
    // The kernel still names it "<path> (deleted)"; a file of that name must not pass.
    write_file(tmp / "gone (deleted)", "decoy");
    // On failure the output keeps its earlier value, so a caller has to test the result before
    // using the path.
    fs::path out = "unchanged";
    int error = 0;
    EXPECT_FALSE(handle_final_path(fd.get(), out, &error));
    EXPECT_NE(error, 0);
    EXPECT_EQ(out, "unchanged");
}

// Plays through a folder that is exchanged between opening and use. The handle stays on the
// original, while the name leads elsewhere, and both the final path and the identity reveal it.
TEST(PlatformFinalPath, FolderSwappedForALinkAfterOpeningIsDetected) {
    TempDir tmp;
    fs::create_directory(tmp / "work");
    fs::create_directory(tmp / "elsewhere");
    UniqueFd pinned = open_at(kNoHandle, tmp / "work", kOpenRead | kOpenDirectory | kOpenNoFollow);
    fs::path pinned_path;
    ASSERT_TRUE(handle_final_path(pinned.get(), pinned_path));
    FileIdentity pinned_id = identity_of_handle(pinned.get());

    // From here on the old name is a link to "elsewhere" and the pinned folder is called "moved".
    fs::rename(tmp / "work", tmp / "moved");
    fs::create_symlink(tmp / "elsewhere", tmp / "work");

    fs::path now;
    ASSERT_TRUE(handle_final_path(pinned.get(), now));
    EXPECT_NE(now, pinned_path);
    FileStatus by_name;
    // Following links is deliberate: the question is which folder a user of the old path would
    // reach now, and its identity differs from the pinned one.
    ASSERT_TRUE(status_at(kNoHandle, pinned_path, true, by_name));
    EXPECT_FALSE(by_name.identity.same_as(pinned_id));
    // Work relative to the handle still lands in the real folder, not behind the link.
    ASSERT_TRUE(make_directory_at(pinned.get(), "child"));
    EXPECT_TRUE(fs::is_directory(tmp / "moved" / "child"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "child"));
}

TEST(PlatformPaths, RealPathResolvesLinksAndTempFolderIsAbsolute) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "alias");
    fs::path out;
    // The trailing "." makes the link a middle component and must also vanish from the result, so
    // both resolution and normalization are needed to get tmp / "real".
    ASSERT_TRUE(real_path(tmp / "alias" / ".", out));
    EXPECT_EQ(out, tmp / "real");
    int error = 0;
    EXPECT_FALSE(real_path(tmp / "missing", out, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(temp_directory().is_absolute());
    ASSERT_TRUE(current_directory(out));
    EXPECT_TRUE(out.is_absolute());
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

// Keeps raw, possibly invalid bytes out of the failure message by printing the case name alone.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class PlatformUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// The check and the conversion must give the same verdict. A failed conversion empties its output,
// so the "stale" text cannot be taken for a result.
TEST_P(PlatformUtf8, StrictDecoding) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    std::string out = "stale";
    EXPECT_EQ(native_to_utf8(c.bytes, out), c.valid);
    EXPECT_EQ(out, c.valid ? c.bytes : "");
}

// The refused cases each break another rule. C0 AF spells "/" (2F) in two bytes where one is
// enough, so accepting it would let a separator slip past a search for that byte. ED A0 80 decodes
// to U+D800, a surrogate, and F4 90 80 80 to U+110000, one above the highest code point. E9 alone
// and E8 A1 lack continuation bytes, while 80 is one without a lead byte.
INSTANTIATE_TEST_SUITE_P(Cases, PlatformUtf8,
                         ::testing::Values(Utf8Case{"ascii", "plain/name.txt", true},
                                           Utf8Case{"two_byte", "caf\xC3\xA9", true},
                                           Utf8Case{"cjk", "\xE8\xA1\xA8.sql", true},
                                           Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true},
                                           Utf8Case{"latin1_byte", "caf\xE9", false},
                                           Utf8Case{"overlong_slash", "\xC0\xAF", false},
                                           Utf8Case{"surrogate", "\xED\xA0\x80", false},
                                           Utf8Case{"beyond_unicode", "\xF4\x90\x80\x80", false},
                                           Utf8Case{"truncated", "\xE8\xA1", false},
                                           Utf8Case{"lone_continuation", "\x80", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformText, NulByteNeverReachesTheOs) {
    std::string native;
    // The explicit length of 3 keeps the NUL inside the view. Passed on as a C string, the name
    // would end at "a" and reach a different file.
    EXPECT_FALSE(utf8_to_native(std::string_view("a\0b", 3), native));
    EXPECT_TRUE(native.empty());
    // Bytes that are not UTF-8 pass unchanged, since a POSIX file name is a byte string. This
    // direction refuses the NUL, while strict decoding belongs to native_to_utf8.
    EXPECT_TRUE(utf8_to_native("caf\xE9", native));
    EXPECT_EQ(native, "caf\xE9");
}

// Both arrays start as zeros, so a function that reports success without writing leaves them equal
// and fails the test. Two random blocks of 32 bytes match with a chance of 1 in 2^256.
TEST(PlatformRandom, FillsDifferentBytes) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(fill_random(a, sizeof a));
    ASSERT_TRUE(fill_random(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace zediz::internal::platform
