#pragma once
// A fixture table's TOAST relation as the proven-page lookup hands it out: a sealed fragment
// generation of the cluster's database with the relation's page records leased. Shared by the
// chunk collectors' tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/fragment_generation_proof.h"
#include "manifest/filenode_page_record.h"
#include "pgformat/parent_tuple_lineage.h"
#include "recovery/toast_collect.h"
#include "workstore/work_store.h"
#include "support/manifest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/toast_fixtures.h"

namespace zediz::internal {

inline constexpr std::int64_t kSystem = 7312345678901234567;

// A sealed fragment generation of the cluster's database, with the TOAST relation's page
// records leased the way the proven-page lookup hands them out.
struct LeasedToast {
    testing::TaskFolderStore task;
    testing::ToastTableFixture table;
    testing::FragmentGeneration generation;
    std::vector<FilenodePageRecord> pages;
    std::filesystem::path copy;

    LeasedToast(const std::string& cluster, const std::string& name, int columns,
                const std::string& oracle) {
        table = testing::load_toast_table(cluster, name, columns, oracle);
        generation = testing::record_fragment_generation(task.store(), testing::pg16_data(cluster), table.database_oid, 0);
        EXPECT_TRUE(task.store().seal_manifest_generation(generation.generation, generation.source_identity));
        for (std::size_t i = 0; i < generation.entries.size(); ++i) {
            const RelationFileManifestEntry& e = generation.entries[i];
            if (e.relation_number != table.toast_relfilenode || e.fork != 0) continue;
            std::string error;
            auto lease = task.store().open_relation_file_lease(generation.manifest_ids[i], &error, {}, {});
            EXPECT_NE(lease, nullptr) << error;
            copy = std::filesystem::path(task.store().task_folder()) / e.materialization_generation / e.relative_path;
            for (std::int64_t block = 0; block < e.expected_pages; ++block) {
                FilenodePageRecord r = testing::page_row_for(task.store(), e, block);
                r.relation_manifest_id = generation.manifest_ids[i];
                r.proof_kind = "direct_file";
                r.lease = lease;
                std::vector<std::uint8_t> page;
                EXPECT_TRUE(lease->read_at(r.materialized_offset, 8192, page, nullptr));
                r.content_state = std::all_of(page.begin(), page.end(), [](auto b) { return b == 0; })
                                      ? "new_zero"
                                      : "valid_pg";
                pages.push_back(std::move(r));
            }
        }
        EXPECT_FALSE(pages.empty());
    }

    // The parent's lineage as the direct road fills it; the pages then carry the same system.
    ParentTupleLineage lineage() {
        ParentTupleLineage l;
        l.source_identity = generation.source_identity;
        l.source_generation = l.materialization_generation = generation.generation;
        l.system_identifier = kSystem;
        l.timeline = 1;
        l.database_oid = table.database_oid;
        l.tablespace_oid = 1663;
        l.relation_number = table.table_relfilenode;
        l.line_pointer = 1;
        l.proven = true;
        for (FilenodePageRecord& p : pages) {
            p.system_identifier = kSystem;
            p.timeline = 1;
        }
        return l;
    }

    ToastFragmentRelation relation() const {
        return {generation.source_identity, generation.generation, generation.generation,
                table.database_oid, 1663, table.toast_relfilenode};
    }

    FragmentGenerationProof proof() const {
        FragmentGenerationProof p;
        p.source_identity = generation.source_identity;
        p.generation = generation.generation;
        p.proven_file_count = static_cast<std::int64_t>(generation.entries.size());
        p.proven_page_count = 1;
        return p;
    }
};

}  // namespace zediz::internal
