// Export staging folders against a real temp root: sha256sum and stat are the oracles for
// what was published, and a killed child shows what a crash leaves behind.
#include "foundation/export_stage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::run_command;
using zediz::testing::sha256sum_of;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// Takes export stages through begin, write, verify, publish and rollback, and judges each step by
// the folders and files found on disk afterwards. A table of edge cases shares one fixture type,
// which holds the stage, its root and the last error; a separate test follows a full publication.
// The crash tests run the same calls in a forked child, kill it and inspect the leftovers from the
// parent. They poll and compare through names_in, which sorts its result and gives an empty list
// for a folder that cannot be opened, so a missing folder and an empty one look alike.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives device and inode as "device:inode" plus the newline that ends the command's output;
// identity_text builds the same form so the two can be compared as strings.
std::string stat_identity(const fs::path& path) {
    return run_command("stat -c %d:%i " + shell_quote(path.string())).output;
}

std::string identity_text(const FileIdentity& id) {
    uint64_t inode = 0;
    // The inode is stored with its lowest byte first, so the loop starts at byte 7 and shifts down
    // to byte 0. Bytes 01 02 followed by six zeros give 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) inode = (inode << 8) | id.file_id[static_cast<size_t>(i)];
    return std::to_string(id.volume_serial) + ":" + std::to_string(inode) + "\n";
}

// Members are destroyed in reverse order, so the stage goes before the temp folder it works in.
// The root below that folder is not created here; a case that needs it beforehand creates it
// itself.
struct Fixture {
    TempDir dir;
    fs::path root() const { return dir.path() / "exports"; }
    ExportStageOwner stage = make_export_stage();
    std::string error;
    // The default leaves are the names the cases look for on disk, so a case that passes its own
    // leaves must also check for its own names.
    bool begin(const std::string& stage_leaf = "ZeDIZ_stage_7",
               const std::string& final_leaf = "ZeDIZ_generation_7") {
        return begin_export_stage(stage.get(), root(), stage_leaf, final_leaf, &error);
    }
};

struct StageCase {
    const char* name;
    std::function<void(Fixture&)> run;
};

class ExportStageCases : public ::testing::TestWithParam<StageCase> {};

// A failed ASSERT inside a case returns from its lambda only. Nothing runs after the lambda here
// except the fixture's destruction, so that is enough to end the test.
TEST_P(ExportStageCases, Behaves) {
    Fixture f;
    GetParam().run(f);
}

