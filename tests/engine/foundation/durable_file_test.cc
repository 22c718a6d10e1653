// Durable new files below a pinned folder: whole under the final name or not there at all.

#include "foundation/durable_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace pf = platform;
namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::TempDir;

pf::UniqueFd open_folder(const fs::path& path) {
    return pf::open_at(pf::kNoHandle, path, pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
}

TEST(DurableFile, CommitLeavesExactlyTheFinalFileWithItsBytes) {
    TempDir dir;
    pf::UniqueFd folder = open_folder(dir.path());
    ASSERT_TRUE(folder);
    DurableFileWriter writer;
    ASSERT_TRUE(writer.create(folder.get(), "tmp_1"));
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    ASSERT_TRUE(writer.append("head|", 5));
    ASSERT_TRUE(writer.append(big.data(), big.size()));
    ASSERT_TRUE(writer.commit("final.sql"));
    EXPECT_EQ(writer.handle(), pf::kNoHandle);
    EXPECT_FALSE(fs::exists(dir / "tmp_1"));
    EXPECT_EQ(read_file(dir / "final.sql"), "head|" + big);
}

// The two names that must never be overwritten or followed: an existing temporary entry
// (also a link planted there) and an existing final name.
TEST(DurableFile, RefusesExistingEntriesAndLinksAndNeverReplacesTheFinalName) {
    TempDir dir;
    pf::UniqueFd folder = open_folder(dir.path());
    { std::ofstream(dir / "taken") << "theirs"; }
    fs::create_symlink("/etc/hostname", dir / "planted_link");
    struct Case {
        const char* temporary;
        DurableFileWriter::Step step;
    };
    for (const Case c : {Case{"taken", DurableFileWriter::Step::create},
                         Case{"planted_link", DurableFileWriter::Step::create}}) {
        DurableFileWriter writer;
        EXPECT_FALSE(writer.create(folder.get(), c.temporary)) << c.temporary;
        EXPECT_EQ(writer.failed_step(), c.step);
        EXPECT_EQ(writer.failed_errno(), EEXIST) << c.temporary;
    }
    EXPECT_EQ(read_file(dir / "taken"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / "planted_link"));

    DurableFileWriter writer;
    ASSERT_TRUE(writer.create(folder.get(), "tmp_2"));
    ASSERT_TRUE(writer.append("mine", 4));
    EXPECT_FALSE(writer.commit("taken"));
    EXPECT_EQ(writer.failed_step(), DurableFileWriter::Step::rename);
    EXPECT_EQ(writer.failed_errno(), EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "theirs");
    EXPECT_FALSE(fs::exists(dir / "tmp_2")) << "a failed file stayed under its temporary name";
}

TEST(DurableFile, AbandonedWriterRemovesOnlyItsOwnTemporaryFile) {
    TempDir dir;
    pf::UniqueFd folder = open_folder(dir.path());
    {
        DurableFileWriter writer;
        ASSERT_TRUE(writer.create(folder.get(), "tmp_3"));
        ASSERT_TRUE(writer.append("partial", 7));
    }  // destroyed before its commit
    EXPECT_FALSE(fs::exists(dir / "tmp_3"));

    // The temporary name was replaced by someone else's file: that file is left alone.
    DurableFileWriter writer;
    ASSERT_TRUE(writer.create(folder.get(), "tmp_4"));
    fs::rename(dir / "tmp_4", dir / "moved_away");
    { std::ofstream(dir / "tmp_4") << "not ours"; }
    writer.abandon();
    EXPECT_EQ(read_file(dir / "tmp_4"), "not ours");
    EXPECT_TRUE(fs::exists(dir / "moved_away"));
}

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS
// Each step can be made to fail in a test build; every failure before the rename leaves no
// file under either name, a failure after it leaves the complete file.
TEST(DurableFile, InjectedFaultsFailTheirStepAndLeaveNoPartialFile) {
    struct Case {
        const char* point;
        DurableFileWriter::Step step;
        bool final_exists;
    };
    for (const Case c :
         {Case{"durable_file.write", DurableFileWriter::Step::write, false},
          Case{"durable_file.flush", DurableFileWriter::Step::flush, false},
          Case{"durable_file.rename", DurableFileWriter::Step::rename, false},
          Case{"durable_file.folder_flush", DurableFileWriter::Step::folder_flush, true}}) {
        TempDir dir;
        pf::UniqueFd folder = open_folder(dir.path());
        reset_test_hooks();
        arm_test_hook_failure(c.point);
        DurableFileWriter writer;
        const bool ok = writer.create(folder.get(), "tmp") && writer.append("data", 4) &&
                        writer.commit("final");
        EXPECT_FALSE(ok) << c.point;
        EXPECT_EQ(writer.failed_step(), c.step) << c.point;
        EXPECT_EQ(writer.failed_errno(), EIO) << c.point;
        EXPECT_FALSE(fs::exists(dir / "tmp")) << c.point;
        EXPECT_EQ(fs::exists(dir / "final"), c.final_exists) << c.point;
        if (c.final_exists) {
            EXPECT_EQ(read_file(dir / "final"), "data");
        }
    }
    reset_test_hooks();
}
#endif

}  // namespace
}  // namespace zediz::internal
