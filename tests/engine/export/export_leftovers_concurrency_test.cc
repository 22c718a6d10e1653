// A second store opened on the same task.db while a publication of the first is paused (as
// another process attaching the task would open it): it leaves the live publication's row and
// folder alone, and the publication completes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "export/export_publish.h"
#include "export_fixtures.h"
#include "foundation/test_hooks.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using export_testing::Publication;

constexpr auto kHookWait = std::chrono::seconds(60);

TEST(ExportLeftovers, AStoreOpenedDuringAPausedPublicationLeavesIt) {
    struct Case {
        const char* point;
        const char* state_while_paused;
        const char* folder_while_paused;
    };
    const Case cases[] = {
        {"export_stage.file_filled", "exporting|\n", "ZeDIZ_stage_7_1"},
        {"export_verify.after_hash", "publishing|\n", "ZeDIZ_generation_7_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        Publication p;
        hold_test_hook(c.point);
        std::string error;
        auto publication = std::async(std::launch::async, [&] { return p.publish("7_1", &error); });
        ASSERT_TRUE(wait_for_test_hook(c.point, 1, kHookWait));
        const std::string visits_before = std::to_string(test_hook_visits(c.point));
        auto second = std::async(std::launch::async, [&] {
            WorkStore other(p.db_path);
            return other.open();
        });
        // An open that examined the paused generation would wait at the held point itself.
        const bool opened = second.wait_for(kHookWait) == std::future_status::ready;
        EXPECT_TRUE(opened);
        EXPECT_EQ(std::to_string(test_hook_visits(c.point)), visits_before);
        EXPECT_EQ(p.journal("7_1"), c.state_while_paused);
        EXPECT_EQ(Publication::names_in(p.output), std::vector<std::string>{c.folder_while_paused});
        release_test_hook(c.point);
        EXPECT_TRUE(second.get());
        EXPECT_TRUE(publication.get()) << error;
        EXPECT_EQ(p.journal("7_1"), "completed|\n");
        EXPECT_EQ(Publication::names_in(p.output),
                  std::vector<std::string>{"ZeDIZ_generation_7_1"});
    }
}

}  // namespace
}  // namespace zediz::internal
