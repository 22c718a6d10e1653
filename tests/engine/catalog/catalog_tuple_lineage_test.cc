// The lineage check over every catalog tuple of the direct-road fixture clusters (each is
// proven, recorded once, and the recorded chains pass the audit), its refusals, and the audit
// on small hand-built maps (loops, quiet ends, chains to their newest version).
#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog_tuple_lineage.h"
#include "engine/catalog/direct_cluster_tuples.h"
#include "pgformat/heap_page.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Makes a record with only the fields that link one version to the next. An update_xid of 0 stands
// for no updater. The self flag is not worked out from the ctid, so the caller must set it to
// agree with the key the record is stored under.
CatalogTupleRecord version(std::uint32_t xmin, std::uint32_t update_xid, std::uint32_t ctid_block,
                           std::uint16_t ctid_offset, bool self) {
    CatalogTupleRecord r;
    r.header.xmin = xmin;
    r.header.has_update_xid = update_xid != 0;
    r.header.update_xid = update_xid;
    r.header.ctid_block = ctid_block;
    r.header.ctid_offset = ctid_offset;
    r.header.ctid_is_self = self;
    // The same verdict in every record, so the cases differ only in their links.
    r.verdict = TupleVisibility::invisible;
    return r;
}

// The key lists its parts from the line pointer outwards, so the first two arguments change
// places. The default relation 1259 is pg_class, and 1663 is the default tablespace.
CatalogTupleKey at(std::uint32_t block, std::uint16_t lp, std::uint32_t relation = 1259) {
    return {lp, block, relation, 5, 1663};
}

// The expected results show when a link counts: the named place must be in the map, in the same
// relation, and its xmin must equal the update_xid of the version before. A link that fails this
// ends the walk quietly, and only a return to a version already passed is an error.
TEST(CatalogCtidAudit, HandBuiltChains) {
    struct Case {
        const char* what;
        PhysicalCatalogTupleMap map;
        bool passes;
        const char* failure;
    };
    // In the good chain, (0,1) names (0,2) with updater 11, which is the xmin there, and (0,2)
    // names (1,1) with 12, again the xmin there. In the loop of three, A lies outside the circle
    // B, C, B, so comparing with the starting point alone would not notice it from A. In the
    // other-transaction case the target has xmin 99 and not 51, so the link is not followed.
    const Case cases[] = {
        {"empty map", {}, true, ""},
        {"no updated version", {{at(0, 1), version(10, 0, 0, 1, true)}}, true, ""},
        {"A -> B -> C, C names itself",
         {{at(0, 1), version(10, 11, 0, 2, false)},
          {at(0, 2), version(11, 12, 1, 1, false)},
          {at(1, 1), version(12, 0, 1, 1, true)}},
         true,
         ""},
        {"A <-> B loop",
         {{at(0, 1), version(20, 21, 0, 2, false)}, {at(0, 2), version(21, 20, 0, 1, false)}},
         false,
         "catalog CTID descendant audit found a loop"},
        {"A -> B -> C -> B loop",
         {{at(0, 1), version(30, 31, 0, 2, false)},
          {at(0, 2), version(31, 32, 0, 3, false)},
          {at(0, 3), version(32, 31, 0, 2, false)}},
         false,
         "catalog CTID descendant audit found a loop"},
        {"A names a line pointer not in the map",
         {{at(0, 1), version(40, 41, 0, 7, false)}},
         true,
         ""},
        {"A names a version of another transaction",
         {{at(0, 1), version(50, 51, 0, 2, false)}, {at(0, 2), version(99, 50, 0, 1, false)}},
         true,
         ""},
        {"the walk never leaves its relation",
         {{at(0, 1), version(60, 61, 0, 2, false)}, {at(0, 2, 1249), version(61, 60, 0, 1, false)}},
         true,
         ""},
        {"a self-named updated version starts no walk",
         {{at(0, 1), version(70, 71, 0, 1, true)}},
         true,
         ""},
    };
    for (const Case& c : cases) {
        std::string failure;
        EXPECT_EQ(audit_catalog_ctid_chains(c.map, nullptr, &failure), c.passes) << c.what;
        // Compared for passing cases too, so a successful audit must leave the text empty.
        EXPECT_EQ(failure, c.failure) << c.what;
    }
}

