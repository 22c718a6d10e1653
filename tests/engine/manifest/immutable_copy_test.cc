// Proven copies of a real cluster's files, and what their re-validation detects. Tests run as
// root, for whom mode 0444 stops nothing: every "write is refused" becomes "write is
// detected" by the identity and digest re-checks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "manifest/immutable_copy.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using internal::make_immutable_copy;
using internal::native_identity_of_path;
using internal::NativeFileIdentity;
using internal::revalidate_immutable_copy;

// Asks the stat command instead of the code under test, which makes the expected values
// independent. The format is placed between single quotes, so it must not contain one.
std::string stat_of(const fs::path& path, const char* format) {
    CommandResult r =
        run_command("stat -c '" + std::string(format) + "' " + shell_quote(path.string()));
    EXPECT_EQ(r.exit_code, 0);
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
}

// Works on a 0444 copy only for root, as the tests are run.
void append_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// One command over many files: "<path> <output of the format>" per line, keyed by path.
std::map<std::string, std::string> per_file(const std::string& command_prefix,
                                            const std::vector<fs::path>& paths, bool path_first) {
    // Puts all paths on one command line, so that hundreds of files cost one process instead of
    // one each.
    std::string command = command_prefix;
    for (const fs::path& p : paths) command += " " + shell_quote(p.string());
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.exit_code, 0) << command_prefix;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // stat is told to print "path|values", while sha256sum prints the digest, two spaces and
        // the path. The flag selects which side of the separator is the key.
        const std::size_t split = path_first ? line.find('|') : line.find("  ");
        // Lines without the separator are dropped. A path lost this way makes at() throw in the
        // caller instead of comparing with an empty value.
        if (split == std::string::npos) continue;
        if (path_first)
            out[line.substr(0, split)] = line.substr(split + 1);
        else
            out[line.substr(split + 2)] = line.substr(0, split);
    }
    return out;
}

TEST(ImmutableCopyOfCluster, EveryFileOfADatabaseAndGlobalIsProvenReadOnlyAndDistinct) {
    const fs::path data = pg16_cluster_data("fresh");
    TempDir task;
    for (const char* dir : {"base/5", "global"}) {
        const std::vector<CopiedFile> files = copy_folder(data, dir, task.path() / "G");
        // The minimum size keeps an empty or wrongly named folder from passing with nothing
        // checked.
        ASSERT_GT(files.size(), 10u) << dir;
        std::vector<fs::path> all;
        for (const CopiedFile& f : files) {
            all.push_back(f.source);
            all.push_back(f.copy);
        }
        // Both commands run after the whole folder has been copied, so they describe the final
        // state of the copies.
        const auto digests = per_file("sha256sum", all, false);
        const auto stats = per_file("stat -c '%n|%a %h %d:%i'", all, true);
        for (const CopiedFile& f : files) {
            SCOPED_TRACE(f.relative_path);
            const std::string source_stat = stats.at(f.source.string());
            const std::string copy_stat = stats.at(f.copy.string());
            // The digest computed while copying must match what sha256sum reads from the source,
            // and the next check covers the copy on disk as well.
            EXPECT_EQ(f.digest, digests.at(f.source.string()));
            EXPECT_EQ(digests.at(f.copy.string()), digests.at(f.source.string()));
            // Mode 444 and one link, six characters with the spaces.
            EXPECT_EQ(copy_stat.substr(0, 6), "444 1 ");
            // Compares device and inode. In "600 1 2049:77" the search from position 4 finds the
            // space after the link count at 5, so the rest starts at 6. It is searched for because
            // a source may have a longer link count. Equal values would mean that the copy is the
            // source itself, for instance a hard link.
            EXPECT_NE(copy_stat.substr(6), source_stat.substr(source_stat.find(' ', 4) + 1));
            EXPECT_EQ(f.copy_identity.size, f.source_identity.size);
            EXPECT_EQ(f.copy_identity.link_count, 1u);
            EXPECT_TRUE(revalidate_immutable_copy(f.copy, f.copy_identity, f.digest));
            // Repeated to show that a validation does not itself disturb what it checks.
            EXPECT_TRUE(revalidate_immutable_copy(f.copy, f.copy_identity, f.digest));
        }
    }
}