const StageCase kCases[] = {
    {"equal_leaves_refused_before_anything_is_created",
     [](Fixture& f) {
         EXPECT_FALSE(f.begin("ZeDIZ_x", "ZeDIZ_x"));
         EXPECT_EQ(f.error, "path_containment_violation");
         // The root is still absent, which shows that the names are checked before any folder is
         // made.
         EXPECT_FALSE(fs::exists(f.root()));
     }},
    {"dot_dot_leaf_refused",
     [](Fixture& f) {
         EXPECT_FALSE(f.begin("..", "ZeDIZ_generation_7"));
         EXPECT_EQ(f.error, "path_containment_violation");
         EXPECT_FALSE(fs::exists(f.root()));
     }},
    {"existing_final_folder_collides_and_creates_no_stage",
     [](Fixture& f) {
         fs::create_directories(f.root() / "ZeDIZ_generation_7");
         EXPECT_FALSE(f.begin());
         EXPECT_EQ(f.error, "export_target_collision");
         // The collision is reported at the start, not only at publication, and the listing shows
         // no stage folder was left beside the existing one.
         EXPECT_EQ(names_in(f.root()), std::vector<std::string>{"ZeDIZ_generation_7"});
     }},
    {"stale_stage_folder_collides",
     [](Fixture& f) {
         // A stage folder left by an earlier run, such as a killed one, is not taken over under
         // the same name.
         fs::create_directories(f.root() / "ZeDIZ_stage_7");
         EXPECT_FALSE(f.begin());
         EXPECT_EQ(f.error, "export_target_collision");
     }},
    {"missing_root_is_created",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         EXPECT_TRUE(fs::is_directory(f.root() / "ZeDIZ_stage_7"));
         // The stage reports its root with links resolved, so the expected path has to be made
         // canonical before comparing.
         EXPECT_EQ(export_stage_root(f.stage.get()), fs::canonical(f.root()));
     }},
    {"owned_and_refused_leaf_names",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         // Writing applies the owned-name rule, not the looser prefix rule: two digits after
         // rescue_ are refused and three accepted.
         EXPECT_FALSE(write_staged_file(f.stage.get(), "rescue_12.sql", "x", &f.error));
         EXPECT_EQ(f.error, "path_containment_violation");
         EXPECT_TRUE(write_staged_file(f.stage.get(), "rescue_012.sql", "x", &f.error));
         EXPECT_TRUE(write_staged_file(f.stage.get(), "confirmed_1.sql", "x", &f.error));
         EXPECT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "x", &f.error));
         EXPECT_FALSE(write_staged_file(f.stage.get(), "ZeDIZ_task_1_export_db_05_nsp_2_rel_3.sql",
                                        "x", &f.error));
         EXPECT_TRUE(write_staged_file(f.stage.get(), "ZeDIZ_task_1_export_db_5_nsp_2_rel_3.sql",
                                       "x", &f.error));
         EXPECT_FALSE(write_staged_file(f.stage.get(), "notes.txt", "x", &f.error));
     }},
    {"same_leaf_twice_collides_and_drops_the_second_temporary",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "first", &f.error));
         EXPECT_FALSE(write_staged_file(f.stage.get(), "confirmed.sql", "second", &f.error));
         EXPECT_EQ(f.error, "export_target_collision");
         // A single name in the listing proves that the refused second write left no temporary
         // file behind.
         EXPECT_EQ(names_in(f.root() / "ZeDIZ_stage_7"), std::vector<std::string>{"confirmed.sql"});
         EXPECT_EQ(read_file(f.root() / "ZeDIZ_stage_7" / "confirmed.sql"), "first");
     }},
    {"empty_content_gives_empty_file",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "recovery_report.json", "", &f.error));
         EXPECT_EQ(fs::file_size(f.root() / "ZeDIZ_stage_7" / "recovery_report.json"), 0u);
     }},
    {"verify_refuses_extra_missing_and_subfolder",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "a", &f.error));
         ASSERT_TRUE(write_staged_file(f.stage.get(), "ZeDIZ_manifest.json", "{}", &f.error));
         // The list is the complete expected content of the folder, so the calls below fail both
         // for a file that is not listed and for a listed file that is absent.
         EXPECT_TRUE(verify_export_stage_files(f.stage.get(), {"confirmed.sql", "ZeDIZ_manifest.json"},
                                               &f.error));
         EXPECT_FALSE(verify_export_stage_files(f.stage.get(), {"confirmed.sql"}, &f.error));
         EXPECT_FALSE(verify_export_stage_files(
             f.stage.get(), {"confirmed.sql", "ZeDIZ_manifest.json", "recovery_report.json"},
             &f.error));
         // An empty list does not mean "skip the check": two files are present, so it fails.
         EXPECT_FALSE(verify_export_stage_files(f.stage.get(), {}, &f.error));
         // The subfolder carries an allowed name and is listed below, so the names agree and only
         // the entry's type can cause the refusal.
         fs::create_directory(f.root() / "ZeDIZ_stage_7" / "rescue_001.sql");
         EXPECT_FALSE(verify_export_stage_files(
             f.stage.get(), {"confirmed.sql", "ZeDIZ_manifest.json", "rescue_001.sql"}, &f.error));
         EXPECT_EQ(f.error, "path_containment_violation");
     }},
    {"link_planted_in_stage_is_refused_and_removed_unfollowed",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         write_file(f.dir.path() / "outside.txt", "keep me");
         // The link has the expected leaf name, so a check by name alone would accept it.
         fs::create_symlink(f.dir.path() / "outside.txt", f.root() / "ZeDIZ_stage_7" / "confirmed.sql");
         EXPECT_FALSE(verify_export_stage_files(f.stage.get(), {"confirmed.sql"}, &f.error));
         EXPECT_TRUE(rollback_export_stage(f.stage.get(), &f.error)) << f.error;
         // Rollback removed the link itself; had it followed the link, the file outside the stage
         // would have been affected.
         EXPECT_EQ(read_file(f.dir.path() / "outside.txt"), "keep me");
         EXPECT_FALSE(fs::exists(f.root() / "ZeDIZ_stage_7"));
     }},
    {"rollback_after_three_files_leaves_nothing_and_repeats_harmlessly",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         for (const char* leaf : {"confirmed.sql", "recovery_report.json", "ZeDIZ_manifest.json"}) {
             ASSERT_TRUE(write_staged_file(f.stage.get(), leaf, leaf, &f.error));
         }
         EXPECT_TRUE(rollback_export_stage(f.stage.get(), &f.error)) << f.error;
         // With the folder already gone a second rollback still reports success, so callers need
         // not track whether one has run.
         EXPECT_TRUE(rollback_export_stage(f.stage.get(), &f.error));
         f.stage.reset();
         EXPECT_TRUE(names_in(f.root()).empty());
     }},
    {"release_rolls_back_an_armed_stage",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "x", &f.error));
         // Releasing a stage that was neither published nor rolled back removes its folder along
         // with the files in it.
         release_export_stage(f.stage);
         EXPECT_TRUE(names_in(f.root()).empty());
     }},
    {"rollback_of_committed_stage_does_nothing",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "x", &f.error));
         NativePath published;
         ASSERT_TRUE(publish_export_stage(f.stage.get(), published, &f.error)) << f.error;
         // After a successful publication rollback returns true but removes nothing, and the
         // release that follows leaves the generation in place as well.
         EXPECT_TRUE(rollback_export_stage(f.stage.get(), &f.error));
         release_export_stage(f.stage);
         EXPECT_EQ(names_in(f.root() / "ZeDIZ_generation_7"), std::vector<std::string>{"confirmed.sql"});
     }},
    {"rollback_of_moved_unproven_stage_is_refused",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         // Only the flag changes; the folder still has its stage name. With the flag set and the
         // publication not completed, rollback must refuse and release must leave the folder
         // alone, since it may already be the final one.
         f.stage->published = true;  // the state a failed publication proof leaves
         EXPECT_FALSE(rollback_export_stage(f.stage.get(), &f.error));
         EXPECT_EQ(f.error, "export_already_renamed");
         release_export_stage(f.stage);
         EXPECT_TRUE(fs::is_directory(f.root() / "ZeDIZ_stage_7"));
     }},
    {"publishing_onto_existing_folder_collides_and_touches_neither",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         ASSERT_TRUE(write_staged_file(f.stage.get(), "confirmed.sql", "new", &f.error));
         // The final folder appears only after begin, because begin would already have refused it.
         // This way the collision is met by publication itself.
         fs::create_directories(f.root() / "ZeDIZ_generation_7");
         write_file(f.root() / "ZeDIZ_generation_7" / "confirmed.sql", "old");
         NativePath published;
         EXPECT_FALSE(publish_export_stage(f.stage.get(), published, &f.error));
         EXPECT_EQ(f.error, "export_target_collision");
         // On failure the output path stays empty, so it cannot be mistaken for a published
         // folder.
         EXPECT_TRUE(published.empty());
         EXPECT_FALSE(export_stage_published(f.stage.get()));
         EXPECT_EQ(read_file(f.root() / "ZeDIZ_generation_7" / "confirmed.sql"), "old");
         EXPECT_EQ(read_file(f.root() / "ZeDIZ_stage_7" / "confirmed.sql"), "new");
     }},
    {"moved_stage_folder_fails_every_later_step",
     [](Fixture& f) {
         ASSERT_TRUE(f.begin()) << f.error;
         // The stage's path no longer leads to the folder that begin created. Both later steps
         // have to notice this, and the empty listing of the moved folder shows that the write did
         // not land there either.
         fs::rename(f.root() / "ZeDIZ_stage_7", f.dir.path() / "elsewhere");
         EXPECT_FALSE(write_staged_file(f.stage.get(), "confirmed.sql", "x", &f.error));
         EXPECT_EQ(f.error, "path_containment_violation");
         EXPECT_TRUE(names_in(f.dir.path() / "elsewhere").empty());
         NativePath published;
         EXPECT_FALSE(publish_export_stage(f.stage.get(), published, &f.error));
         EXPECT_EQ(f.error, "path_containment_violation");
     }},
};

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EdgeCases, ExportStageCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExportStagePublish, ThreeFilesPublishWithTheirDigestsAndTheSameFolder) {
    Fixture f;
    ASSERT_TRUE(f.begin("ZeDIZ_stage_20261221_1", "ZeDIZ_generation_20261221_1")) << f.error;
    // The 17 extra bytes keep the length off a 1 MiB boundary, so the last piece is a short one:
    // three full pieces and then 17 bytes.
    const std::string big(3 * 1024 * 1024 + 17, 'q');  // spans several 1 MiB writes
    const std::vector<std::pair<std::string, std::string>> files = {
        {"confirmed.sql", "INSERT INTO t VALUES (1);\n"},
        {"recovery_report.json", "{\"tables\":[]}"},
        {"ZeDIZ_manifest.json", big},
    };
    for (const auto& [leaf, content] : files) {
        ASSERT_TRUE(write_staged_file(f.stage.get(), leaf, content, &f.error)) << f.error;
    }
    ASSERT_TRUE(verify_export_stage_files(
        f.stage.get(), {"confirmed.sql", "recovery_report.json", "ZeDIZ_manifest.json"}, &f.error));
    // Taken before publication: an equal device and inode afterwards prove that the folder was
    // renamed, not copied into a new one.
    const std::string before = stat_identity(f.root() / "ZeDIZ_stage_20261221_1");
    NativePath published;
    ASSERT_TRUE(publish_export_stage(f.stage.get(), published, &f.error)) << f.error;
    const fs::path final_folder = fs::canonical(f.root()) / "ZeDIZ_generation_20261221_1";
    EXPECT_EQ(published, final_folder);
    EXPECT_EQ(export_stage_directory(f.stage.get()), final_folder);
    EXPECT_EQ(stat_identity(final_folder), before);
    EXPECT_EQ(identity_text(export_stage_directory_identity(f.stage.get())), before);
    EXPECT_EQ(names_in(f.root()), std::vector<std::string>{"ZeDIZ_generation_20261221_1"});
    for (const auto& [leaf, content] : files) {
        // The content as the test itself wrote it, hashed by sha256sum.
        const fs::path reference = f.dir.path() / ("reference_" + leaf);
        write_file(reference, content);
        EXPECT_EQ(sha256sum_of(final_folder / leaf), sha256sum_of(reference)) << leaf;
        // A digest is 64 hex digits. Without this check two failed commands with equal output
        // would pass as equal files.
        EXPECT_EQ(sha256sum_of(reference).size(), 64u);
    }
}

