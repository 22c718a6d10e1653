#pragma once
// Small builders shared by the export tests: descriptors, entries and manifests made with the
// engine's own writers.

#include <string>
#include <vector>

#include "export/export_documents.h"
#include "export/export_manifest_reader.h"
#include "export/export_publish.h"
#include "foundation/sha256.h"
#include "workstore/row_skip_observation.h"

namespace zediz::internal::export_testing {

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
    ExportIdentityRules rules;
    rules.allows_exact_recovery = [](const TableDescriptor&) { return true; };
    rules.has_user_ddl_sql_identity = [](const TableDescriptor&) { return false; };
    return rules;
}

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
        const std::string leaf =
            e.file.empty()
                ? make_task_export_file_name(task_id, e.descriptor.database_oid,
                                             e.descriptor.namespace_oid, e.descriptor.rel_oid)
                : e.file;
        ManifestSkipMembers skips;
        const RowSkipSummary summary = i < summaries.size() ? summaries[i] : RowSkipSummary{};
        if (!build_manifest_skip_members(summary, e, skips)) return {};
        if (i != 0) built.text += ',';
        const std::string digest = sha256_hex(e.sql);
        append_manifest_table_json(built.text, e, skips, leaf, e.sql.size(), digest);
        built.files.push_back(ExpectedExportFile{leaf, e.sql.size(), digest});
    }
    finish_export_document_json(built.text,
                                outcome ? build_export_batch_outcome_json(*outcome) : "");
    return built;
}

inline bool reads(const std::string& text, const std::string& generation,
                  const std::vector<ExpectedExportFile>& files) {
    ExportManifestReader reader;
    reader.text = text;
    reader.expected_generation = generation;
    reader.expected_files = files;
    return parse_export_manifest(reader);
}

}  // namespace zediz::internal::export_testing