class CatalogLineageOnCluster : public ::testing::TestWithParam<const char*> {};

// One map collects the tuples of all databases, and the audit runs after the last one, because a
// version may name a successor that is visited later.
TEST_P(CatalogLineageOnCluster, EveryCatalogTupleIsProvenOnceAndItsChainsPassTheAudit) {
    const std::string name = GetParam();
    const auto cluster = ingest_direct(name);
    ASSERT_GT(cluster->ingest_result, 0);
    std::string error;
    // The visibility facts are taken from the store once, and every tuple of the cluster is judged
    // against this same snapshot.
    const auto snapshot = build_catalog_visibility_snapshot(*cluster->task.store, &error);
    ASSERT_TRUE(snapshot) << error;
    const auto oracle = pg16_cluster(name) / "oracle";
    PhysicalCatalogTupleMap map;
    std::size_t checked = 0, visible_count = 0, updated = 0;
    bool first_db = true;
    for (const auto& row : read_tsv(oracle / "databases.tsv")) {
        const auto db = static_cast<std::uint32_t>(std::stoul(*row.at(0)));
        // pg_database is one shared relation. Visiting it again for the next database would
        // present the same physical places, and these are refused as duplicates.
        std::set<std::string> names{"pg_class", "pg_attribute", "pg_namespace"};
        if (first_db) names.insert("pg_database");
        first_db = false;
        for_each_direct_tuple(
            *cluster->task.store, oracle_relations(oracle, db, names),
            [&](const std::string& catalog, const DirectTuple& t) {
                // The closing 1 is the normal line pointer state, the one that points to a stored
                // tuple.
                const LinePointerItem item{0, t.length, t.line_pointer, 1};  // offset unread here
                // The return value says whether the tuple could be judged, and visible says how.
                // An invisible version is still a success and is recorded, since the chains run
                // through such versions.
                bool visible = true;
                std::string failure;
                EXPECT_TRUE(check_catalog_tuple_lineage(snapshot.get(), *t.page, t.relation_pages,
                                                        item, t.bytes, t.length, map, visible,
                                                        nullptr, &failure))
                    << catalog << " " << failure;
                ++checked;
                if (visible) ++visible_count;
                // The same place twice is refused and leaves the first record.
                if (checked == 1) {
                    const auto before = map;
                    EXPECT_FALSE(check_catalog_tuple_lineage(
                        snapshot.get(), *t.page, t.relation_pages, item, t.bytes, t.length, map,
                        visible, nullptr, &failure));
                    EXPECT_EQ(failure, "duplicate physical catalog tuple in active generation");
                    EXPECT_FALSE(visible);
                    EXPECT_EQ(map.size(), before.size());
                }
            });
    }
    // Every check must have added exactly one record, so no two tuples shared a key.
    EXPECT_EQ(map.size(), checked);
    EXPECT_GT(visible_count, 1000u);
    EXPECT_LT(visible_count, checked);  // ALTERs and aborted DDL left invisible versions
    // Counts versions that name a successor elsewhere. With none of them the audit would have no
    // chain to walk and its success would show nothing.
    for (const auto& [key, record] : map)
        if (record.header.has_update_xid && !record.header.ctid_is_self) ++updated;
    EXPECT_GT(updated, 0u);
    std::string failure;
    EXPECT_TRUE(audit_catalog_ctid_chains(map, nullptr, &failure)) << failure;
}

// Each cluster is held to the same demands: over 1000 visible tuples, some invisible ones and at
// least one updated version.
INSTANTIATE_TEST_SUITE_P(DirectClusters, CatalogLineageOnCluster,
                         ::testing::Values("tuple_visibility_direct", "crash_recovery",
                                           "page_identity"));