// A child writing a generation is killed with SIGKILL at some point while it writes: what it
// leaves is at most its staging folder, never a generation folder.
TEST(ExportStageCrash, KilledWriterLeavesNoPartialGeneration) {
    for (int round = 0; round < 3; ++round) {
        TempDir dir;
        const fs::path root = dir.path() / "exports";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The stage is created after the fork, so it belongs to the child alone and the parent
            // has nothing to roll back.
            ExportStageOwner stage = make_export_stage();
            std::string error;
            if (!begin_export_stage(stage.get(), root, "ZeDIZ_stage_9", "ZeDIZ_generation_9", &error)) {
                // The child must leave through _exit; returning would let it carry on running the
                // parent's tests.
                _exit(2);
            }
            const std::string chunk(256 * 1024, 'z');
            // The loop has no end of its own: the child stops only when it is killed. The first
            // leaf is rescue_000001.sql, and the remainder keeps the number within six digits.
            for (int i = 1;; ++i) {
                char leaf[32];
                std::snprintf(leaf, sizeof leaf, "rescue_%06d.sql", i % 1000000);
                write_staged_file(stage.get(), leaf, chunk, &error);
            }
        }
        // Wait until the child is writing, then kill it at a different moment each round.
        for (int i = 0; i < 500 && names_in(root / "ZeDIZ_stage_9").size() < 2; ++i) {
            // Polls for about one second at most. Before the child has created the folder,
            // names_in simply returns an empty list, so polling early does no harm.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Adds 0, 3 and 6 milliseconds in the three rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Tells a real kill from exit code 2, which would mean that the stage never began and the
        // round tested nothing.
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const std::string& name : names_in(root)) {
            EXPECT_EQ(name.rfind("ZeDIZ_stage_", 0), 0u) << name;
            EXPECT_EQ(name.find("ZeDIZ_generation_"), std::string::npos);
        }
        // No entry at all is allowed too, because the child may be killed before its stage folder
        // exists.
        EXPECT_LE(names_in(root).size(), 1u);
    }
}

