// Both chunk collectors over the real TOAST relations of fixture clusters, read through the
// verified leases of a sealed fragment generation: external uncompressed and pglz values
// (PostgreSQL 16) and external LZ4 values (PostgreSQL 15, same heap and TOAST format)
// rebuild byte-equal to the server's value; a missing chunk fails the value, never shortens
// it; the kept relation index is built once per relation (once per table on the store road)
// and dropped by a seal or replaced relation records.

#include "recovery/toast_collect.h"
#include "recovery/toast_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <set>

#include "catalog/fragment_generation_proof.h"
#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"
#include "recovery/table_rows_recovery.h"
#include "support/direct_rows_fixtures.h"
#include "support/manifest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/toast_fixtures.h"
#include "engine/recovery/leased_toast_fixture.h"
#include "workstore/relation_internal_row.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
using Bytes = std::vector<std::uint8_t>;

// The proof's coverage as a fragment generation proof states it: a physical page of a direct
// copy of this very generation with no WAL identity.
FragmentPageCoverage coverage_of(const FragmentGenerationProof& proof) {
    return [proof](const FilenodePageRecord& p) {
        return p.identity_kind == "physical" && p.proof_kind == "direct_file" &&
               p.relation_manifest_id > 0 && p.source_identity == proof.source_identity &&
               p.source_generation == proof.generation &&
               p.materialization_generation == proof.generation && p.system_identifier == 0 &&
               p.timeline == 0 && p.latest_record_end_lsn == 0;
    };
}

enum class Road { direct, fragment };

// The fixtures were stopped right after their inserts, so neither the rows nor their chunks
// carry hint bits. A server that reads the rows (not their TOAST values) sets the committed
// hint on the row alone: that is the state the fragment road rebuilds from, by the parent's
// own committed transaction.
FragmentTupleHeader hinted_parent(const LeasedToast& t, const std::string& key) {
    FragmentTupleHeader h = t.table.parents.at(key);
    h.infomask |= 0x0100;
    return h;
}

ToastChunkResult collect(LeasedToast& t, Road road, const ExternalToastPointer& p,
                         const FragmentTupleHeader& parent) {
    const auto n = static_cast<std::uint32_t>(t.pages.size());
    const std::uint32_t size = p.va_extinfo & 0x3FFFFFFF;
    if (road == Road::direct) return collect_toast_chunks_from_pages(t.pages, t.lineage(), n, p.va_valueid, size);
    const FragmentGenerationProof proof = t.proof();
    return collect_toast_chunks_under_proof(proof, coverage_of(proof), t.pages, parent, t.relation(), n,
                                            p.va_valueid, size);
}

std::string rebuild(LeasedToast& t, Road road, const std::string& key, std::string& reason) {
    const ExternalToastPointer& p = t.table.pointers.at(key);
    const ToastChunkResult chunks = collect(t, road, p, hinted_parent(t, key));
    reason = chunks.reason;
    if (!chunks.ok) return {};
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    const Bytes value = expand_external_value(p, chunks.bytes);
    if (toast_failed()) reason = toast_failure_message();
    return std::string(value.begin(), value.end());
}

struct ClusterCase {
    const char* cluster;
    const char* table;
    int columns;
    const char* oracle;
    Road road;
};

void PrintTo(const ClusterCase& c, std::ostream* os) {
    *os << c.cluster << '/' << c.table << (c.road == Road::direct ? " direct" : " fragment");
}

class ToastCollectors : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ToastCollectors, ExternalValuesRebuildByteEqualToTheServer) {
    const ClusterCase& c = GetParam();
    LeasedToast t(c.cluster, c.table, c.columns, c.oracle);
    ASSERT_FALSE(t.table.pointers.empty());
    for (const auto& [key, pointer] : t.table.pointers) {
        std::string reason;
        const std::string value = rebuild(t, c.road, key, reason);
        ASSERT_EQ(reason, "") << key;
        EXPECT_EQ(value, t.table.expected.at(key)) << key;
    }
}

