// What an interrupted export leaves, and who removes it: the store's open settles unfinished
// journal rows and removes their stage and spool; the task's next publication into a folder
// removes its stages that have no row; the next single file into a folder removes abandoned
// ".partial" files. Whatever a live export holds (its lock) is never touched, whether the
// export runs in this process or another one on the same task.db. The locks of "live"
// exports are taken here with flock(2) itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "export/export_documents.h"
#include "export/export_publish.h"
#include "export_fixtures.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using export_testing::Publication;
using zediz::testing::read_file;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;
using zediz::testing::write_file;

constexpr auto kHookWait = std::chrono::seconds(60);

// An open descriptor holding the exclusive lock of `path`, as a live export holds its own.
class HeldLock {
  public:
    explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_;
};

std::vector<std::string> names_in(const fs::path& folder) { return Publication::names_in(folder); }

void journal_row(Publication& p, const std::string& generation, const std::string& root,
                 const char* state) {
    ASSERT_EQ(sqlite_cli(p.db_path, "INSERT INTO export_generation VALUES('" + generation + "','" +
                                        root + "','ZeDIZ_generation_" + generation + "','{}','" +
                                        state + "','');"),
              "");
}

// The stage and spool an export of generation 7_1 killed while writing leaves.
void leave_stage_and_spool(Publication& p) {
    const fs::path stage = p.output / "ZeDIZ_stage_7_1";
    fs::create_directories(stage);
    write_file(stage / "confirmed.sql", "SET standard_conforming_strings = on;\n");
    write_file(stage / "ZeDIZ_t_3", "INSERT INTO");  // cut off in the middle
    const fs::path spool = p.dir / "ZeDIZ_export_spool_7_1";
    fs::create_directories(spool);
    write_file(spool / "sql_0", "x");
    write_file(spool / "sql_1.part", "y");
}

using Locks = std::vector<std::unique_ptr<HeldLock>>;

// What a live export of generation 7_1 holds: its stage and its spool.
Locks live_export_locks(Publication& p) {
    Locks locks;
    locks.push_back(std::make_unique<HeldLock>(p.output / "ZeDIZ_stage_7_1"));
    locks.push_back(std::make_unique<HeldLock>(p.dir / "ZeDIZ_export_spool_7_1"));
    return locks;
}

