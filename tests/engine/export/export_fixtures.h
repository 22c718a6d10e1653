/*
 * Supplies the export tests with input and with a way to run and inspect it. make_entry produces
 * table entries, build_manifest turns them into manifest text plus the list of files that text
 * promises, and reads passes both to the engine's parser, so writer and reader are checked against
 * each other. Publication goes further: it owns a task folder and an open store, publishes entries
 * through them, and lets a test look at the journal row and the output folder afterwards.
 */
#pragma once
// Small builders shared by the export tests: descriptors, entries and manifests made with the
// engine's own writers, and a publication into a fresh folder with its own task.db.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "export/export_documents.h"
#include "export/export_manifest_reader.h"
#include "export/export_publish.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/row_skip_observation.h"
#include "workstore/work_store.h"

namespace zediz::internal::export_testing {

// The three numbers share one type, so a swapped order still compiles: database, namespace,
// relation. (1, 2, 3) gives table_id "db_1__rel_3" and the name "t3"; the namespace is not part of
// the id. An empty file leaves the leaf to be derived from the numbers. Group, details and row
// counters keep their defaults until a test sets them.
inline ExportTableEntry make_entry(std::uint32_t db, std::uint32_t nsp, std::uint32_t rel,
                                   std::string sql, std::string file = {}) {
    ExportTableEntry entry;
    entry.descriptor.table_id = "db_" + std::to_string(db) + "__rel_" + std::to_string(rel);
    entry.descriptor.database_oid = db;
    entry.descriptor.namespace_oid = nsp;
    entry.descriptor.rel_oid = rel;
    entry.descriptor.schema_name = "public";
    entry.descriptor.relation_name = "t" + std::to_string(rel);
    entry.sql = std::move(sql);
    entry.file = std::move(file);
    return entry;
}

// Identity answers of a table whose catalog identity is proven.
inline ExportIdentityRules exact_identity_rules() {
    // Both answers ignore the descriptor, so they hold for whatever table a test passes in.
    ExportIdentityRules rules;
    rules.allows_exact_recovery = [](const TableDescriptor&) { return true; };
    rules.has_user_ddl_sql_identity = [](const TableDescriptor&) { return false; };
    return rules;
}

// Files stand in the order of the entries. Empty text means that the build failed, since even a
// manifest without tables has its opening part.
struct BuiltManifest {
    std::string text;
    std::vector<ExpectedExportFile> files;
};

// The manifest the publisher writes for `entries` (leaves given; skip summaries per entry).
inline BuiltManifest build_manifest(std::int64_t task_id, const std::string& generation,
                                    const std::vector<ExportTableEntry>& entries,
                                    const std::vector<RowSkipSummary>& summaries = {},
                                    const ExportBatchOutcome* outcome = nullptr) {
    BuiltManifest built;
    built.text = begin_export_manifest_json(task_id, generation);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ExportTableEntry& e = entries[i];
        // A leaf given by the entry wins. Otherwise it comes from the task and the three ids, as
        // ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24576.sql for the first sample entry of task
        // 7.
        const std::string leaf =
            e.file.empty()
                ? make_task_export_file_name(task_id, e.descriptor.database_oid,
                                             e.descriptor.namespace_oid, e.descriptor.rel_oid)
                : e.file;
        ManifestSkipMembers skips;
        // The list may be shorter than the entries; those past its end count as having no skipped
        // rows in the store.
        const RowSkipSummary summary = i < summaries.size() ? summaries[i] : RowSkipSummary{};
        // The partly built text is dropped, so a caller sees an empty manifest instead of one cut
        // off.
        if (!build_manifest_skip_members(summary, e, skips)) return {};
        if (i != 0) built.text += ',';
        // Size and digest are taken once from the same SQL bytes and go to both the text and the
        // expected list, so the two agree by construction.
        const std::string digest = sha256_hex(e.sql);
        append_manifest_table_json(built.text, e, skips, leaf, e.sql.size(), digest);
        built.files.push_back(ExpectedExportFile{leaf, e.sql.size(), digest});
    }
    finish_export_document_json(built.text,
                                outcome ? build_export_batch_outcome_json(*outcome) : "");
    return built;
}

