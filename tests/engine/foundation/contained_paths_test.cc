// Contained paths on a real tree: a root with folders, files and links (inside, outside,
// dangling), a sibling whose name begins with the root's, and a root below a linked parent.

#include "foundation/contained_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/platform/platform.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// The error text these tests expect for a refusal. Two cases differ: a rename onto a taken name
// reports a collision, and a rename the OS itself rejects gets the errno appended to this text.
constexpr const char* kViolation = "path_containment_violation";

// GoogleTest builds a new fixture for each test, so a test may rename or replace the root freely.
// The create_symlink calls in SetUp throw if the name is taken, so the temp folder must start
// empty.
class ContainedTree : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root() / "sub" / "deeper");
        write_file(root() / "file", "f");
        fs::create_directory(tmp / "outside");
        fs::create_symlink(tmp / "outside", root() / "link_out");
        // This link and link_file lead to places inside the root. Refusing them too shows that
        // being a link is enough for a refusal, wherever it points.
        fs::create_symlink(root() / "sub", root() / "link_in");
        fs::create_symlink(root() / "file", root() / "link_file");
        fs::create_symlink(tmp / "missing", root() / "dangling");
        fs::create_symlink(tmp / "outside", root() / "sub" / "inner_link");
        // "rootX" begins with the text "root" but is another folder; a check by plain string
        // prefix would take its files for the root's own.
        fs::create_directory(tmp / "rootX");
        write_file(tmp / "rootX" / "f", "sibling");
        // Here the root itself is reached through a link, which is refused. With aliasparent
        // below, only a parent of the root is a link, which is accepted and resolved to its real
        // path.
        fs::create_symlink(root(), tmp / "root_link");
        fs::create_directory(tmp / "realparent");
        fs::create_symlink(tmp / "realparent", tmp / "aliasparent");
    }
    // Gives a path, not a particular folder: once a test has moved the root away, this names
    // whatever stands in its place.
    fs::path root() const { return tmp / "root"; }
    TempDir tmp;
};

// ---- Lexical helpers ---------------------------------------------------------------------

