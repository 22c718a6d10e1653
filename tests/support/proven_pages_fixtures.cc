/*
 * Prepares inputs for page tests: a cluster copy ingested into a new task store, and the oracle's
 * catalog rows to compare with. Both ingest variants share one helper and differ only in the
 * loader and the folder they hand over. The ingest result is stored, not checked, so a test must
 * assert it itself.
 */
#include "support/proven_pages_fixtures.h"

#include <gtest/gtest.h>

#include "manifest/base_fragment_ingest.h"
#include "manifest/datadir_ingest.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {

namespace {

// Works on a copy inside the object's own temporary folder, so copy, store and result live and end
// together. The fragment branch passes only base/, leaving the loader without the rest of the data
// folder.
std::unique_ptr<IngestedCluster> ingest(const std::string& cluster, bool fragments_only) {
    auto out = std::make_unique<IngestedCluster>();
    out->pgdata = out->tmp.path() / "pgdata";
    copy_tree(pg16_data(cluster), out->pgdata);
    out->task = open_task_store(out->tmp.path());
    if (fragments_only) {
        out->ingest_result = zediz::internal::load_base_fragments_into_db(
            *out->task.store, {(out->pgdata / "base").string()}, {}, {});
    } else {
        out->ingest_result = zediz::internal::load_base_global_into_db(
            *out->task.store, {out->pgdata.string()}, {}, {});
    }
    return out;
}

}  // namespace

std::unique_ptr<IngestedCluster> ingest_direct(const std::string& cluster) {
    return ingest(cluster, false);
}

std::unique_ptr<IngestedCluster> ingest_fragments(const std::string& cluster) {
    return ingest(cluster, true);
}

std::vector<OracleClass> oracle_classes(const std::string& cluster) {
    std::vector<OracleClass> out;
    for (const auto& row : read_tsv(pg16_cluster(cluster) / "oracle" / "pg_class.tsv")) {
        OracleClass c;
        // Columns are taken by position, so this order must match the query that wrote the file; a
        // short row makes at() throw.
        c.oid = std::stoul(*row.at(0));
        c.relnamespace = std::stoul(*row.at(1));
        c.relname = *row.at(2);
        c.relfilenode = std::stoul(*row.at(3));
        c.relnatts = std::stoi(*row.at(4));
        c.relkind = *row.at(5);
        out.push_back(c);
    }
    return out;
}

std::uint32_t fixture_database_oid(const std::string& cluster) {
    for (const auto& row : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv"))
        if (row.at(1) == "fixture") return std::stoul(*row.at(0));
    // Reached only when no row matches; the 0 returned is PostgreSQL's invalid oid, so it can't be
    // mistaken for a real database.
    ADD_FAILURE() << "no database fixture in " << cluster;
    return 0;
}

// The exit code is dropped, so a failed statement shows only as error text in the returned string.
std::string sqlite_exec(const std::filesystem::path& db, const std::string& sql) {
    return run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1")
        .output;
}

}  // namespace zediz::testing