// What a child run of PublishingWriterKilledAnywhere stages and publishes: three files, one
// of them spanning several writes, so that killing it lands in writing, flushing, renaming
// files and renaming the folder.
std::vector<std::pair<std::string, std::string>> generation_files() {
    std::string big;
    // Adds whole statements until the text reaches 2 MiB + 11 bytes (2,097,163), so it ends
    // slightly past that. The content depends on nothing but the counter, so parent and child
    // build identical bytes separately and the parent's digests apply to the child's files.
    for (int i = 0; big.size() < 2 * 1024 * 1024 + 11; ++i) {
        big += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
    }
    return {{"confirmed.sql", big},
            {"recovery_report.json", "{\"tables\":[{\"name\":\"t\"}]}"},
            {"ZeDIZ_manifest.json", std::string(300 * 1024 + 5, 'm')}};
}

// Stages and publishes the files in a child process. It writes 'P' to `signal_fd` just
// before publication and 'D' after it, then exits 0; any failed step exits 2.
[[noreturn]] void stage_and_publish_in_child(const fs::path& root, int signal_fd) {
    ExportStageOwner stage = make_export_stage();
    std::string error;
    if (!begin_export_stage(stage.get(), root, "ZeDIZ_stage_11", "ZeDIZ_generation_11", &error)) {
        // _exit runs no destructors, so the stage owner does not clean up on this path or on the
        // later ones.
        _exit(2);
    }
    std::vector<std::string> leaves;
    for (const auto& [leaf, content] : generation_files()) {
        if (!write_staged_file(stage.get(), leaf, content, &error)) _exit(2);
        leaves.push_back(leaf);
    }
    if (!verify_export_stage_files(stage.get(), leaves, &error)) _exit(2);
    // One byte fits in the pipe's buffer, so the child goes straight on to publish without waiting
    // for the parent to read it.
    if (write(signal_fd, "P", 1) != 1) _exit(2);
    NativePath published;
    if (!publish_export_stage(stage.get(), published, &error)) _exit(2);
    if (write(signal_fd, "D", 1) != 1) _exit(2);
    _exit(0);
}

