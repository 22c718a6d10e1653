// Task ids and folders: the highest id found under a work root (folder names read the way
// strtoll reads them, links in place of the id folders not listed), and the reservation
// stepping past registered ids and past anything (folders, files, links) already named with
// the candidate under tasks/ or zediz_tasks/.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Lays out folders, files and links under a fresh work root, points the engine at it with
// zediz_init, and checks which id the next created task gets. The first test is table-driven: each
// row's entries go through make_entry before the init, and the row's expected id is compared with
// the answer. The other tests cover runs of creations, a change of root while a task is still
// registered, and two reservations that must fail with 0 and a set error. The engine's task
// registry outlives a single root, so tasks are waited for and released before a test ends.
enum class Kind { kFolder, kFile, kDanglingLink, kLinkToFolder };

struct Entry {
    const char* path;  // relative to the work root
    Kind kind;
    // Read only for kLinkToFolder; a dangling link points at a fixed name instead, so other rows
    // can leave this empty.
    const char* target = "";  // links: relative to the root
};

// Entries are made in the order listed, and that order matters for links: the row that links tasks
// to elsewhere must make the link before anything could create a real tasks folder in its place.
void make_entry(const fs::path& root, const Entry& entry) {
    const fs::path path = root / entry.path;
    fs::create_directories(path.parent_path());
    switch (entry.kind) {
        case Kind::kFolder:
            fs::create_directories(path);
            break;
        case Kind::kFile:
            write_file(path, "x");
            break;
        case Kind::kDanglingLink:
            // No row creates "nowhere", so the link never resolves. A check that follows links
            // would call this name free, yet the expected ids count it as taken.
            fs::create_symlink(root / "nowhere", path);
            break;
        case Kind::kLinkToFolder:
            fs::create_directories(root / entry.target);
            fs::create_directory_symlink(root / entry.target, path);
            break;
    }
}

struct HighestIdCase {
    const char* name;
    std::vector<Entry> entries;
    std::int64_t expected_id;
};

TEST(TaskIds, NewIdsContinuePastTheHighestFolderAndStepPastTakenNames) {
    // In the second row the blank and zeros are skipped and reading stops at "a", giving
    // 5000000000000123, so the next id ends in 124. In the last row the highest folder ends in 0,
    // and the names ending in 1, 2 and 3 are taken, which leaves 4.
    const std::vector<HighestIdCase> cases = {
        {"plain folder", {{"tasks/5000000000000000", Kind::kFolder}}, 5000000000000001},
        {"leading blank, zeros and trailing letters",
         {{"tasks/ 0005000000000000123abc", Kind::kFolder}},
         5000000000000124},
        {"a name beginning with a letter is ignored",
         {{"tasks/x9000000000000000", Kind::kFolder}, {"tasks/5000000000000000", Kind::kFolder}},
         5000000000000001},
        {"out of range is ignored",
         {{"tasks/99999999999999999999", Kind::kFolder}, {"tasks/5000000000000000", Kind::kFolder}},
         5000000000000001},
        {"a file is no task folder",
         {{"tasks/9000000000000000", Kind::kFile}, {"tasks/5000000000000000", Kind::kFolder}},
         5000000000000001},
        {"the older layout counts",
         {{"zediz_tasks/6000000000000000", Kind::kFolder}},
         6000000000000001},
        {"a linked tasks folder is not listed",
         {{"tasks", Kind::kLinkToFolder, "elsewhere"},
          {"elsewhere/9000000000000000", Kind::kFolder},
          {"zediz_tasks/5000000000000000", Kind::kFolder}},
         5000000000000001},
        {"taken names: file, dangling link, link in the older layout",
         {{"tasks/5000000000000000", Kind::kFolder},
          {"tasks/5000000000000001", Kind::kFile},
          {"zediz_tasks/5000000000000002", Kind::kDanglingLink},
          {"tasks/5000000000000003", Kind::kDanglingLink}},
         5000000000000004},
    };
    TempDir input;
    for (const HighestIdCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        for (const Entry& entry : c.entries) make_entry(root.path(), entry);
        // The highest id must be worked out afresh for each root: the row expecting
        // 6000000000000001 is followed by one expecting 5000000000000001.
        ASSERT_EQ(zediz_init(root.path().c_str()), 0) << zediz_last_error_message();
        const std::int64_t id = create_task({input.path().string()});
        EXPECT_EQ(id, c.expected_id) << zediz_last_error_message();
        // Several rows expect the same id, and a registered id is stepped over, so each task has
        // to be released before the next row.
        if (id > 0) {
            wait_terminal(id);
            zediz_task_release(id);
        }
    }
}

TEST(TaskIds, ConsecutiveCreationsGetDistinctGrowingIds) {
    WorkRoot root;
    TempDir input;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(create_task({input.path().string()}));
    // Strict growth also proves the ids distinct, and a failed creation, which answers 0, breaks
    // it too.
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
    for (const std::int64_t id : ids) {
        EXPECT_TRUE(fs::is_directory(root / "tasks" / std::to_string(id)));
        wait_terminal(id);
        zediz_task_release(id);
    }
}

TEST(TaskIds, ARegisteredIdIsSteppedOverAfterReRooting) {
    TempDir first;
    TempDir second;
    TempDir input;
    fs::create_directories(first / "tasks" / "7000000000000000");
    // Both roots stop at the same number, so only the registry can push the second id further.
    fs::create_directories(second / "tasks" / "7000000000000000");
    ASSERT_EQ(zediz_init(first.path().c_str()), 0);
    const std::int64_t kept = create_task({input.path().string()});
    ASSERT_EQ(kept, 7000000000000001);
    // The new root's folders stop at 7000000000000000, but the id is still registered.
    ASSERT_EQ(zediz_init(second.path().c_str()), 0);
    const std::int64_t next = create_task({input.path().string()});
    EXPECT_EQ(next, 7000000000000002);
    // The candidate that was stepped over must not leave a folder behind in the new root.
    EXPECT_FALSE(fs::exists(second / "tasks" / "7000000000000001"));
    for (const std::int64_t id : {kept, next}) {
        wait_terminal(id);
        zediz_task_release(id);
    }
}

TEST(TaskIds, TheLargestIdLeavesNoRoomAndNoFolder) {
    TempDir root;
    TempDir input;
    // This is the largest 64-bit signed value, so highest plus one would overflow.
    fs::create_directories(root / "tasks" / "9223372036854775807");
    ASSERT_EQ(zediz_init(root.path().c_str()), 0);
    EXPECT_EQ(create_task({input.path().string()}), 0);
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_STREQ(zediz_last_error_message(), "task ID space exhausted");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "tasks")) {
        names.push_back(entry.path().filename().string());
    }
    // Comparing the whole listing catches a stray folder under any name.
    EXPECT_EQ(names, std::vector<std::string>{"9223372036854775807"});
}

TEST(TaskIds, AnUnusableTasksFolderFailsTheReservation) {
    TempDir root;
    TempDir input;
    write_file(root / "tasks", "a file where the folder belongs");
    // Init accepts this root; the failure only shows when a task is created.
    ASSERT_EQ(zediz_init(root.path().c_str()), 0);
    EXPECT_EQ(create_task({input.path().string()}), 0);
    EXPECT_EQ(zediz_last_error_code(), 2);
    EXPECT_STREQ(zediz_last_error_message(), "failed to create ZeDIZ task root");
}

}  // namespace
}  // namespace zediz::testing