TEST(ExportLeftovers, TheNextOpenSettlesWhatAnInterruptedExportLeft) {
    struct Case {
        const char* name;
        const char* state;
        // Makes the leftovers; answers the locks a live export would hold.
        std::function<Locks(Publication&)> leave;
        const char* settled;
        std::vector<std::string> stage_after;  // names in the stage folder; empty: no folder
        bool spool_stays;
    };
    const std::vector<Case> cases = {
        {"killed while writing its stage",
         "exporting",
         [](Publication& p) {
             leave_stage_and_spool(p);
             return Locks();
         },
         "failed|export_interrupted\n",
         {},
         false},
        {"a stage holding entries not its own",
         "exporting",
         [](Publication& p) {
             leave_stage_and_spool(p);
             write_file(p.output / "ZeDIZ_stage_7_1" / "notes.txt", "mine");
             fs::create_directory(p.output / "ZeDIZ_stage_7_1" / "sub");
             return Locks();
         },
         "failed|export_interrupted\n",
         {"notes.txt", "sub"},
         false},
        {"killed before its stage existed",
         "exporting",
         [](Publication& p) {
             fs::create_directories(p.output);
             fs::create_directories(p.dir / "ZeDIZ_export_spool_7_1");
             return Locks();
         },
         "failed|export_interrupted\n",
         {},
         false},
        {"the folder is gone",
         "exporting",
         [](Publication& p) {
             leave_stage_and_spool(p);
             fs::remove_all(p.output);
             return Locks();
         },
         "failed|export_interrupted\n",
         {},
         false},
        {"killed after 'publishing', before the rename",
         "publishing",
         [](Publication& p) {
             leave_stage_and_spool(p);
             return Locks();
         },
         "failed|export_interrupted\n",
         {},
         false},
        {"killed after its generation completed, before its spool went",
         "completed",
         [](Publication& p) {
             fs::create_directories(p.dir / "ZeDIZ_export_spool_7_1");
             write_file(p.dir / "ZeDIZ_export_spool_7_1" / "sql_0", "x");
             return Locks();
         },
         "completed|\n",
         {},
         false},
        {"a live export's stage",
         "exporting",
         [](Publication& p) {
             leave_stage_and_spool(p);
             return live_export_locks(p);
         },
         "exporting|\n",
         {"ZeDIZ_t_3", "confirmed.sql"},
         true},
        {"a live export's stage, about to be renamed",
         "publishing",
         [](Publication& p) {
             leave_stage_and_spool(p);
             return live_export_locks(p);
         },
         "publishing|\n",
         {"ZeDIZ_t_3", "confirmed.sql"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Publication p;
        fs::create_directories(p.output);
        journal_row(p, "7_1", fs::canonical(p.output).string(), c.state);
        const Locks locks = c.leave(p);
        p.reopen();
        EXPECT_EQ(p.journal("7_1"), c.settled);
        const fs::path stage = p.output / "ZeDIZ_stage_7_1";
        if (c.stage_after.empty()) {
            EXPECT_FALSE(fs::exists(stage));
        } else {
            std::vector<std::string> expected = c.stage_after;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(stage), expected);
        }
        EXPECT_EQ(fs::exists(p.dir / "ZeDIZ_export_spool_7_1"), c.spool_stays);
    }
}

TEST(ExportLeftovers, ALinkNamedAsTheStageIsNeverFollowed) {
    Publication p;
    fs::create_directories(p.output);
    const fs::path elsewhere = p.dir / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "confirmed.sql", "theirs");
    fs::create_directory_symlink(elsewhere, p.output / "ZeDIZ_stage_7_1");
    journal_row(p, "7_1", fs::canonical(p.output).string(), "exporting");
    p.reopen();
    EXPECT_EQ(p.journal("7_1"), "failed|export_interrupted\n");
    EXPECT_TRUE(fs::is_symlink(p.output / "ZeDIZ_stage_7_1"));
    EXPECT_EQ(read_file(elsewhere / "confirmed.sql"), "theirs");

    // Nor is a link as the task's abandoned stage at the next publication.
    std::string error;
    ASSERT_TRUE(p.publish("7_2", &error)) << error;
    EXPECT_TRUE(fs::is_symlink(p.output / "ZeDIZ_stage_7_1"));
    EXPECT_EQ(read_file(elsewhere / "confirmed.sql"), "theirs");
}

TEST(ExportLeftovers, TheNextPublicationRemovesOnlyThisTasksAbandonedStages) {
    Publication p;
    const auto stage = [&](const std::string& leaf) {
        fs::create_directories(p.output / leaf);
        write_file(p.output / leaf / "confirmed.sql", "x");
        write_file(p.output / leaf / "ZeDIZ_t_9", "y");
        return p.output / leaf;
    };
    stage("ZeDIZ_stage_7_100");  // killed before its journal row
    stage("ZeDIZ_stage_7_101");  // killed after it, the store not reopened since
    journal_row(p, "7_101", fs::canonical(p.output).string(), "exporting");
    fs::create_directories(p.dir / "ZeDIZ_export_spool_7_101");
    stage("ZeDIZ_stage_8_1");    // another task's
    stage("ZeDIZ_stage_70_1");   // task 70's, not 7's
    stage("ZeDIZ_stage_7_abc");  // not a generation of ours
    const HeldLock live(stage("ZeDIZ_stage_7_102"));
    write_file(p.output / "notes.txt", "mine");

    std::string error;
    ASSERT_TRUE(p.publish("7_200", &error)) << error;
    EXPECT_EQ(
        names_in(p.output),
        (std::vector<std::string>{"ZeDIZ_generation_7_200", "ZeDIZ_stage_70_1", "ZeDIZ_stage_7_102",
                                  "ZeDIZ_stage_7_abc", "ZeDIZ_stage_8_1", "notes.txt"}));
    EXPECT_EQ(p.journal("7_101"), "failed|export_interrupted\n");
    EXPECT_FALSE(fs::exists(p.dir / "ZeDIZ_export_spool_7_101"));
    EXPECT_EQ(p.journal("7_200"), "completed|\n");
}

