// The sector-scan inventory task (kind 0) through zediz_task_create: the ext4 image clean.img
// of a real stopped cluster reaches SCAN_READY with a complete stage-1 generation that re-proves,
// and the image is never written; a source that cannot be opened ends FAILED with the stage's token
// and a 'failed' generation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

TEST(ScanInventoryTask, AnExt4ImageOfAClusterReachesScanReady) {
    // clean.img of tools/pg16/build_scan_images.sh (CTest fixture scan_images).
    const fs::path image = fixture_root() / "scan" / "clean.img";
    ASSERT_TRUE(fs::is_regular_file(image)) << image;
    const std::string digest = sha256sum_of(image);
    const auto mtime = fs::last_write_time(image);

    WorkRoot root;
    const std::int64_t id = create_task({image.string()}, 0);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    // Reading a 256 MiB image sector by sector takes minutes in a sanitizer tree.
    EXPECT_EQ(wait_terminal(id, std::chrono::seconds(600)), 8)
        << zediz_last_error_message();  // SCAN_READY
    const fs::path db = root / "tasks" / std::to_string(id) / "task.db";
    EXPECT_EQ(sqlite_value(db, "select state||','||active from scan_generation"), "complete,1");
    EXPECT_EQ(sqlite_value(db, "select count(*)>100 from scan_artifact where state='sealed'"), "1");
    EXPECT_EQ(sqlite_value(db, "select value from task_metadata where key='scan_state'"),
              "complete");
    EXPECT_EQ(sqlite_value(db, "select count(*) from relation_manifest_generation"), "0");
    zediz_task_release(id);
    EXPECT_EQ(sha256sum_of(image), digest);
    EXPECT_EQ(fs::last_write_time(image), mtime);
}

TEST(ScanInventoryTask, AnUnopenableSourceEndsFailedWithTheStageToken) {
    WorkRoot root;
    TempDir input;
    const std::int64_t id = create_task({(input / "missing.img").string()}, 0);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    EXPECT_EQ(wait_terminal(id), 6);
    EXPECT_EQ(zediz_last_error_code(), 2);
    const std::string message = zediz_last_error_message();
    EXPECT_EQ(message.rfind("scan_", 0), 0u) << message;
    const fs::path db = root / "tasks" / std::to_string(id) / "task.db";
    EXPECT_EQ(sqlite_value(db, "select state from scan_generation"), "failed");
    zediz_task_release(id);
}

}  // namespace
}  // namespace zediz::testing