TEST_P(ToastCollectors, MissingChunkFailsTheValueNeverShortens) {
    const ClusterCase& c = GetParam();
    LeasedToast t(c.cluster, c.table, c.columns, c.oracle);
    for (const auto& [key, pointer] : t.table.pointers) {
        ExternalToastPointer longer = pointer;
        // One chunk more than the relation holds for the value.
        const std::uint32_t size = (pointer.va_extinfo & 0x3FFFFFFF) + 1996;
        longer.va_extinfo = (pointer.va_extinfo & 0xC0000000) | size;
        const ToastChunkResult chunks = collect(t, c.road, longer, hinted_parent(t, key));
        EXPECT_FALSE(chunks.ok) << key;
        EXPECT_TRUE(chunks.bytes.empty()) << key;
        EXPECT_EQ(chunks.reason, c.road == Road::direct ? "toast_chunk_chain_invalid"
                                                        : "toast_fragment_chunk_chain_invalid")
            << key;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clusters, ToastCollectors,
    ::testing::Values(ClusterCase{"heap_types", "toasted", 2, "toasted_text.tsv", Road::direct},
                      ClusterCase{"heap_types", "toasted", 2, "toasted_text.tsv", Road::fragment},
                      ClusterCase{"pg15_lz4", "lz", 1, "lz_text.tsv", Road::direct},
                      ClusterCase{"pg15_lz4", "lz", 1, "lz_text.tsv", Road::fragment}),
    [](const auto& info) {
        return std::string(info.param.table) + (info.param.road == Road::direct ? "_direct" : "_fragment");
    });

TEST(ToastCollectorsLineage, PagesOutsideTheParentsStateAreRefused) {
    LeasedToast t("heap_types", "toasted", 2, "toasted_text.tsv");
    const auto& [key, pointer] = *t.table.pointers.begin();
    const std::uint32_t size = pointer.va_extinfo & 0x3FFFFFFF;
    const auto n = static_cast<std::uint32_t>(t.pages.size());
    ParentTupleLineage other_system = t.lineage();
    other_system.system_identifier += 1;
    EXPECT_EQ(collect_toast_chunks_from_pages(t.pages, other_system, n, pointer.va_valueid, size).reason,
              "toast_relation_lineage_unproven");
    const ParentTupleLineage l = t.lineage();
    std::vector<FilenodePageRecord> replayed = t.pages;
    replayed.back().latest_record_end_lsn = 0x1000;
    EXPECT_EQ(collect_toast_chunks_from_pages(replayed, l, n, pointer.va_valueid, size).reason,
              "toast_asof_visibility_unproven");
    EXPECT_EQ(collect_toast_chunks_from_pages(t.pages, l, n + 1, pointer.va_valueid, size).reason,
              "toast_chunk_chain_invalid");
    // Fragment road: a parent without the committed hint does not vouch for hint-less chunks;
    // nor do pages of another relation than the one named.
    for (FilenodePageRecord& p : t.pages) p.system_identifier = p.timeline = 0;
    const FragmentGenerationProof proof = t.proof();
    EXPECT_EQ(collect_toast_chunks_under_proof(proof, coverage_of(proof), t.pages,
                                               t.table.parents.at(key), t.relation(), n,
                                               pointer.va_valueid, size)
                  .reason,
              "toast_fragment_target_visibility_unproven: fragment_catalog_xmin_without_hint");
    ToastFragmentRelation other = t.relation();
    other.relation_number += 1;
    EXPECT_EQ(collect_toast_chunks_under_proof(proof, coverage_of(proof), t.pages, {}, other, n,
                                               pointer.va_valueid, size)
                  .reason,
              "toast_fragment_relation_lineage_unproven");
}

TEST(ToastCollectorsMemo, OneIndexPerRelationUntilASealDropsIt) {
    LeasedToast t("heap_types", "toasted", 2, "toasted_text.tsv");
    ASSERT_GE(t.table.pointers.size(), 2u);
    drop_toast_relation_memo();
    const std::uint64_t before = toast_relation_index_builds();
    for (const auto& [key, pointer] : t.table.pointers) {
        std::string reason;
        rebuild(t, Road::direct, key, reason);
        EXPECT_EQ(reason, "") << key;
    }
    EXPECT_EQ(toast_relation_index_builds(), before + 1);
    // A second generation sealed for the same source empties the lease caches and the memo.
    FragmentGeneration again = record_fragment_generation(t.task.store(), pg16_data("heap_types"),
                                                          t.table.database_oid, 1);
    ASSERT_TRUE(t.task.store().seal_manifest_generation(again.generation, again.source_identity));
    std::string reason;
    rebuild(t, Road::direct, t.table.pointers.begin()->first, reason);
    EXPECT_EQ(toast_relation_index_builds(), before + 2);
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// The whole road of an external value from a fragment source: the catalog link rows, a
// sealed fragment generation with its page rows, and the recovery context of the parent.
struct FragmentRoad {
    TaskFolderStore task;
    ToastTableFixture table;
    FragmentGeneration g;
    std::vector<RelationInternalRow> internals;  // the parent's and its TOAST relation's

    FragmentRoad() {
        table = load_toast_table("heap_types", "toasted", 2, "toasted_text.tsv");
        g = record_fragment_generation(task.store(), pg16_data("heap_types"), table.database_oid, 0,
                                       /*pages=*/false);
        for (const RelationFileManifestEntry& e : g.entries) {
            for (std::int64_t block = 0; block < e.expected_pages; ++block) {
                FilenodePageRecord r = page_row_for(task.store(), e, block);
                r.content_state = "valid_pg";
                EXPECT_TRUE(task.store().insert_filenode_pages(r));
            }
        }
        EXPECT_TRUE(task.store().seal_manifest_generation(g.generation, g.source_identity));
        RelationInternalRow parent_row, toast_row;
        for (RelationInternalRow* r : {&parent_row, &toast_row}) {
            r->proof_kind = "verified_fragment";
            r->source_identity = g.source_identity;
            r->source_generation = r->materialization_generation = g.generation;
            r->database_oid = table.database_oid;
            r->effective_tablespace_oid = 1663;
        }
        parent_row.oid = table.table_oid;
        parent_row.relnamespace = 2200;
        parent_row.relfilenode = table.table_relfilenode;
        parent_row.reltoastrelid = table.toast_oid;
        parent_row.relkind = 'r';
        toast_row.oid = table.toast_oid;
        toast_row.relnamespace = 99;
        toast_row.relfilenode = table.toast_relfilenode;
        toast_row.relkind = 't';
        internals = {parent_row, toast_row};
        EXPECT_TRUE(task.store().replace_relation_internals(internals));
    }

    ToastRecoveryContext context(const std::string& key, ExternalToastFetcher& fetcher) const {
        ToastRecoveryContext c;
        c.fetcher = &fetcher;
        c.database_oid = table.database_oid;
        c.relation_oid = table.table_oid;
        c.relation_number = table.table_relfilenode;
        c.relnamespace = 2200;
        c.effective_tablespace_oid = 1663;
        c.reltoastrelid = table.toast_oid;
        c.source_identity = g.source_identity;
        c.source_generation = c.materialization_generation = g.generation;
        c.fragment_source = c.fragment_proof_verified = c.parent_tuple_visible = true;
        c.parent_header = table.parents.at(key);
        c.parent_header.infomask |= 0x0100;  // the row was read after its commit
        return c;
    }
};

TEST(ToastExternalRoad, FragmentValuesRebuildThroughTheStore) {
    FragmentRoad road;
    StoreToastFetcher fetcher(road.task.store());
    for (const auto& [key, pointer] : road.table.pointers) {
        ToastRecoveryContext c = road.context(key, fetcher);
        ScopedToastContext scope(&c);
        const Bytes value = detoast_external_value(pointer);
        ASSERT_EQ(toast_failure_message(), "") << key;
        EXPECT_EQ(std::string(value.begin(), value.end()), road.table.expected.at(key)) << key;

        // The same value one chunk longer than stored: refused, never shortened.
        ExternalToastPointer longer = pointer;
        longer.va_extinfo += 1996;
        longer.va_rawsize += 1996;
        ScopedToastContext again(&c);
        EXPECT_TRUE(detoast_external_value(longer).empty()) << key;
        EXPECT_EQ(toast_failure_message(), "toast_fragment_chunk_chain_invalid") << key;
    }
}

// The chunk index of a TOAST relation is built by a table's first value and found by every
// later one, on both roads, until the store drops what it kept (here: its relation records
// replaced by the same rows, which must still rebuild it once).
TEST(ToastExternalRoad, ATablesValuesShareOneIndexBuildUntilTheStoreDropsIt) {
    FragmentRoad road;
    ASSERT_GE(road.table.pointers.size(), 2u);
    StoreToastFetcher fetcher(road.task.store());
    const auto builds_while_reading = [&] {
        const std::uint64_t before = toast_relation_index_builds();
        for (const auto& [key, pointer] : road.table.pointers) {
            ToastRecoveryContext c = road.context(key, fetcher);
            ScopedToastContext scope(&c);
            const Bytes value = detoast_external_value(pointer);
            EXPECT_EQ(toast_failure_message(), "") << key;
            EXPECT_EQ(std::string(value.begin(), value.end()), road.table.expected.at(key));
        }
        return toast_relation_index_builds() - before;
    };
    drop_toast_relation_memo();
    EXPECT_EQ(builds_while_reading(), 1u);
    EXPECT_EQ(builds_while_reading(), 0u);
    ASSERT_TRUE(road.task.store().replace_relation_internals(road.internals));
    EXPECT_EQ(builds_while_reading(), 1u);

    // The direct road: every external value of a table from one build, the rows unchanged
    // when the table is read again from what was kept.
    DirectCluster direct("main_road", {"Main Road"});
    const TableDescriptor toasty = direct.table(0, "public", "toasty");
    const auto read_table = [&](std::uint64_t& builds) {
        const std::uint64_t before = toast_relation_index_builds();
        TableRowsResult r = recover_table_rows(direct.store(), toasty, 1000001);
        builds = toast_relation_index_builds() - before;
        EXPECT_TRUE(r.ok) << r.error;
        return r;
    };
    std::uint64_t builds = 0;
    const TableRowsResult first = read_table(builds);
    EXPECT_EQ(builds, 1u);
    std::size_t long_values = 0;
    for (const RecoveredRow& row : first.rows) {
        for (const RecoveredCell& cell : row) long_values += cell.value && cell.value->size() > 2000;
    }
    EXPECT_GE(long_values, 4u);  // external values of two columns
    const TableRowsResult again = read_table(builds);
    EXPECT_EQ(builds, 0u);
    ASSERT_EQ(again.rows.size(), first.rows.size());
    for (std::size_t i = 0; i < first.rows.size(); ++i) {
        for (std::size_t j = 0; j < first.rows[i].size(); ++j) {
            EXPECT_EQ(again.rows[i][j].value, first.rows[i][j].value) << i << ',' << j;
        }
    }
}

// What is kept between values (the TOAST relation's resolution holds leases that use the
// store's connection) must end with its store. Stores opened one after another at the same
// address on the same task.db each rebuild every value through their own connection; a kept
// resolution found by a reused address would read through a closed one (AddressSanitizer).
TEST(ToastExternalRoad, KeptResolutionsEndWithTheirStore) {
    FragmentRoad road;
    const std::string path = road.task.store().path();
    alignas(WorkStore) unsigned char slot[sizeof(WorkStore)];
    std::set<std::uint64_t> tokens;
    for (int round = 0; round < 12; ++round) {
        WorkStore* store = new (slot) WorkStore(path);
        ASSERT_TRUE(store->open());
        EXPECT_TRUE(tokens.insert(store->token()).second) << "a token was given out twice";
        {
            StoreToastFetcher fetcher(*store);
            for (const auto& [key, pointer] : road.table.pointers) {
                ToastRecoveryContext c = road.context(key, fetcher);
                ScopedToastContext scope(&c);
                const Bytes value = detoast_external_value(pointer);
                ASSERT_EQ(toast_failure_message(), "") << key << " round " << round;
                EXPECT_EQ(std::string(value.begin(), value.end()), road.table.expected.at(key));
            }
        }
        store->~WorkStore();
    }
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// The kept index holds where chunks lie, not their bytes: a copy changed after the index was
// built fails the next value through its lease instead of giving the old or new bytes.
TEST(ToastCollectorsMemo, CopyChangedAfterTheIndexFailsTheNextValue) {
    LeasedToast t("heap_types", "toasted", 2, "toasted_text.tsv");
    ASSERT_GE(t.table.pointers.size(), 2u);
    drop_toast_relation_memo();
    auto it = t.table.pointers.begin();
    std::string reason;
    EXPECT_EQ(rebuild(t, Road::direct, it->first, reason), t.table.expected.at(it->first));
    ASSERT_EQ(reason, "");
    std::filesystem::permissions(t.copy, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    {
        std::fstream f(t.copy, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(8192 - 1);
        f.put('\x5a');
    }
    ++it;
    EXPECT_EQ(rebuild(t, Road::direct, it->first, reason), "");
    EXPECT_EQ(reason, "toast_relation_page_read_unproven");
}

}  // namespace
}  // namespace zediz::internal
