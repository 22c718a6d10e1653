// Separate processes, each with its own connection to one task.db, locking the identity at the
// same moment: the BEGIN IMMEDIATE transaction lets exactly one origin win. (Processes rather
// than threads: SQLite's WAL index is shared memory read optimistically, which a thread
// sanitizer would report inside SQLite itself.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

TEST(TaskIdentityRace, RacingLocksOfDifferentOriginsLeaveOneWinner) {
    const std::vector<std::string> origins = {"native_create", "native_pair", "native_scan_v2",
                                              "native_create"};
    for (int round = 0; round < 3; ++round) {
        TempDir dir;
        const std::string path = (dir / "task.db").string();
        {
            WorkStore store(path);
            ASSERT_TRUE(store.open());
        }
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        for (const std::string& origin : origins) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(start[1]);
                WorkStore store(path);
                if (!store.open()) _exit(3);
                char go = 0;
                if (read(start[0], &go, 1) != 0) _exit(4);  // released when the pipe closes
                std::string error;
                if (store.lock_task_pg_identity(16, origin, &error)) _exit(0);
                _exit(error == "task_version_mismatch" ? 1 : 2);
            }
            children.push_back(child);
        }
        close(start[0]);
        close(start[1]);  // all children start together
        std::vector<int> codes;
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            codes.push_back(WEXITSTATUS(status));
        }
        ASSERT_EQ(sqlite_cli(path, "SELECT count(*) FROM task_pg_identity;"), "1\n");
        const std::string winner = sqlite_cli(path, "SELECT selection_origin FROM task_pg_identity;");
        for (size_t i = 0; i < origins.size(); ++i) {
            EXPECT_EQ(codes[i], winner == origins[i] + "\n" ? 0 : 1) << origins[i];
        }
    }
}

}  // namespace
}  // namespace zediz::internal
