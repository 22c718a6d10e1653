// Both ingests on a task whose folder cannot be named in UTF-8: the store must not open, and
// the ingest must not put its generation anywhere else. The stray place to watch is the
// current folder, where a generation would land if the task folder were taken as "".

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manifest/base_fragment_ingest.h"
#include "manifest/datadir_ingest.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;

// Sets the current folder for the life of the object.
class CurrentFolder {
  public:
    // The initialiser stores the old folder before the body switches, so the destructor has a
    // folder to go back to.
    explicit CurrentFolder(const fs::path& folder) : saved_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~CurrentFolder() { fs::current_path(saved_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

  private:
    fs::path saved_;
};

// Lists one level, as last path components, in whatever order the directory yields them. That is
// enough here because the callers compare with an empty list.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct IngestRoad {
    const char* name;
    std::function<std::int32_t(WorkStore&, const fs::path& pgdata)> run;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const IngestRoad& road, std::ostream* os) { *os << road.name; }

class IngestIntoUnnamedTaskFolder : public ::testing::TestWithParam<IngestRoad> {};

TEST_P(IngestIntoUnnamedTaskFolder, FailsAndWritesNothing) {
    TempDir tmp;
    const fs::path pgdata = tmp / "pgdata";
    zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), pgdata);
    const std::string before = zediz::testing::tree_snapshot(pgdata);
    // The byte 0xff cannot occur in valid UTF-8, yet a POSIX file system can hold a folder of that
    // name.
    const fs::path task_folder = tmp / "task\xff";
    const fs::path elsewhere = tmp / "current";
    fs::create_directories(task_folder);
    fs::create_directories(elsewhere);

    WorkStore store((task_folder / "task.db").string());
    EXPECT_FALSE(store.open());
    {
        // The inner block puts the old folder back before the checks below and before tmp,
        // declared earlier, is destroyed.
        CurrentFolder current(elsewhere);
        // The store is passed on although open() failed; -1 is the failure result expected of both
        // roads.
        EXPECT_EQ(GetParam().run(store, pgdata), -1);
    }
    // The first check catches a stray generation, the second a database or generation in the task
    // folder, and the third a change to the source tree.
    EXPECT_EQ(entries_of(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(entries_of(task_folder), std::vector<std::string>{});
    EXPECT_EQ(zediz::testing::tree_snapshot(pgdata), before);
}

INSTANTIATE_TEST_SUITE_P(Roads, IngestIntoUnnamedTaskFolder,
                         ::testing::Values(IngestRoad{"direct",
                                                      [](WorkStore& store, const fs::path& pgdata) {
                                                          return load_base_global_into_db(
                                                              store, {pgdata.string()}, {}, {});
                                                      }},
                                           IngestRoad{"fragment",
                                                      [](WorkStore& store, const fs::path& pgdata) {
                                                          // This road starts from the base folder inside the
                                                          // cluster, the direct one above from the cluster
                                                          // folder itself.
                                                          return load_base_fragments_into_db(
                                                              store, {(pgdata / "base").string()},
                                                              {}, {});
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zediz::internal
