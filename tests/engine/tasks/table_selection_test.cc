// Table selection on the recovery road through zediz_task_select_tables: the batch report,
// the preview pages and files against a restarted server's rows, the skip reasons, the
// sealed generations, the admission refusals and the worker guard.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "support/pg16_server.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

TEST(TableSelectionExplore, Dump) {
    RoadTask task({road_table_file("toasted")});
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    std::vector<Pick> picks;
    for (const auto& [id, d] : zediz::internal::copy_task_tables(*task.state())) {
        std::cout << id << " " << d.relation_name << " complete=" << d.descriptor_complete
                  << " state=" << d.recovery_state << " reason=" << d.recovery_reason << "\n";
        picks.push_back({id, ""});
    }
    picks.push_back({"db_16384__rel_99999", ""});
    picks.push_back({"s2b:1:1", ""});
    std::cout << "end " << run_selection(task.id(), picks) << " " << zediz_last_error_message() << "\n";
    std::cout << sqlite_value(task.db(), "select value from task_metadata where key='selection_batch_report_json'") << "\n";
}

}  // namespace
}  // namespace zediz::testing
