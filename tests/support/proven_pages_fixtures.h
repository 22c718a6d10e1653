#pragma once
// Helpers of the proven-page tests: a working copy of a fixture cluster ingested into a fresh
// task (direct or fragment road), the server's catalog rows of its user relations, and the
// sqlite3 CLI on the task's task.db.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ingest_fixtures.h"
#include "support/test_support.h"

namespace zediz::testing {

struct IngestedCluster {
    TempDir tmp;
    std::filesystem::path pgdata;  // the working copy that was ingested
    TaskStore task;
    std::int32_t ingest_result = -1;
    std::filesystem::path db() const { return task.folder / "task.db"; }
};

// Copies the cluster's data folder and ingests it whole (data-directory road).
std::unique_ptr<IngestedCluster> ingest_direct(const std::string& cluster);
// Copies the cluster's data folder and ingests only its base/ folder (fragment road).
std::unique_ptr<IngestedCluster> ingest_fragments(const std::string& cluster);

// One pg_class row of the oracle's pg_class.tsv (the page_identity cluster).
struct OracleClass {
    std::uint32_t oid = 0, relnamespace = 0, relfilenode = 0;
    std::int32_t relnatts = 0;
    std::string relname, relkind;
};
std::vector<OracleClass> oracle_classes(const std::string& cluster);
// The oid of database "fixture" in the cluster.
std::uint32_t fixture_database_oid(const std::string& cluster);
// Runs SQL through the sqlite3 CLI; answers its output with errors.
std::string sqlite_exec(const std::filesystem::path& db, const std::string& sql);

}  // namespace zediz::testing