TEST(NativeIdentity, MatchesStatAndRefusesLinks) {
    TempDir dir;
    write_file(dir / "f", "abc");
    NativeFileIdentity id;
    ASSERT_TRUE(native_identity_of_path(dir / "f", id));
    const std::string dev_ino = stat_of(dir / "f", "%d %i");
    const unsigned long long dev = std::stoull(dev_ino.substr(0, dev_ino.find(' ')));
    const unsigned long long ino = std::stoull(dev_ino.substr(dev_ino.find(' ') + 1));
    char expected[64];
    // The text is device, upper half and lower half of the inode, in hex without padding. Device
    // 2049 and inode 77 give "801:0:4d".
    std::snprintf(expected, sizeof expected, "%llx:%llx:%llx", dev, ino >> 32, ino & 0xffffffffULL);
    EXPECT_EQ(id.identity_text, expected);
    EXPECT_EQ(id.size, 3u);
    EXPECT_EQ(id.link_count, 1u);
    EXPECT_FALSE(id.is_directory);
    // The time is held in nanoseconds since the epoch. The fraction is padded to nine digits, as
    // %.9Y prints it; without the padding 5 ns would read ".5" instead of ".000000005".
    EXPECT_EQ(
        std::to_string(id.last_write_time / 1000000000ULL) + "." +
            [&] {
                char b[16];
                std::snprintf(b, sizeof b, "%09llu",
                              static_cast<unsigned long long>(id.last_write_time % 1000000000ULL));
                return std::string(b);
            }(),
        stat_of(dir / "f", "%.9Y"));

    NativeFileIdentity folder;
    ASSERT_TRUE(native_identity_of_path(dir.path(), folder));
    EXPECT_TRUE(folder.is_directory);
    // A folder reports size 0, whatever stat shows for it.
    EXPECT_EQ(folder.size, 0u);

    fs::create_symlink(dir / "f", dir / "link");
    fs::create_directory_symlink(dir.path(), dir / "dirlink");
    // Shared by the three refused calls, so the last check shows that none of them filled it in.
    NativeFileIdentity none;
    // The link itself is refused, although its target is the file accepted above.
    EXPECT_FALSE(native_identity_of_path(dir / "link", none));
    EXPECT_FALSE(native_identity_of_path(dir / "dirlink", none));
    EXPECT_FALSE(native_identity_of_path(dir / "missing", none));
    EXPECT_TRUE(none.identity_text.empty());
}

// A copy that passed is re-validated after one change to it; every change must be caught.
struct CopyMutation {
    // Used as the test name, so letters, digits and underscores only.
    const char* name;
    void (*apply)(const fs::path& copy);
};

// Each change is aimed at one property of the recorded identity or at the digest: the write time,
// the size, the link count, the inode, the content, and the file's existence. A field left out of
// the re-validation should make one of these cases fail.
const CopyMutation kCopyMutations[] = {
    {"touch",
     [](const fs::path& c) {
         ASSERT_EQ(run_command("touch -d '2001-01-01' " + shell_quote(c.string())).exit_code, 0);
     }},
    {"touch_now",
     [](const fs::path& c) {
         ASSERT_EQ(run_command("touch " + shell_quote(c.string())).exit_code, 0);
     }},
    {"append", [](const fs::path& c) { append_bytes(c, "x"); }},
    {"hard_link", [](const fs::path& c) { fs::create_hard_link(c, c.string() + ".second"); }},
    {"replaced_by_rename",
     [](const fs::path& c) {
         // Same bytes at the same path, but in another inode, so the content digest alone would
         // not notice.
         fs::copy_file(c, c.string() + ".tmp");
         fs::rename(c.string() + ".tmp", c);
     }},
    {"rewritten_same_size",
     [](const fs::path& c) {
         std::string bytes = read_file(c);
         bytes[0] = static_cast<char>(bytes[0] ^ 1);
         fs::permissions(c, fs::perms::owner_write, fs::perm_options::add);
         // Opening for both input and output avoids truncation, so inode and size stay the same
         // while one bit of the first byte differs.
         std::ofstream(c, std::ios::binary | std::ios::in | std::ios::out) << bytes;
     }},
    {"removed", [](const fs::path& c) { fs::remove(c); }},
};