// Answers yes or no only. The reader is local, so a test that needs the parsed fields has to fill
// an ExportManifestReader itself.
inline bool reads(const std::string& text, const std::string& generation,
                  const std::vector<ExpectedExportFile>& files) {
    ExportManifestReader reader;
    reader.text = text;
    reader.expected_generation = generation;
    reader.expected_files = files;
    return parse_export_manifest(reader);
}

// Real-looking SQL scripts of the kind the dump writer renders.
inline std::string table_script(const std::string& name, int rows) {
    std::string sql =
        "CREATE TABLE \"public\".\"" + name + "\" (\"id\" integer, \"label\" text);\n";
    // Row 0 carries the label 'row ''0'' é': doubled quotes and a two-byte letter, which make the
    // byte count differ from the number of characters. With 0 rows only the CREATE TABLE line
    // remains.
    for (int i = 0; i < rows; ++i) {
        sql += "INSERT INTO \"public\".\"" + name + "\" (\"id\", \"label\") VALUES ('" +
               std::to_string(i) + "', 'row ''" + std::to_string(i) + "'' \xc3\xa9');\n";
    }
    return sql;
}

// Covers three kinds of leaf: one derived from the ids, a confirmed name and a rescue name. The
// last entry also needs its group set, since the file name alone does not mark it as a rescue.
inline std::vector<ExportTableEntry> sample_entries() {
    std::vector<ExportTableEntry> entries;
    entries.push_back(make_entry(16384, 2200, 24576, table_script("orders", 50)));
    entries.push_back(
        make_entry(16384, 2200, 24580, table_script("cus\"tomers", 3), "confirmed_000001.sql"));
    ExportTableEntry rescue =
        make_entry(16384, 2200, 24590, table_script("lost", 1), "rescue_001.sql");
    rescue.result_group = "rescue";
    entries.push_back(std::move(rescue));
    return entries;
}

// The same manifest text as published under generation 7_1.
inline std::string replaced_generation(std::string text) {
    // The quotes are part of the search, so "7_20" or a folder name ending in 7_2 does not match.
    // Only the first hit changes, and the text keeps its length; without a hit it comes back as it
    // was.
    const std::size_t at = text.find("\"7_2\"");
    if (at != std::string::npos) text.replace(at, 5, "\"7_1\"");
    return text;
}

// Publications of task 7 into `output`, journaled in the task.db of `dir` (the task folder).
struct Publication {
    // Declared first because output and db_path are built from it, and so destroyed last: the
    // store is gone before its folder is. output is just a path here; the constructor does not
    // create it.
    zediz::testing::TempDir dir;
    std::filesystem::path output = dir / "out";
    std::string db_path = (dir / "task.db").string();
    std::unique_ptr<WorkStore> store;

    // A tree built without the fault points has none to reset.
    Publication() {
#if VARNHOLT_TEST_HOOKS
        reset_test_hooks();
#endif
        store = std::make_unique<WorkStore>(db_path);
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        EXPECT_TRUE(store->open());
    }
    ~Publication() {
#if VARNHOLT_TEST_HOOKS
        reset_test_hooks();
#endif
    }

    // The task is fixed at 7, so generations are named 7_1, 7_2 and so on. The published folder is
    // not handed back; tests find it through listing.
    bool publish(const std::string& generation, std::string* error,
                 const std::vector<ExportTableEntry>& entries = sample_entries(),
                 const ExportBatchOutcome* outcome = nullptr, std::string* manifest = nullptr,
                 const ExportIdentityRules& rules = exact_identity_rules()) {
        NativePath folder;
        return publish_export_generation(*store, output, 7, generation, entries, rules, folder,
                                         manifest, error, outcome);
    }
    // "state|error_token" and a line end; empty when there is no row.
    std::string journal(const std::string& generation) {
        // Asks the database file directly instead of the store, so the answer is what was really
        // committed.
        return zediz::testing::sqlite_cli(
            db_path, "SELECT state||'|'||error_token FROM export_generation WHERE generation='" +
                         generation + "';");
    }
    void reopen() {
        // The old store is destroyed before the new one is constructed, so the two do not overlap,
        // as after a restart of the process.
        store.reset();
        store = std::make_unique<WorkStore>(db_path);
        ASSERT_TRUE(store->open());
    }
    std::vector<std::string> listing() { return names_in(output); }
    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        // A missing folder counts as empty, since directory_iterator would throw on it.
        if (!std::filesystem::exists(folder)) return names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace zediz::internal::export_testing