// A single file is never visible before it is whole: paused just before it gets its name,
// the folder holds nothing. Where unnamed files are refused, the temporary is a locked
// ".partial"; an abandoned one (unlocked) goes with the next file written there.
TEST(ExportLeftovers, ASingleFileLeavesNothingUntilItIsWhole) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "named temporary" : "unnamed temporary");
        reset_test_hooks();
        TempDir dir;
        const fs::path folder = dir / "out";
        if (fallback) arm_test_hook_failure("export_file.unnamed_refused", 0, -1);
        hold_test_hook("export_file.before_rename");
        std::string error;
        auto written = std::async(std::launch::async, [&] {
            NativePath final_path;
            return write_export_file_atomically(folder, "a.sql", "SELECT 1;\n", final_path, error);
        });
        ASSERT_TRUE(wait_for_test_hook("export_file.before_rename", 1, kHookWait));
        const std::vector<std::string> paused = names_in(folder);
        release_test_hook("export_file.before_rename");
        EXPECT_TRUE(written.get()) << error;
        if (fallback) {
            ASSERT_EQ(paused.size(), 1u);
            const std::string suffix = "_a.sql.partial";
            EXPECT_EQ(paused[0].rfind("ZeDIZ_temp_", 0), 0u) << paused[0];
            EXPECT_EQ(paused[0].substr(paused[0].size() - suffix.size()), suffix);
        } else {
            EXPECT_TRUE(paused.empty()) << paused[0];
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.sql"});
        EXPECT_EQ(read_file(folder / "a.sql"), "SELECT 1;\n");
    }
    reset_test_hooks();
}

TEST(ExportLeftovers, TheNextSingleFileRemovesOnlyAbandonedPartialFiles) {
    TempDir dir;
    const fs::path folder = dir / "out";
    fs::create_directories(folder);
    const fs::path elsewhere = dir / "elsewhere.sql";
    write_file(elsewhere, "theirs");
    write_file(folder / "ZeDIZ_temp_3_x.sql.partial", "INSERT INTO");  // abandoned
    write_file(folder / "ZeDIZ_temp_4_y.sql.partial", "INSERT INTO");  // a live export's
    const HeldLock live(folder / "ZeDIZ_temp_4_y.sql.partial");
    write_file(folder / "ZeDIZ_temp_5_z.sql", "not a partial file");
    write_file(folder / "ZeDIZ_temp_x_z.sql.partial", "no number");
    fs::create_symlink(elsewhere, folder / "ZeDIZ_temp_6_l.sql.partial");
    fs::create_directory(folder / "ZeDIZ_temp_7_d.sql.partial");

    NativePath final_path;
    std::string error;
    ASSERT_TRUE(write_export_file_atomically(folder, "a.sql", "SELECT 1;\n", final_path, error))
        << error;
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"ZeDIZ_temp_4_y.sql.partial", "ZeDIZ_temp_5_z.sql",
                                        "ZeDIZ_temp_6_l.sql.partial", "ZeDIZ_temp_7_d.sql.partial",
                                        "ZeDIZ_temp_x_z.sql.partial", "a.sql"}));
    EXPECT_EQ(read_file(elsewhere), "theirs");
}

}  // namespace
}  // namespace zediz::internal