// Takes one real pg_class tuple that can be proven and spoils one thing at a time, so each refusal
// has a single cause.
TEST(CatalogLineage, UnprovenPlacesAndTuplesStopTheLoad) {
    const auto cluster = ingest_direct("tuple_visibility_direct");
    ASSERT_GT(cluster->ingest_result, 0);
    const auto snapshot = build_catalog_visibility_snapshot(*cluster->task.store, nullptr);
    ASSERT_TRUE(snapshot);
    const auto oracle = pg16_cluster("tuple_visibility_direct") / "oracle";
    const std::uint32_t db = fixture_database_oid("tuple_visibility_direct");
    bool done = false;
    for_each_direct_tuple(
        *cluster->task.store, oracle_relations(oracle, db, {"pg_class"}),
        [&](const std::string&, const DirectTuple& t) {
            // The visitor is called for every tuple, and this keeps the work to the first.
            if (done) return;
            done = true;
            const LinePointerItem item{0, t.length, t.line_pointer, 1};
            // A case changes either the page record or the line pointer. The block case uses 1ll
            // << 32, which is 4294967296 and one more than a 32-bit block number can hold; cut to
            // 32 bits it would pass for block 0.
            struct Case {
                const char* what;
                // A plain function pointer, so the lambdas in the table cannot capture anything.
                void (*page)(FilenodePageRecord&);
                LinePointerItem item;
            } const cases[] = {
                {"logical page", [](FilenodePageRecord& p) { p.identity_kind = "logical"; }, item},
                {"block unknown", [](FilenodePageRecord& p) { p.block_known = false; }, item},
                {"block 2^32", [](FilenodePageRecord& p) { p.absolute_block_number = 1ll << 32; },
                 item},
                {"redirect line pointer", [](FilenodePageRecord&) {},
                 LinePointerItem{0, t.length, t.line_pointer, 2}},
                {"item number 0", [](FilenodePageRecord&) {}, LinePointerItem{0, t.length, 0, 1}},
            };
            for (const auto& c : cases) {
                // A fresh copy for each case, so one change does not carry over into the next or
                // into the page that the visitor passed in.
                FilenodePageRecord page = *t.page;
                c.page(page);
                PhysicalCatalogTupleMap map;
                // Starts as true so that the later check proves the refusal itself sets it to
                // false.
                bool visible = true;
                std::string failure;
                EXPECT_FALSE(check_catalog_tuple_lineage(snapshot.get(), page, t.relation_pages,
                                                         c.item, t.bytes, t.length, map, visible,
                                                         nullptr, &failure))
                    << c.what;
                EXPECT_EQ(failure, "catalog tuple generation or physical TID is unproven")
                    << c.what;
                EXPECT_FALSE(visible);
                EXPECT_TRUE(map.empty());
            }
            // A corrupt header: unproven, reported with its place and reason, not recorded.
            std::vector<std::uint8_t> bytes(t.bytes, t.bytes + t.length);
            // 40 is a multiple of 8 and so looks well aligned, but a pg_class header is 24 bytes
            // without a null bitmap and 32 with one. Only a check against the column count can
            // tell that it is wrong.
            bytes[22] = 40;  // header length
            PhysicalCatalogTupleMap map;
            bool visible = true;
            std::string failure;
            // Page and line pointer are the intact ones here, so the place is accepted and the
            // refusal comes from the tuple's bytes.
            EXPECT_FALSE(check_catalog_tuple_lineage(snapshot.get(), *t.page, t.relation_pages,
                                                     item, bytes.data(), bytes.size(), map, visible,
                                                     nullptr, &failure));
            // rel is the relation number of the page record and not the catalog's oid, so the
            // message points to the place in storage.
            EXPECT_EQ(failure,
                      "catalog tuple visibility unproven ts=1663 db=" + std::to_string(db) +
                          " rel=" + std::to_string(t.page->relation_number) +
                          " block=" + std::to_string(t.page->absolute_block_number) +
                          " lp=" + std::to_string(t.line_pointer) +
                          " reason=catalog_tuple_header_or_ctid_corrupt");
            EXPECT_TRUE(map.empty());
        });
    // Without this the test would also pass if the visitor never called back, since all the checks
    // are inside the callback.
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zediz::internal
