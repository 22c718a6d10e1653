// The rescue stage killed (SIGKILL from its own callbacks) in the middle of the candidate
// loop and from its final progress report: task.db stays sound, the first kill leaves only a
// stage folder that no row names, the second a complete generation that audits, and a rerun
// after either ends well (after the second by taking the generation over).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/s2b_stage.h"
#include "support/s2b_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Lists the file names under scan_s2b_v2/<generation>, or nothing when that folder does not exist.
// Directory order is unspecified, so the caller looks at left[0] only after checking that there is
// one entry.
std::vector<std::string> pool_entries(const ScanTask& task, const std::string& generation) {
    std::vector<std::string> names;
    const fs::path pool = task.folder() / "scan_s2b_v2" / generation;
    if (fs::exists(pool))
        for (const auto& e : fs::directory_iterator(pool))
            names.push_back(e.path().filename().string());
    return names;
}

TEST(S2bKill, KilledInTheLoopOrAtTheEndLeavesASoundTask) {
    for (const char* when : {"loop", "final progress"}) {
        SCOPED_TRACE(when);
        ScanTask task;
        std::vector<S2bPageSpec> pages;
        // Blocks run 0 to 29 and then 0 to 9 again (i = 30 gives block 0), so ten blocks are
        // referenced by two pages. Both arguments of s2b_page change with i, so no two pages are
        // built alike.
        for (uint32_t i = 0; i < 40; ++i) {
            S2bRefSpec ref;
            ref.block = i % 30;
            pages.push_back({s2b_page(((1ULL << 32) | 0x100000ULL) + 8 * i, 500 + i), {ref}});
        }
        const S2bWorld w = build_s2b_world(task, pages);
        const bool in_loop = std::string(when) == "loop";
        // The child leaves only through SIGKILL or _exit, so it never runs the destructors of its
        // copy of task or returns into the test runner.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child opens its own store by path and leaves the inherited task.store() alone,
            // because an SQLite connection must not be used across a fork.
            WorkStore store(task.db_path());
            if (!store.open()) _exit(3);
            int calls = 0;
            CancelCallback cancel = [&] {
                // The && short-circuits, so polls are counted in the loop case only. The callback
                // returns false on each call, so the 20th poll ends the run by signal and not by
                // cancellation.
                if (in_loop && ++calls == 20) ::raise(SIGKILL);
                return false;
            };
            ProgressCallback progress = [&](double percentage, const char*) {
                // Exact comparison: unless the stage reports exactly 100.0, the child runs on to
                // _exit(4) and the WIFSIGNALED check fails.
                if (!in_loop && percentage == 100.0) ::raise(SIGKILL);
            };
            run_scan_stage_s2b(store, w.generation, progress, cancel);
            _exit(4);
        }
        int status = 0;
        // Waiting first means the child is dead before the parent reads the database or the
        // folder.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(task.cli("PRAGMA integrity_check;"), "ok\n");

        const std::vector<std::string> left = pool_entries(task, w.generation);
        ASSERT_EQ(left.size(), 1u);
        std::string report;
        std::string error;
        if (in_loop) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(left[0].rfind("ZeDIZ_stage_", 0), 0u) << left[0];
            EXPECT_EQ(
                task.cli(
                    "SELECT (SELECT COUNT(*) FROM scan_s2b_v2_generation)+(SELECT COUNT(*) FROM "
                    "scan_s2b_v2_pack)+(SELECT COUNT(*) FROM scan_s2b_v2_page_content)+(SELECT "
                    "COUNT(*) "
                    "FROM scan_s2b_v2_page_source);"),
                "0\n");
            // In LIKE an underscore matches any one character, so the pattern covers slightly more
            // than the literal folder name, which only makes the expected zero stricter.
            EXPECT_EQ(task.cli("SELECT COUNT(*) FROM task_metadata WHERE key LIKE 'scan_s2b_%' OR "
                               "value LIKE '%" +
                               left[0] + "%';"),
                      "0\n");
        } else {
            EXPECT_EQ(left[0].rfind("ZeDIZ_pack_", 0), 0u) << left[0];
            EXPECT_TRUE(task.store().audit_s2b_generation(w.generation, report, &error)) << error;
        }
        // Only a finished generation can be reused; after the loop kill the stage has to do all 40
        // candidates again.
        const S2bRescueResult rerun = run_scan_stage_s2b(task.store(), w.generation, {}, {});
        ASSERT_TRUE(rerun.ok) << rerun.error;
        EXPECT_EQ(rerun.reused, !in_loop);
        EXPECT_EQ(rerun.candidate_count, 40u);
        EXPECT_TRUE(task.store().audit_s2b_generation(w.generation, report, &error)) << error;
    }
}

}  // namespace
}  // namespace zediz::internal
