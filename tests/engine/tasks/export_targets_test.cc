// Output folders of both export calls, the list export (a generation) and the single table:
// a folder that only refuses writes (a read-only disk, a folder without write permission, a
// missing folder below either) is reported as such and nothing is created or journaled; a
// link in a parent of the output folder is followed once, the folder pinned and written only
// through its handle, while a folder that is itself a link is refused.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "engine/tasks/export_test_helpers.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The one table of the direct_rows cluster, ready to export.
struct OneTable {
    WorkRoot root;
    ReadyTask task{"direct_rows"};
    std::string table;
    fs::path task_folder;

    OneTable() {
        EXPECT_EQ(task.state, 2) << zediz_last_error_message();
        table = jq_text(take_text(zediz_task_get_tables_json(task.id)),
                        "[.. | objects | .table_id? // empty] | .[0]");
        task_folder = root / "tasks" / std::to_string(task.id);
    }
    std::int32_t export_list(const fs::path& folder) const {
        const char* ids[] = {table.c_str()};
        return zediz_task_export_tables_v2(task.id, ids, 1, folder.c_str(), nullptr, nullptr);
    }
    std::int32_t export_single(const fs::path& folder) const {
        return zediz_task_export_table(task.id, table.c_str(), folder.c_str(), nullptr, nullptr);
    }
    std::string journal() const {
        return sqlite_cli((task_folder / "task.db").string(),
                          "SELECT export_root||'|'||state||'|'||error_token FROM "
                          "export_generation;");
    }
};

// A read-only tmpfs mounted at `where` for the object's life; `mounted` false where mounting
// is impossible (not root, no mount permission).
struct ReadOnlyMount {
    explicit ReadOnlyMount(const fs::path& where) : path(where) {
        fs::create_directories(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    }
    ~ReadOnlyMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    bool mounted = false;
};

// A folder whose entries cannot change: for root (who ignores permission bits) the immutable
// attribute, else read and search permission only. `made` false where neither works.
struct UnwritableFolder {
    explicit UnwritableFolder(const fs::path& where) : path(where) {
        fs::create_directories(path);
        if (::geteuid() == 0) {
            made =
                run_command("chattr +i " + shell_quote(path.string()) + " 2>/dev/null").exit_code ==
                0;
            immutable = made;
        } else {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
            made = true;
        }
    }
    ~UnwritableFolder() {
        if (immutable) run_command("chattr -i " + shell_quote(path.string()));
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
    }
    fs::path path;
    bool made = false;
    bool immutable = false;
};

TEST(ExportTargets, AFolderThatRefusesWritesIsReportedAsSuchAndNothingIsMade) {
    OneTable t;
    ASSERT_FALSE(t.table.empty());
    ReadOnlyMount read_only(t.root / "ro");
    UnwritableFolder unwritable(t.root / "locked");
    struct Case {
        const char* name;
        bool available;
        fs::path folder;      // the output folder asked for
        fs::path must_empty;  // the existing folder that must stay empty
        const char* token;
    };
    const Case cases[] = {
        {"read-only disk", read_only.mounted, read_only.path, read_only.path,
         "export_target_read_only"},
        {"missing folder on a read-only disk", read_only.mounted, read_only.path / "a" / "b",
         read_only.path, "export_target_read_only"},
        {"folder without write permission", unwritable.made, unwritable.path, unwritable.path,
         "export_write_failed"},
        {"missing folder below one", unwritable.made, unwritable.path / "a", unwritable.path,
         "export_write_failed"},
    };
    struct Call {
        const char* name;
        std::function<std::int32_t(const fs::path&)> run;
    };
    const Call calls[] = {{"list", [&](const fs::path& f) { return t.export_list(f); }},
                          {"single", [&](const fs::path& f) { return t.export_single(f); }}};
    int ran = 0;
    for (const Case& c : cases) {
        if (!c.available) {
            std::printf("skipped \"%s\": it cannot be made here\n", c.name);
            continue;
        }
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(c.name) + ", " + call.name);
            EXPECT_EQ(call.run(c.folder), 9);
            EXPECT_EQ(zediz_last_error_code(), 9);
            EXPECT_STREQ(zediz_last_error_message(), c.token);
            EXPECT_TRUE(names_in(c.must_empty).empty());
            EXPECT_EQ(t.journal(), "");
            ++ran;
        }
    }
    // No spool or stage is left anywhere either.
    for (const std::string& name : names_in(t.task_folder)) {
        EXPECT_EQ(name.find("ZeDIZ_export_spool_"), std::string::npos) << name;
    }
    if (ran == 0) GTEST_SKIP() << "neither a read-only mount nor an unwritable folder here";
}

// <T>/via is a link to <T>/real: both calls write into <T>/real/inner for the folder
// <T>/via/inner and name it so; re-pointing the link while a file is being written changes
// nothing; the link itself as the folder is refused.
TEST(ExportTargets, ALinkAboveTheFolderIsFollowedOnceAndTheFolderItselfMayNotBeOne) {
    OneTable t;
    ASSERT_FALSE(t.table.empty());
    const fs::path real = t.root / "real";
    const fs::path decoy = t.root / "decoy";
    fs::create_directories(real);
    fs::create_directories(decoy);
    fs::create_directory_symlink(real, t.root / "via");
    const fs::path real_inner = fs::canonical(real) / "inner";

    ASSERT_EQ(t.export_single(t.root / "via" / "inner"), 0) << zediz_last_error_message();
    const std::string single = jq_text(last_result(t.task.id), ".path");
    EXPECT_EQ(fs::path(single).parent_path(), real_inner);
    EXPECT_TRUE(fs::is_regular_file(single));

    ASSERT_EQ(t.export_list(t.root / "via" / "inner"), 0) << zediz_last_error_message();
    const std::string folder = jq_text(last_result(t.task.id), ".directory");
    EXPECT_EQ(fs::path(folder).parent_path(), real_inner);
    EXPECT_EQ(t.journal(), real_inner.string() + "|completed|\n");
    EXPECT_EQ(names_in(real_inner).size(), 2u);

    // Paused with the file written and not yet named, `via` now leads to the decoy.
    reset_test_hooks();
    hold_test_hook("export_file.before_rename");
    auto written =
        std::async(std::launch::async, [&] { return t.export_single(t.root / "via" / "later"); });
    ASSERT_TRUE(
        wait_for_test_hook("export_file.before_rename", 1, std::chrono::milliseconds(60000)));
    fs::remove(t.root / "via");
    fs::create_directory_symlink(decoy, t.root / "via");
    release_test_hook("export_file.before_rename");
    EXPECT_EQ(written.get(), 0) << zediz_last_error_message();
    reset_test_hooks();
    EXPECT_EQ(fs::path(jq_text(last_result(t.task.id), ".path")).parent_path(),
              fs::canonical(real) / "later");
    EXPECT_EQ(names_in(real / "later").size(), 1u);
    EXPECT_TRUE(names_in(decoy).empty());

    // The folder itself a link: both calls refuse, and nothing lands behind it.
    EXPECT_EQ(t.export_list(t.root / "via"), 9);
    EXPECT_STREQ(zediz_last_error_message(), "path_containment_violation");
    EXPECT_EQ(t.export_single(t.root / "via"), 9);
    EXPECT_STREQ(zediz_last_error_message(), "path_containment_violation");
    EXPECT_TRUE(names_in(decoy).empty());
}

}  // namespace
}  // namespace zediz::testing
