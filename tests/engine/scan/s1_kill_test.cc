// A stage-1 run killed (SIGKILL from its own progress callback) in the middle of a scan: the
// task.db stays sound, the generation stays 'collecting' and no later stage may use it, every
// file left whole under a final name is sealed or lies in that generation's folder, and a new
// run completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

TEST(S1Kill, KilledMidScanLeavesACollectingGenerationAndRerunCompletes) {
    const std::string page = read_binary(pg16_data("fresh") / "global" / "1262").substr(0, 8192);
    std::mt19937 generator(11);
    std::string image(40000 * 512, '\0');
    for (char& c : image) c = static_cast<char>(generator());
    for (uint64_t sector = 101; sector + 16 < 40000; sector += 997)
        image.replace(sector * 512, 8192, page);
    TempDir dir;
    write_file(dir / "disk.img", image);

    ScanTask task;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WorkStore store(task.db_path());
        if (!store.open()) _exit(3);
        const ProgressCallback die = [](double, const char*) { ::raise(SIGKILL); };
        run_scan_stage_s1_on_paths(store, {(dir / "disk.img").string()}, die, {});
        _exit(4);  // never reached: the first progress report is at 10,000 windows
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(task.cli("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(task.cli("SELECT state,active FROM scan_generation"), "collecting|0\n");
    const std::string killed = task.cli("SELECT generation FROM scan_generation").substr(0, 64);
    const std::string generation = killed.substr(0, killed.find('\n'));
    std::string state, report, error;
    EXPECT_FALSE(task.store().verify_s1_inventory(generation, state, report, &error));
    // The next stage refuses the killed generation with the inventory's own token.
    const S2aEvidenceResult refused = run_scan_stage_s2a(task.store(), generation, {}, {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, error);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_s2_generation"), 0);
    const int64_t sealed = task.count("SELECT COUNT(*) FROM scan_artifact");
    EXPECT_GT(sealed, 0);
    // Every final-named file of the killed generation is a sealed artifact but at most the
    // one being written at the kill (renamed, not yet sealed); no other file lies anywhere.
    int64_t final_files = 0;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(task.folder() / "scan_inventory")) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().parent_path().parent_path().filename(), generation);
        if (e.path().extension() == ".page") ++final_files;
    }
    EXPECT_GE(final_files, sealed);
    EXPECT_LE(final_files, sealed + 1);

    const S1ScanResult rerun =
        run_scan_stage_s1_on_paths(task.store(), {(dir / "disk.img").string()}, {}, {});
    ASSERT_TRUE(rerun.ok) << rerun.error;
    EXPECT_EQ(rerun.relation_candidates, static_cast<int32_t>((40000 - 16 - 101) / 997 + 1));
    ASSERT_TRUE(task.store().verify_s1_inventory(rerun.generation, state, report, &error)) << error;
    EXPECT_EQ(task.cli("SELECT state FROM scan_generation WHERE generation='" + generation + "'"),
              "collecting\n");
}

}  // namespace
}  // namespace zediz::internal
