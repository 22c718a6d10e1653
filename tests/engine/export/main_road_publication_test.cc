// A generation of real SQL texts: the main_road fixture's tables, decoded from their heap
// pages and rendered by the SQL dump writer, spooled and published. Its peers (sha256sum,
// stat, jq, the sqlite3 CLI) must confirm every file and document.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "export/export_publish.h"
#include "export/export_spool.h"
#include "export_fixtures.h"
#include "recovery/sql_dump_writer.h"
#include "support/oracle_tables.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

TEST(MainRoadPublication, SpooledTablesOfARealClusterPublishAsTheirPeersSeeThem) {
    TempDir dir;
    const fs::path output = dir / "out";
    const std::string db_path = (dir / "task.db").string();
    WorkStore store(db_path);
    ASSERT_TRUE(store.open());
    ExportSqlSpool spool;
    ASSERT_TRUE(spool.open(dir.path(), "9_1"));

    std::vector<ExportTableEntry> entries;
    std::vector<std::string> texts;
    for (const OracleTable& table : load_oracle_tables("main_road", "Main Road", "road")) {
        std::vector<RecoveredRow> rows;
        bool whole = true;
        for (DecodedTuple& t : decode_oracle_table("main_road", "Main Road", table)) {
            if (!t.result.ok || t.toast_failed) {
                whole = false;  // the ADD COLUMN ... DEFAULT table: refused, never published
                break;
            }
            rows.push_back(std::move(t.result.cells));
        }
        if (!whole) continue;
        std::string sql;
        std::string error;
        ASSERT_TRUE(write_table_sql_dump(table.descriptor, rows, sql, &error))
            << table.descriptor.relation_name << ": " << error;
        ExportTableEntry entry;
        entry.descriptor = table.descriptor;
        // The oracle names tables, not their oids; any distinct identity names the files.
        TableDescriptor& d = entry.descriptor;
        if (d.database_oid == 0) d.database_oid = 16384;
        if (d.namespace_oid == 0) d.namespace_oid = 2200;
        if (d.rel_oid == 0) d.rel_oid = 30000 + static_cast<std::uint32_t>(entries.size());
        d.table_id = "db_" + std::to_string(d.database_oid) + "__rel_" + std::to_string(d.rel_oid);
        entry.spooled = spool.spool(sql);
        ASSERT_NE(entry.spooled, nullptr) << table.descriptor.relation_name;
        entries.push_back(std::move(entry));
        texts.push_back(std::move(sql));
    }
    ASSERT_GE(entries.size(), 10u);

    NativePath folder;
    std::string manifest;
    std::string error;
    ExportIdentityRules rules;
    rules.allows_exact_recovery = allows_exact_recovery;
    rules.has_user_ddl_sql_identity = has_user_ddl_sql_identity;
    ASSERT_TRUE(publish_export_generation(store, output, 9, "9_1", entries, rules, folder,
                                          &manifest, &error, nullptr))
        << error;
    const fs::path published = output / "ZeDIZ_generation_9_1";

    // Exactly one SQL file per entry and the two documents.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(published)) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), entries.size() + 2);
    EXPECT_TRUE(fs::exists(published / "ZeDIZ_manifest.json"));
    EXPECT_TRUE(fs::exists(published / "recovery_report.json"));

    // Every entry's size and digest as sha256sum and stat see them; every file holds exactly
    // the text the writer rendered.
    const auto listed = run_command("cd " + shell_quote(published.string()) +
                                    " && jq -r '.tables[] | \"\\(.file) \\(.size) \\(.sha256)\"' "
                                    "ZeDIZ_manifest.json | sort");
    ASSERT_EQ(listed.exit_code, 0);
    const auto peers = run_command(
        "cd " + shell_quote(published.string()) +
        " && for f in *.sql; do echo \"$f $(stat -c %s \"$f\") $(sha256sum \"$f\" | cut -d' ' "
        "-f1)\"; done | sort");
    EXPECT_EQ(listed.output, peers.output);
    std::vector<std::string> published_texts;
    for (const std::string& name : names) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sql") == 0) {
            published_texts.push_back(read_file(published / name));
        }
    }
    std::sort(published_texts.begin(), published_texts.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(published_texts, texts);

    // The manifest is the journal's exact text; both documents are JSON; the journal is done.
    EXPECT_EQ(sqlite_cli(db_path, "SELECT exact_manifest FROM export_generation;"),
              read_file(published / "ZeDIZ_manifest.json") + "\n");
    for (const char* doc : {"ZeDIZ_manifest.json", "recovery_report.json"}) {
        EXPECT_EQ(run_command("jq -e . " + shell_quote((published / doc).string()) + " >/dev/null")
                      .exit_code,
                  0)
            << doc;
    }
    EXPECT_EQ(sqlite_cli(db_path, "SELECT state FROM export_generation;"), "completed\n");
}

}  // namespace
}  // namespace zediz::internal
