// Stage S2a killed (SIGKILL from its own cancel callback) in the middle of its decode windows:
// the task.db stays sound, nothing of the killed run was published, and a rerun completes
// with the evidence of an undisturbed run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Builds a noise image around a real WAL segment, runs S1 once, then forks a child per kill point
// that runs S2a on the same task.db until its own callback kills it. The parent checks the
// database after each death, so the second child starts from what the first left behind. The final
// rerun uses the parent's own store.
TEST(S2aKill, KilledMidDecodeLeavesNoRowsAndRerunCompletes) {
    std::mt19937_64 generator(3);
    std::string image(24ULL << 20, '\0');
    for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t v = generator();
        std::memcpy(&image[i], &v, 8);
    }
    image.replace(5 * 512, 16 << 20,
                  read_binary(pg16_data("fresh") / "pg_wal" / "000000010000000000000001"));
    TempDir dir;
    write_file(dir / "disk.img", image);
    ScanTask task;
    const S1ScanResult s1 =
        run_scan_stage_s1_on_paths(task.store(), {(dir / "disk.img").string()}, {}, {});
    ASSERT_TRUE(s1.ok) << s1.error;
    ASSERT_GT(s1.wal_candidates, 10);

    for (const int extra : {1, 5}) {  // the first window's poll, a poll between pieces
        SCOPED_TRACE(extra);
        // Counts on one poll per WAL candidate before decoding starts: with 20 candidates the
        // kills fall on polls 21 and 25.
        const int kill_at = s1.wal_candidates + extra;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child opens its own store because an SQLite connection must not be used across a
            // fork.
            WorkStore store(task.db_path());
            if (!store.open()) _exit(3);
            // One-page pieces give more polls between pieces; set after the fork, this leaves the
            // parent's rerun at its own setting.
            set_s2a_decode_piece_pages(1);
            int polls = 0;
            const CancelCallback die = [&] {
                if (++polls == kill_at) ::raise(SIGKILL);
                return false;
            };
            run_scan_stage_s2a(store, s1.generation, {}, die);
            // Reached only if the run ends before poll kill_at; a normal exit then fails the
            // WIFSIGNALED check.
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(task.cli("PRAGMA integrity_check;"), "ok\n");
        for (const char* table :
             {"scan_s2_generation", "scan_wal_page_evidence", "scan_wal_island", "scan_wal_record",
              "scan_wal_block_ref", "scan_rescue_evidence"}) {
            EXPECT_EQ(task.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
        }
    }
    const S2aEvidenceResult rerun = run_scan_stage_s2a(task.store(), s1.generation, {}, {});
    ASSERT_TRUE(rerun.ok) << rerun.error;
    EXPECT_GT(rerun.wal_records, 0);
    // Equal counts show that no rows from the killed runs were added to the rerun's.
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_wal_record"), rerun.wal_records);
}

}  // namespace
}  // namespace zediz::internal