// Reads one byte of the child's signal pipe: the byte, or 0 at end of file.
char read_signal(int fd) {
    char c = 0;
    // A child that died before writing gives 0 as well, so callers compare with 'P' before they
    // rely on the signal.
    return read(fd, &c, 1) == 1 ? c : 0;
}

// A child stages and publishes a generation and is killed with SIGKILL at a different moment
// each round: at random times over its whole run, around the folder's rename (just before it,
// a few microseconds into it) and after it. Whatever it leaves, a generation folder that
// exists holds exactly the staged files with their full content (sha256sum against files the
// test wrote itself); anything else is at most the staging folder.
TEST(ExportStageCrash, PublishingWriterKilledAnywhereLeavesWholeGenerationOrNone) {
    TempDir dir;
    const auto files = generation_files();
    std::vector<std::string> expected_names;
    std::vector<std::string> expected_digests;
    for (const auto& [leaf, content] : files) {
        const fs::path reference = dir.path() / ("reference_" + leaf);
        write_file(reference, content);
        expected_names.push_back(leaf);
    }
    // Sorted to match the order names_in returns. The digests are computed in this same order, so
    // index i means the same file in both lists.
    std::sort(expected_names.begin(), expected_names.end());
    for (const std::string& leaf : expected_names) {
        expected_digests.push_back(sha256sum_of(dir.path() / ("reference_" + leaf)));
        ASSERT_EQ(expected_digests.back().size(), 64u);
    }

    // The order matters: the round number modulo 4 is cast straight to this type.
    enum class KillAt { kRandomTime, kBeforePublish, kIntoPublish, kAfterPublish };
    // One run to the end, to learn how long a whole run takes here.
    auto run_child = [&](const fs::path& root, int signal_pipe[2]) {
        const pid_t child = fork();
        if (child == 0) {
            close(signal_pipe[0]);
            // Never returns, so the code below runs in the parent only. After a failed fork it
            // runs too and passes on the negative id for the caller to check.
            stage_and_publish_in_child(root, signal_pipe[1]);
        }
        // The parent has to give up its copy of the write end. While that copy is open, reading
        // never reaches end of file and read_signal would block forever on a child that died
        // silently.
        close(signal_pipe[1]);
        return child;
    };
    std::chrono::microseconds whole_run{0};
    {
        int signal_pipe[2];
        ASSERT_EQ(pipe(signal_pipe), 0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = run_child(dir.path() / "calibration", signal_pipe);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        // Closed only after the child has ended: writing to a pipe without a reader would kill the
        // child with SIGPIPE.
        close(signal_pipe[0]);
        // The run must succeed in full, or its duration would be no measure for the random kill
        // times.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(names_in(dir.path() / "calibration"),
                  std::vector<std::string>{"ZeDIZ_generation_11"});
    }

    const unsigned seed = std::random_device{}();
    // Puts the seed into each failure message so the same delays can be drawn again; the child's
    // own timing still varies.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int published = 0;
    int unpublished = 0;
    for (int round = 0; round < 48; ++round) {
        // 48 rounds over four kinds give 12 rounds each.
        const KillAt when = static_cast<KillAt>(round % 4);
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path root = dir.path() / ("exports_" + std::to_string(round));
        int signal_pipe[2];
        ASSERT_EQ(pipe(signal_pipe), 0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = run_child(root, signal_pipe);
        ASSERT_GT(child, 0);
        // Spins instead of sleeping, because a sleep can overshoot by as much as the few hundred
        // microseconds that matter around the rename.
        auto spin_until = [](std::chrono::steady_clock::time_point until) {
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        switch (when) {
            case KillAt::kRandomTime:
                // The range goes a fifth beyond the measured run: for 50,000 microseconds it is 0
                // to 60,000, so some children may finish before the signal.
                spin_until(start + std::chrono::microseconds(std::uniform_int_distribution<long>(
                                       0, whole_run.count() * 6 / 5)(rng)));
                break;
            case KillAt::kBeforePublish:
                // The kill follows as soon as 'P' arrives. The child does not wait, so it may
                // already have entered publication by then.
                read_signal(signal_pipe[0]);
                break;
            case KillAt::kIntoPublish:
                // Any other result means the child ended early; the delay is skipped and the exit
                // status check below reports it.
                if (read_signal(signal_pipe[0]) == 'P') {
                    spin_until(
                        std::chrono::steady_clock::now() +
                        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
                }
                break;
            case KillAt::kAfterPublish:
                // The first read takes 'P'; the second blocks until 'D', which is sent only after
                // publication has returned success.
                if (read_signal(signal_pipe[0]) == 'P') read_signal(signal_pipe[0]);
                break;
        }
        // A child that has already exited keeps its process id until waitpid collects it, so the
        // signal cannot reach an unrelated process.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(signal_pipe[0]);
        // Killed, or finished before the signal came: never a failed step.
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

        const std::vector<std::string> left = names_in(root);
        // Publication renames the stage folder, so the two names must never exist side by side.
        EXPECT_LE(left.size(), 1u);
        for (const std::string& name : left) {
            if (name != "ZeDIZ_generation_11") {
                EXPECT_EQ(name, "ZeDIZ_stage_11");
                continue;
            }
            ++published;
            const fs::path generation = root / name;
            // Requires the exact set of names, so a leftover temporary file fails here just as a
            // missing file does. It also guards the indexing in the loop below.
            ASSERT_EQ(names_in(generation), expected_names);
            for (std::size_t i = 0; i < expected_names.size(); ++i) {
                EXPECT_EQ(sha256sum_of(generation / expected_names[i]), expected_digests[i])
                    << expected_names[i];
            }
        }
        // The empty test comes first because front() on an empty list is undefined. A round that
        // left nothing counts as unpublished.
        if (left.empty() || left.front() != "ZeDIZ_generation_11") ++unpublished;
        if (when == KillAt::kAfterPublish) {
            // 'D' was sent after publication returned, so here a missing generation folder is a
            // failure and not an acceptable outcome.
            EXPECT_EQ(left, std::vector<std::string>{"ZeDIZ_generation_11"});
        }
    }
    // Both sides of the rename were reached, so the check above saw real generation folders.
    EXPECT_GT(published, 0);
    // This count depends on timing: it needs at least one kill that landed before the folder's
    // rename.
    EXPECT_GT(unpublished, 0);
}

}  // namespace
}  // namespace zediz::internal