class RevalidateAfterMutation : public ::testing::TestWithParam<CopyMutation> {};

TEST_P(RevalidateAfterMutation, Fails) {
    TempDir dir;
    write_file(dir / "src", std::string(20000, 'p'));
    NativeFileIdentity src, copy;
    std::string digest;
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    ASSERT_TRUE(make_immutable_copy(dir / "src", dir / "out" / "copy", src, digest, copy));
    // Without this first success, the failure below could come from a copy that was never valid.
    ASSERT_TRUE(revalidate_immutable_copy(dir / "out" / "copy", copy, digest));
    // An ASSERT that fails inside the change ends only that function; the failure is recorded and
    // the test goes on to the next check.
    GetParam().apply(dir / "out" / "copy");
    EXPECT_FALSE(revalidate_immutable_copy(dir / "out" / "copy", copy, digest));
}

INSTANTIATE_TEST_SUITE_P(Copy, RevalidateAfterMutation, ::testing::ValuesIn(kCopyMutations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Revalidate, RefusesImpossibleExpectations) {
    TempDir dir;
    write_file(dir / "src", "content");
    NativeFileIdentity src, copy;
    std::string digest;
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    ASSERT_TRUE(make_immutable_copy(dir / "src", dir / "copy", src, digest, copy));
    // Digests are compared as lower-case hex, so the same value in capitals is refused.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(revalidate_immutable_copy(dir / "copy", copy, upper));
    // 63 characters instead of 64.
    EXPECT_FALSE(revalidate_immutable_copy(dir / "copy", copy, digest.substr(1)));
    NativeFileIdentity two_links = copy;
    // A proven copy has exactly one link, so an expectation of two cannot describe one.
    two_links.link_count = 2;
    EXPECT_FALSE(revalidate_immutable_copy(dir / "copy", two_links, digest));
    fs::create_symlink(dir / "copy", dir / "link");
    // The link leads to the right bytes, but a copy has to be a regular file at its own path.
    EXPECT_FALSE(revalidate_immutable_copy(dir / "link", copy, digest));
}

TEST(ImmutableCopy, EmptySourceGivesDigestOfNothing) {
    TempDir dir;
    write_file(dir / "empty", "");
    NativeFileIdentity src, copy;
    std::string digest;
    // Filled beforehand to show that the output is replaced, not appended to.
    std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(native_identity_of_path(dir / "empty", src));
    ASSERT_TRUE(make_immutable_copy(dir / "empty", dir / "copy", src, digest, copy, &bytes));
    EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(copy.size, 0u);
}

TEST(ImmutableCopy, BytesOutputHoldsExactlyTheCopiedFile) {
    TempDir dir;
    // Three MiB and 17 bytes, so a reader that works in blocks has to handle a short last one.
    std::string content(3 * 1048576 + 17, '\0');
    // The pattern repeats every 1792 bytes, which does not divide 1 MiB, so a block of that size
    // that was skipped, doubled or swapped would change the result.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 7);
    write_file(dir / "src", content);
    NativeFileIdentity src, copy;
    std::string digest;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    // Neither "a" nor "b" exists yet; the parent folders are created on the way.
    ASSERT_TRUE(
        make_immutable_copy(dir / "src", dir / "a" / "b" / "copy", src, digest, copy, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    EXPECT_EQ(digest, sha256sum_of(dir / "src"));
}

TEST(ImmutableCopy, SourceWithTwoLinksCopiesWhenTheInventorySawTwo) {
    TempDir dir;
    write_file(dir / "src", "linked");
    fs::create_hard_link(dir / "src", dir / "other");
    NativeFileIdentity src, copy;
    std::string digest;
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    // The link count of a source does not have to be 1, it has to equal what the inventory saw.
    // Compare the "source_linked_again" case below, where it changes afterwards.
    ASSERT_EQ(src.link_count, 2u);
    ASSERT_TRUE(make_immutable_copy(dir / "src", dir / "copy", src, digest, copy));
    EXPECT_EQ(copy.link_count, 1u);
}

// Changes between the inventory and the copy, or a destination that cannot be a new file.
struct CopyRefusal {
    const char* name;
    // The identity in the test is taken first, so a source change made here is one that the copy
    // has to discover.
    void (*prepare)(const fs::path& dir);  // after the inventory of dir/src
};

// The source cases alter what the identity records while the path still leads to a readable file.
// The destination cases put something in the way of creating a new file at dir/out/copy, or its
// parent folder.
const CopyRefusal kCopyRefusals[] = {
    {"source_appended", [](const fs::path& d) { append_bytes(d / "src", "more"); }},
    {"source_rewritten_same_size_new_time",
     [](const fs::path& d) {
         // Content and size stay as they were, so the write time alone gives the change away.
         ASSERT_EQ(
             run_command("touch -d '2001-01-01' " + shell_quote((d / "src").string())).exit_code,
             0);
     }},
    {"source_linked_again", [](const fs::path& d) { fs::create_hard_link(d / "src", d / "src2"); }},
    {"source_replaced",
     [](const fs::path& d) {
         // The new file has the same bytes but another inode.
         write_file(d / "tmp", read_file(d / "src"));
         fs::rename(d / "tmp", d / "src");
     }},
    {"source_is_link",
     [](const fs::path& d) {
         fs::rename(d / "src", d / "real");
         // Following the link would reach the very inode that was inventoried, so the path has to
         // be refused for being a link.
         fs::create_symlink(d / "real", d / "src");
     }},
    {"destination_exists",
     [](const fs::path& d) {
         fs::create_directories(d / "out");
         write_file(d / "out" / "copy", "keep me");
     }},
    {"destination_is_dangling_link",
     [](const fs::path& d) {
         fs::create_directories(d / "out");
         // A plain create would follow the link and put the copy at "nowhere", outside the
         // intended place.
         fs::create_symlink(d / "nowhere", d / "out" / "copy");
     }},
    {"destination_parent_is_file", [](const fs::path& d) { write_file(d / "out", "file"); }},
};

class CopyRefused : public ::testing::TestWithParam<CopyRefusal> {};

TEST_P(CopyRefused, AndLeavesAnExistingDestinationUntouched) {
    TempDir dir;
    write_file(dir / "src", std::string(9000, 's'));
    NativeFileIdentity src, copy;
    // A failed call has to clear this, so that no old digest can be taken for proof of a copy.
    std::string digest = "stale";
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    GetParam().prepare(dir.path());
    EXPECT_FALSE(make_immutable_copy(dir / "src", dir / "out" / "copy", src, digest, copy));
    EXPECT_TRUE(digest.empty());
    // Compared as std::string, because == on two character pointers compares addresses.
    if (std::string(GetParam().name) == "destination_exists") {
        EXPECT_EQ(read_file(dir / "out" / "copy"), "keep me");
    }
    if (std::string(GetParam().name) == "destination_is_dangling_link") {
        // Shows that nothing was written through the link.
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

INSTANTIATE_TEST_SUITE_P(Copy, CopyRefused, ::testing::ValuesIn(kCopyRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImmutableCopy, DestinationThatIsTheSourceIsRefused) {
    TempDir dir;
    write_file(dir / "src", "self");
    NativeFileIdentity src, copy;
    std::string digest;
    ASSERT_TRUE(native_identity_of_path(dir / "src", src));
    // The destination already exists, since it is the source. Opening it for writing with
    // truncation would have destroyed the content checked next.
    EXPECT_FALSE(make_immutable_copy(dir / "src", dir / "src", src, digest, copy));
    EXPECT_EQ(read_file(dir / "src"), "self");
    NativeFileIdentity folder;
    ASSERT_TRUE(native_identity_of_path(dir.path(), folder));
    // A folder does have an identity, as the earlier test shows, but it cannot be the source of a
    // copy.
    EXPECT_FALSE(make_immutable_copy(dir.path(), dir / "copy", folder, digest, copy));
}

}  // namespace
}  // namespace zediz::testing