TEST(ContainedLexical, PathWithinRootComparesWholeElementsExactly) {
    struct Case {
        const char* root;
        const char* path;
        bool within;
    };
    // Paths are compared element by element: "/a/bc" has "bc" where the root has "b", so it is
    // outside although the text matches. An empty root has no elements to differ, so everything is
    // within it. The trailing separator of "/a/b/" counts as one more, empty element, which "/a/b"
    // lacks.
    const Case cases[] = {
        {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b", true},
        {"", "/anything", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},
        {"/a/b", "/a/c/b", false},
        // Exact on POSIX: names that differ in case are different files.
        {"/a/B", "/a/b/c", false},
        {"/a/b/", "/a/b", false},
        {"/a/b", "a/b/c", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_within_root(c.root, c.path), c.within) << c.root << " | " << c.path;
    }
}

// Normal form drops "." and doubled separators and cancels "c/..", so the first pair both become
// "/a/b/d". It keeps a trailing separator and leaves an empty path empty, which is why the last
// two pairs differ.
TEST(ContainedLexical, SameNormalizedPathIsExactAfterNormalForm) {
    EXPECT_TRUE(same_normalized_path("/a/./b//c/../d", "/a/b/d"));
    EXPECT_TRUE(same_normalized_path("", ""));
    EXPECT_FALSE(same_normalized_path("/Data", "/data"));
    EXPECT_FALSE(same_normalized_path("/a/b/", "/a/b"));
    EXPECT_FALSE(same_normalized_path("", "."));
}

TEST(ContainedLexical, SafeLeafNames) {
    // A leaf must be a single name. Backslash and colon are refused although Linux allows them in
    // file names. The name with a NUL byte needs its length given, or the string would end at "a"
    // and pass as harmless.
    const std::pair<std::string, bool> cases[] = {
        {"ZeDIZ_stage_17", true},
        {"t\xC3\xA4sk", true},
        {"trailing. ", true},
        {".hidden", true},
        {"...", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/abs", false},
        {"a\\b", false},
        {"c:x", false},
        {std::string("a\0b", 3), false},
        {"dir/", false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(is_safe_leaf_name(name), safe) << '"' << name << '"';
    }
}

// ---- resolve_contained_path --------------------------------------------------------------

struct ResolveCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    const char* root;  // below the temp folder
    // Handed over one name at a time; a separator inside a name is a refusal, not a way to go
    // deeper.
    std::vector<std::string> components;
    bool create_root;
    const char* expected;  // below the temp folder; nullptr: refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResolveCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Joins the tree with GetParam(), so SetUp builds a new tree for every case and one that creates a
// root cannot affect the next.
class ResolveContained : public ContainedTree, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveContained, ResolvesOrRefuses) {
    const ResolveCase& c = GetParam();
    // Both outputs start with leftovers so that the checks prove the call resets them: a refusal
    // must empty the path, and a success must empty the error.
    NativePath resolved = "stale";
    std::string error = "stale";
    bool ok = resolve_contained_path(tmp / c.root, c.components, resolved, &error, c.create_root);
    if (c.expected == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, kViolation);
        EXPECT_TRUE(resolved.empty());
    } else {
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(error, "");
        // Results come back with links in parent folders resolved, so this comparison needs a temp
        // folder whose own path has no links in it.
        EXPECT_EQ(resolved, tmp / c.expected);
    }
}

// Names that don't exist yet are accepted, since callers ask for places to create. A file may be
// the last component but not a middle one, because nothing can lie below it. An empty list is
// refused rather than answered with the root itself. A root written as "root/sub/.." is reduced
// first, so "x" resolves to "root/x".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveContained,
    ::testing::Values(
        ResolveCase{"two_new_components", "root", {"a", "b"}, false, "root/a/b"},
        ResolveCase{
            "existing_folder_then_new", "root", {"sub", "deeper", "x"}, false, "root/sub/deeper/x"},
        ResolveCase{"existing_file_last", "root", {"file"}, false, "root/file"},
        ResolveCase{"file_in_the_middle", "root", {"file", "x"}, false, nullptr},
        ResolveCase{"link_to_outside", "root", {"link_out"}, false, nullptr},
        ResolveCase{"below_link_to_outside", "root", {"link_out", "x"}, false, nullptr},
        ResolveCase{"link_inside_the_root", "root", {"link_in", "x"}, false, nullptr},
        ResolveCase{"link_to_a_file", "root", {"link_file"}, false, nullptr},
        ResolveCase{"dangling_link", "root", {"dangling"}, false, nullptr},
        ResolveCase{"below_dangling_link", "root", {"dangling", "x"}, false, nullptr},
        ResolveCase{"link_deeper_down", "root", {"sub", "inner_link", "x"}, false, nullptr},
        ResolveCase{"no_components", "root", {}, false, nullptr},
        ResolveCase{"root_is_a_link", "root_link", {"x"}, false, nullptr},
        // A trailing separator makes the OS follow the link; the root is still a link.
        ResolveCase{"root_is_a_link_with_a_separator", "root_link/", {"x"}, false, nullptr},
        ResolveCase{"root_is_a_link_with_a_dot", "root_link/.", {"x"}, false, nullptr},
        ResolveCase{"root_is_a_file", "root/file", {"x"}, false, nullptr},
        ResolveCase{"root_missing", "nothere", {"x"}, false, nullptr},
        ResolveCase{
            "root_missing_created_with_parents", "new1/new2/root", {"x"}, true, "new1/new2/root/x"},
        ResolveCase{"root_below_linked_parent_is_canonical",
                    "aliasparent/r",
                    {"x"},
                    true,
                    "realparent/r/x"},
        ResolveCase{"root_given_with_dot_dot", "root/sub/..", {"x"}, false, "root/x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContainedTree, UnsafeComponentsAreRefusedBeforeTheFileSystemIsTouched) {
    // With create-root set, a refusal that came after any file-system call would leave the
    // root behind.
    for (const std::string& bad :
         {std::string(".."), std::string("."), std::string(""), std::string("a/b"),
          std::string("a\\b"), std::string("a:b"), std::string("a\0b", 3), std::string("/etc")}) {
        SCOPED_TRACE(bad);
        NativePath resolved;
        std::string error;
        // The bad name comes second, behind a good one, so the whole list has to be checked before
        // the missing root is created.
        EXPECT_FALSE(resolve_contained_path(tmp / "fresh", {"ok", bad}, resolved, &error, true));
        EXPECT_EQ(error, kViolation);
        EXPECT_FALSE(fs::exists(tmp / "fresh"));
    }
    NativePath resolved;
    std::string error;
    // An empty root is refused even with create-root set; it must not come to mean the current
    // folder.
    EXPECT_FALSE(resolve_contained_path("", {"x"}, resolved, &error, true));
    EXPECT_EQ(error, kViolation);
}

TEST_F(ContainedTree, DeviceAndKernelRootsAreRefused) {
    // The last two spellings test how the root is read: "//tmp" is refused for its double leading
    // separator although /tmp is an ordinary folder, and "/tmp/../dev/shm" shows its device folder
    // only once the dots are reduced.
    for (const char* device_root : {"/dev/shm", "/proc/self", "/sys", "//tmp", "/tmp/../dev/shm"}) {
        SCOPED_TRACE(device_root);
        NativePath resolved;
        std::string error;
        EXPECT_FALSE(resolve_contained_path(device_root, {"x"}, resolved, &error, false));
        EXPECT_EQ(error, kViolation);
        EXPECT_FALSE(verify_path_contained(device_root, fs::path(device_root) / "x", &error));
    }
    // A root that reaches /dev/shm through a link is refused on its canonical path.
    if (fs::is_directory("/dev/shm")) {
        fs::create_symlink("/dev/shm", tmp / "shm_alias");
        NativePath resolved;
        std::string error;
        EXPECT_FALSE(resolve_contained_path(tmp / "shm_alias" / ".", {"x"}, resolved, &error));
        EXPECT_EQ(error, kViolation);
    }
}

// ---- verify_path_contained ---------------------------------------------------------------

TEST_F(ContainedTree, VerifyPathContained) {
    struct Case {
        fs::path target;
        bool contained;
    };
    // A target must lie strictly below the root, so the root itself is refused in each of its
    // spellings, while a trailing separator on "sub" does no harm. Missing names such as "a/b"
    // pass. "root/../outside" begins with the root's elements but reduces to a sibling, and
    // "file/x" asks for something below a file.
    const Case cases[] = {
        {root() / "a" / "b", true},
        {root() / "sub", true},
        {root() / "sub" / "deeper" / "x", true},
        {root() / "file", true},
        {root() / "sub" / "", true},
        {root(), false},
        {root() / "", false},
        {root() / ".", false},
        {tmp / "rootX" / "f", false},
        {tmp / "rootX", false},
        {root() / ".." / "outside", false},
        {tmp / "outside", false},
        {root() / "link_out" / "x", false},
        {root() / "link_in", false},
        {root() / "dangling", false},
        {root() / "file" / "x", false},
        {"", false},
        {"//x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Set anew for each case, so an empty error after a success shows that the call cleared
        // it.
        std::string error = "stale";
        EXPECT_EQ(verify_path_contained(root(), c.target, &error), c.contained);
        EXPECT_EQ(error, c.contained ? "" : kViolation);
    }
    std::string error;
    // A linked root is refused whether the target is spelled through the link or by its real path,
    // and a trailing separator, which makes the OS follow the link, changes nothing.
    for (const char* linked_root : {"root_link", "root_link/"}) {
        SCOPED_TRACE(linked_root);
        EXPECT_FALSE(verify_path_contained(tmp / linked_root, tmp / "root_link" / "x", &error));
        EXPECT_EQ(error, kViolation);
        EXPECT_FALSE(verify_path_contained(tmp / linked_root, root() / "x", &error));
        EXPECT_EQ(error, kViolation);
    }
}

// ---- Pinned folders and handles ----------------------------------------------------------

TEST_F(ContainedTree, OpenPinnedDirectory) {
    platform::UniqueFd handle;
    NativePath final_path;
    std::string error = "stale";
    // The detour through ".." must not survive: the final path names the folder actually opened,
    // "root/sub".
    ASSERT_TRUE(open_pinned_directory(root() / "sub" / ".." / "sub", handle, final_path, &error));
    EXPECT_TRUE(handle.valid());
    EXPECT_EQ(final_path, root() / "sub");
    EXPECT_EQ(error, "");

    fs::create_directory(tmp / "realparent" / "pinme");
    // The handle still holds the folder pinned above, so a successful open must replace it. The
    // path comes back through realparent, not through the alias it was asked for.
    ASSERT_TRUE(open_pinned_directory(tmp / "aliasparent" / "pinme", handle, final_path));
    EXPECT_EQ(final_path, tmp / "realparent" / "pinme");

    for (const char* refused : {"root/link_in", "root/file", "root/dangling", "nothere"}) {
        SCOPED_TRACE(refused);
        // A refused open leaves the path alone, unlike resolve_contained_path, which empties it.
        // The handle is reset all the same: on the first pass it still holds "pinme" from above,
        // and must end up invalid.
        NativePath kept = "kept";
        EXPECT_FALSE(open_pinned_directory(tmp / refused, handle, kept, &error));
        EXPECT_FALSE(handle.valid());
        EXPECT_EQ(kept, "kept");
        EXPECT_EQ(error, kViolation);
    }
}

TEST_F(ContainedTree, FolderSwappedForALinkAfterPinningIsDetected) {
    platform::UniqueFd pinned;
    NativePath pinned_path;
    ASSERT_TRUE(open_pinned_directory(root(), pinned, pinned_path));

    // The order matters: the real folder is moved away first, which frees its name for a link to
    // the outside folder. The pinned handle stays open throughout.
    fs::rename(root(), tmp / "moved_root");
    fs::create_symlink(tmp / "outside", root());

    NativePath now;
    // An open handle follows its folder through a rename, so it now reports "moved_root" while
    // pinned_path still says "root". Comparing the two is how a holder notices the swap.
    ASSERT_TRUE(final_path_of_handle(pinned.get(), now));
    EXPECT_FALSE(same_normalized_path(now, pinned_path));
    platform::UniqueFd again;
    NativePath again_path;
    // From here on each call gets the old path, where a link now stands, and must refuse it
    // instead of relying on the earlier success.
    EXPECT_FALSE(open_pinned_directory(pinned_path, again, again_path));
    NativePath resolved;
    std::string error;
    EXPECT_FALSE(resolve_contained_path(pinned_path, {"x"}, resolved, &error));
    EXPECT_EQ(error, kViolation);
    EXPECT_FALSE(verify_path_contained(pinned_path, pinned_path / "x", &error));
    NativePath out;
    // Going through the link would look for "sub" in the outside folder; the check below shows
    // that the real one, in the moved root, kept its name.
    EXPECT_FALSE(rename_directory_contained(pinned_path, "sub", "renamed", out, &error));
    EXPECT_TRUE(fs::is_directory(tmp / "moved_root" / "sub"));
}

TEST_F(ContainedTree, OpenChildWithoutReparse) {
    // A plain read-only open of a FIFO waits for a writer, so an open that blocked would hang the
    // test at this case.
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool ok;
        // Whether the slot still holds a handle after the call. A folder or FIFO is opened and
        // then judged unfit, so the answer is false but the handle remains; links, missing entries
        // and unsafe names leave none. Callers must therefore go by the result, not by valid().
        bool handle_left;
    };
    const Case cases[] = {
        {"file", true, true},        {"sub", false, true},       {"fifo", false, true},
        {"link_file", false, false}, {"dangling", false, false}, {"missing", false, false},
        {"../rootX", false, false},  {"", false, false},
    };
    // Shared by all cases on purpose: "fifo" leaves a handle behind, and "link_file" right after
    // it must clear the slot.
    platform::UniqueFd slot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_child_without_reparse(root(), c.name, slot), c.ok);
        EXPECT_EQ(slot.valid(), c.handle_left);
    }
    // Reading back the "f" that SetUp wrote shows that the handle is open for reading and stands
    // at the start of the right file.
    ASSERT_TRUE(open_child_without_reparse(root(), "file", slot));
    char byte = 0;
    EXPECT_EQ(::read(slot.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'f');
}

TEST_F(ContainedTree, FileHasExpectedAttributes) {
    using namespace platform;
    UniqueFd dir = open_at(kNoHandle, root() / "sub", kOpenRead | kOpenDirectory);
    UniqueFd file = open_at(kNoHandle, root() / "file", kOpenRead);
    // Opened without following, so the handle is on the link itself and not on "sub". A link
    // counts as neither folder nor file, hence false for both expectations below.
    UniqueFd link = open_at(kNoHandle, root() / "link_in", kOpenPathOnly | kOpenNoFollow);
    EXPECT_TRUE(file_has_expected_attributes(dir.get(), true));
    EXPECT_FALSE(file_has_expected_attributes(dir.get(), false));
    EXPECT_TRUE(file_has_expected_attributes(file.get(), false));
    EXPECT_FALSE(file_has_expected_attributes(file.get(), true));
    EXPECT_FALSE(file_has_expected_attributes(link.get(), true));
    EXPECT_FALSE(file_has_expected_attributes(link.get(), false));
    // No handle at all answers false, so a failed open can be passed straight in.
    EXPECT_FALSE(file_has_expected_attributes(kNoHandle, false));
}

// ---- Other volumes below the root --------------------------------------------------------

// A file system mounted on `target` for the life of the object (mount(8) needs privileges;
// mounted() says whether it worked). Unmounted in every outcome.
class Mount {
  public:
    // The target is quoted here, but the arguments go to the shell as they are, so a caller who
    // puts a path in them must quote it, as the bind mount below does.
    Mount(const std::string& arguments, const fs::path& target)
        : target_(zediz::testing::shell_quote(target.string())) {
        // A failed mount is not an error here; it only leaves mounted_ false, and the test decides
        // whether to skip or fail.
        mounted_ =
            zediz::testing::run_command("mount " + arguments + " " + target_ + " 2>/dev/null")
                .exit_code == 0;
    }
    ~Mount() {
        if (mounted_) {
            // If the plain umount fails, for example because a file is still open there, the lazy
            // one detaches the mount anyway, so that it does not outlast the test.
            zediz::testing::run_command("umount " + target_ + " 2>/dev/null || umount -l " +
                                        target_);
        }
    }
    // A copy would unmount the same target a second time.
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    // Already quoted for the shell, so it is fit for commands but not for file-system calls.
    std::string target_;
    bool mounted_ = false;
};

// A folder or file below the root that is another file system's (a mount point) is not
// inside the root, whatever its path says: the root's own volume ends there.
TEST_F(ContainedTree, MountPointsBelowTheRootAreRefused) {
    const fs::path mount_point = root() / "sub" / "mnt";
    fs::create_directory(mount_point);
    // The mounts are locals, so they are undone in reverse order at the end of the test, also
    // after a failed ASSERT, and before the fixture's temp folder is destroyed.
    Mount tmpfs("-t tmpfs tmpfs", mount_point);
    if (!tmpfs.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
    }
    // Created after the mount, so these entries live on the tmpfs and not in the root's folder
    // hidden beneath it.
    fs::create_directory(mount_point / "inner");
    write_file(mount_point / "f", "m");
    // A file of another volume bound over a file of the root's own.
    fs::create_directory(tmp / "volume");
    Mount volume("-t tmpfs tmpfs", tmp / "volume");
    // A failure here is an error and not a reason to skip, because the first mount has shown that
    // the privileges are there.
    ASSERT_TRUE(volume.mounted());
    write_file(tmp / "volume" / "secret", "s");
    Mount bound("--bind " + zediz::testing::shell_quote((tmp / "volume" / "secret").string()),
                root() / "file");
    ASSERT_TRUE(bound.mounted());
    // The file held "f" before, so reading "s" proves that the bind mount took effect and the
    // refusals below test what they should.
    ASSERT_EQ(read_file(root() / "file"), "s");

    // Covers the mount point itself, a missing and an existing place below it, and a single file
    // bound from elsewhere, whose path alone gives nothing away.
    const std::vector<std::vector<std::string>> refused = {
        {"sub", "mnt"}, {"sub", "mnt", "x"}, {"sub", "mnt", "inner", "x"}, {"sub", "mnt", "f"},
        {"file"},
    };
    for (const auto& components : refused) {
        SCOPED_TRACE(components.back());
        NativePath resolved;
        std::string error;
        EXPECT_FALSE(resolve_contained_path(root(), components, resolved, &error));
        EXPECT_EQ(error, kViolation);
        fs::path target = root();
        // Joins the same names into one path, for instance "root/sub/mnt/x", so both functions are
        // asked about the same place.
        for (const std::string& name : components) target /= name;
        EXPECT_FALSE(verify_path_contained(root(), target, &error));
        EXPECT_EQ(error, kViolation);
    }
    platform::UniqueFd slot;
    EXPECT_FALSE(open_child_without_reparse(root(), "file", slot));
    NativePath out;
    std::string error;
    // The source is a real folder with a plain name, so only its volume speaks against it. The
    // error carries no errno, which sets this refusal apart from a rename rejected by the OS.
    EXPECT_FALSE(rename_directory_contained(root() / "sub", "mnt", "moved", out, &error));
    EXPECT_EQ(error, kViolation);
    EXPECT_TRUE(fs::is_directory(mount_point / "inner"));

    // The same volume as the root is fine on either side of the mount.
    NativePath resolved;
    EXPECT_TRUE(resolve_contained_path(root(), {"sub", "deeper", "x"}, resolved));
    // With the mount point as the root, its volume becomes the one to match, so the same "inner"
    // that was refused above is accepted.
    EXPECT_TRUE(resolve_contained_path(mount_point, {"inner", "x"}, resolved));
    EXPECT_EQ(resolved, mount_point / "inner" / "x");
    EXPECT_TRUE(open_child_without_reparse(mount_point, "f", slot));
}

// ---- rename_directory_contained ----------------------------------------------------------

TEST_F(ContainedTree, RenameMovesTheFolderInPlace) {
    write_file(root() / "sub" / "payload", "data");
    FileIdentity before;
    {
        // The identity is taken before the rename to compare with afterwards; the block ends the
        // handle's life, so none is held on the folder while it is renamed.
        platform::UniqueFd fd =
            platform::open_at(platform::kNoHandle, root() / "sub", platform::kOpenPathOnly);
        before = platform::identity_of_handle(fd.get());
    }
    NativePath out;
    std::string error = "stale";
    ASSERT_TRUE(rename_directory_contained(root(), "sub", "ZeDIZ_generation_1", out, &error))
        << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(out, root() / "ZeDIZ_generation_1");
    EXPECT_FALSE(fs::exists(root() / "sub"));
    EXPECT_EQ(read_file(out / "payload"), "data");
    platform::UniqueFd fd = platform::open_at(platform::kNoHandle, out, platform::kOpenPathOnly);
    // The same identity under the new name shows that the folder itself moved and was not copied
    // and deleted.
    EXPECT_TRUE(platform::identity_of_handle(fd.get()).same_as(before));
}

TEST_F(ContainedTree, RenameOntoAnExistingEntryCollidesAndTouchesNothing) {
    fs::create_directory(root() / "taken");
    write_file(root() / "taken" / "theirs", "T");
    // Each folder holds a file of its own, so the checks below can tell a replaced target, with
    // "theirs" gone, from a merged one, with "mine" under "taken".
    write_file(root() / "sub" / "mine", "M");
    for (const char* destination : {"taken", "file"}) {
        SCOPED_TRACE(destination);
        NativePath out = "stale";
        std::string error;
        EXPECT_FALSE(rename_directory_contained(root(), "sub", destination, out, &error));
        // A taken name has its own error, so a caller can tell it from a containment refusal.
        EXPECT_EQ(error, "export_target_collision");
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(read_file(root() / "taken" / "theirs"), "T");
    EXPECT_EQ(read_file(root() / "sub" / "mine"), "M");
    EXPECT_FALSE(fs::exists(root() / "taken" / "mine"));
    EXPECT_EQ(read_file(root() / "file"), "f");
}

TEST_F(ContainedTree, RenameRefusesSourcesThatAreNotRealFolders) {
    // "link_in" leads to a real folder inside the root and is still refused, since the entry
    // itself must be the folder. The last two are not single names and could reach outside the
    // root.
    const char* sources[] = {"file", "missing", "link_in", "link_out", "dangling", "..", "a/b"};
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        NativePath out;
        std::string error;
        EXPECT_FALSE(rename_directory_contained(root(), source, "dest", out, &error));
        EXPECT_EQ(error, kViolation);
        EXPECT_FALSE(fs::exists(root() / "dest"));
    }
    NativePath out;
    std::string error;
    // The destination is held to the same rule as the source: this one would move the folder up
    // into the temp folder, beside the root.
    EXPECT_FALSE(rename_directory_contained(root(), "sub", "../escaped", out, &error));
    EXPECT_EQ(error, kViolation);
    EXPECT_FALSE(rename_directory_contained(tmp / "root_link", "sub", "dest", out, &error));
    EXPECT_EQ(error, kViolation);
    EXPECT_TRUE(fs::is_directory(root() / "sub"));
}

TEST_F(ContainedTree, RenameFailureOfTheOsCarriesTheErrorNumber) {
    // A root whose entries cannot change: read-only for a normal user; for root (who ignores
    // permission bits) the immutable attribute, where the file system has one.
    const bool privileged = ::geteuid() == 0;
    const std::string quoted = zediz::testing::shell_quote(root().string());
    // Renaming an entry needs write permission on the folder that holds it; without it the OS
    // answers EACCES, while an immutable folder gives EPERM.
    int expected_errno = EACCES;
    if (privileged) {
        if (zediz::testing::run_command("chattr +i " + quoted + " 2>/dev/null").exit_code != 0) {
            GTEST_SKIP() << "running as root on a file system without the immutable attribute";
        }
        expected_errno = EPERM;
    } else {
        // Read and search permission stay, so "sub" can still be found and checked, and only the
        // rename itself fails.
        fs::permissions(root(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    NativePath out;
    std::string error;
    // The result is kept and judged only after the root is writable again, because a root left
    // locked could not be cleaned up.
    bool ok = rename_directory_contained(root(), "sub", "dest", out, &error);
    if (privileged) {
        zediz::testing::run_command("chattr -i " + quoted);
    } else {
        fs::permissions(root(), fs::perms::owner_all);
    }
    EXPECT_FALSE(ok);
    // On Linux EACCES is 13 and EPERM is 1, so a normal user sees "path_containment_violation_13"
    // and root sees the same text ending in "_1".
    EXPECT_EQ(error, "path_containment_violation_" + std::to_string(expected_errno));
    EXPECT_TRUE(fs::is_directory(root() / "sub"));
    EXPECT_FALSE(fs::exists(root() / "dest"));
}

}  // namespace
}  // namespace zediz::internal
