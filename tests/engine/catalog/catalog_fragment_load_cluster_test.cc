// The fragment road of the catalog loads on clusters a real server wrote, taken as their base/
// folders only: every line pointer of the loaded catalog pages is counted once, by its verdict
// and its reason; every row taken is one the server sees; the loads write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "catalog/catalog_tuple_decode.h"
#include "engine/catalog/catalog_loads_road.h"
#include "manifest/relation_pages.h"
#include "manifest/verified_file.h"
#include "pgformat/heap_page.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Catalog pages are loaded from a task store filled by ingest_fragments, and the resulting rows,
// locators and counters are compared with the server's oracle or with an unedited run. The first
// test runs the whole fragment road on several clusters. The edge cases stream the verified pages
// into a list once, then give load_fragment_catalogs a changed copy of that list for each case.
// The remaining tests change the store itself through SQL. Outcomes are also read from the last
// error and warning texts, which outlive a call and so are cleared before each direct load.
class FragmentLoadsOnCluster : public ::testing::TestWithParam<const char*> {};

TEST_P(FragmentLoadsOnCluster, CountsEveryItemOnceAndTakesOnlyWhatTheServerSees) {
    const std::string cluster_name = GetParam();
    const auto cluster = ingest_fragments(cluster_name);
    ASSERT_GT(cluster->ingest_result, 0);
    // Both snapshots are taken after the ingest, which itself fills the store, and before the road
    // runs, so any difference at the end comes from the loads.
    const std::string dump_before = sqlite_exec(cluster->db(), ".dump");
    const std::string tree_before = tree_snapshot(cluster->pgdata);

    FragmentRoad road;
    ASSERT_TRUE(run_fragment_road(*cluster->task.store, road))
        << road.stopped_at << ": " << last_catalog_load_error_text();
    EXPECT_TRUE(road.decision.fragment_mode);
    EXPECT_FALSE(road.decision.direct_mode);

    // The road's counters cover the whole cluster, so the expected totals are summed over the
    // databases and compared only after the loop.
    std::int64_t normal_items = 0;
    std::int64_t blocks = 0;
    for (std::uint32_t db : server_databases(cluster_name)) {
        SCOPED_TRACE("database " + std::to_string(db));
        const ServerCatalog server = server_catalog(cluster_name, db);
        ASSERT_TRUE(road.locators.count(db));
        const CatalogRelationLocator& locator = road.locators.at(db);
        // A file number need not equal the catalog's oid: VACUUM FULL gives a table a new file.
        // The locators are therefore held against the server's own file numbers.
        EXPECT_EQ(locator.pg_class_relfilenode, server.catalog_filenodes.at("pg_class"));
        EXPECT_EQ(locator.pg_attribute_relfilenode, server.catalog_filenodes.at("pg_attribute"));
        EXPECT_EQ(locator.pg_namespace_relfilenode, server.catalog_filenodes.at("pg_namespace"));
        std::set<std::string> paths;
        for (const char* name : {"pg_class", "pg_attribute", "pg_namespace"}) {
            paths.insert(server.catalog_paths.at(name));
            blocks += server.blocks.at(server.catalog_paths.at(name));
        }
        // Column 0 is the file path and column 4 the line pointer state. Only state 1, a normal
        // pointer, counts here; unused, redirected and dead pointers get no verdict, and counting
        // them would break the sum below.
        for (const auto& item : read_tsv(pg16_cluster(cluster_name) / "oracle" /
                                         std::to_string(db) / "heap_items.tsv"))
            if (paths.count(*item.at(0)) && *item.at(4) == "1") ++normal_items;

        // The check runs one way only: a row that was taken must exist on the server, but a server
        // row may be absent here, because its tuple can end up unproven.
        for (const auto& [key, row] : road.classes.rows()) {
            if (key.first != db) continue;
            const auto found = server.classes.find(key.second);
            ASSERT_NE(found, server.classes.end()) << "pg_class row " << key.second;
            // An older version taken for visible would differ from the server's row or mark
            // the first one conflicted.
            EXPECT_EQ(found->second,
                      (ServerCatalog::ClassValues{row.relname, row.relkind, row.relnamespace,
                                                  row.relfilenode, row.reltablespace,
                                                  row.reltoastrelid, row.relnatts}))
                << "pg_class row " << key.second;
            EXPECT_FALSE(row.conflicted) << "pg_class row " << key.second;
            EXPECT_EQ(row.proof_kind, "verified_fragment");
            EXPECT_FALSE(row.proof_verified);
        }
        // The four fields are looked up together, so an old version of a column with another name
        // or type finds no match even though its relation and number are right.
        for (const CatalogAttributeRow& row : road.attributes) {
            if (row.database_oid != db) continue;
            EXPECT_TRUE(
                server.attributes.count({row.attrelid, row.attnum, row.attname, row.atttypid}))
                << row.attrelid << "." << row.attnum;
        }
        for (const auto& [key, row] : road.namespaces.rows()) {
            if (key.first != db) continue;
            ASSERT_TRUE(server.namespaces.count(key.second)) << key.second;
            EXPECT_EQ(server.namespaces.at(key.second), row.nspname);
            EXPECT_FALSE(row.conflicted);
        }
    }
    const FragmentCatalogCounters& n = road.counters;
    // The three verdicts exclude each other, so their sum equals the number of normal items
    // exactly when none is skipped or counted twice.
    EXPECT_EQ(n.visible + n.invisible + n.unproven, normal_items);
    EXPECT_EQ(n.catalog_pages, blocks);
    // With no visible tuple the row loops above would have nothing to compare and pass, so this
    // keeps the test from succeeding on an empty load.
    EXPECT_GT(n.visible, 0);
    std::int64_t reasons = 0;
    for (const auto& [reason, count] : n.reasons) reasons += count;
    // One reason per item, and one more for every visible tuple that did not decode.
    EXPECT_EQ(reasons, normal_items + n.decode_unproven);

    EXPECT_EQ(sqlite_exec(cluster->db(), ".dump"), dump_before);
    EXPECT_EQ(tree_snapshot(cluster->pgdata), tree_before);
}

// Each name is a cluster folder, and the test reads its oracle files, heap_items.tsv of every
// database among them, so a cluster added here needs those too.
INSTANTIATE_TEST_SUITE_P(Clusters, FragmentLoadsOnCluster,
                         ::testing::Values("fresh", "catalog_shapes", "vacuum_full_pg_class",
                                           "crash_recovery"));

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr const char* kCluster = "vacuum_full_pg_class";
// The fields before it are fixed in size and never null: a 4-byte oid, a 64-byte name, eleven
// 4-byte fields and four 1-byte ones, which gives 4 + 64 + 44 + 4 = 116.
constexpr std::size_t kRelnattsOffset = 116;  // in a pg_class row's data: after relkind

// A lease that serves changed bytes for one page and the proven copy for everything else:
// shows tuples a real server never writes.
class ChangedPageLease final : public VerifiedFile {
  public:
    ChangedPageLease(std::shared_ptr<VerifiedFile> copy, std::int64_t offset,
                     std::vector<std::uint8_t> page)
        : copy_(std::move(copy)), offset_(offset), page_(std::move(page)) {}
    // Only a read of exactly this page, by offset and by length, gets the changed bytes. A longer
    // read that merely covers the page still returns the original ones, so the lease works only
    // for readers that fetch one page at a time.
    bool read_at(std::int64_t offset, std::int32_t length, std::vector<std::uint8_t>& bytes,
                 std::string* error) override {
        if (offset != offset_ || length != 8192)
            return copy_->read_at(offset, length, bytes, error);
        bytes = page_;
        return true;
    }
    // Size and manifest id still come from the proven copy, so the page's content is the only
    // thing that differs.
    std::int64_t size() const override { return copy_->size(); }
    std::int64_t manifest_id() const override { return copy_->manifest_id(); }

  private:
    std::shared_ptr<VerifiedFile> copy_;
    // Offset in the materialized file, as given by the page record's materialized_offset, and not
    // a block number.
    std::int64_t offset_;
    std::vector<std::uint8_t> page_;
};

// What one load leaves behind, held by value. The two texts are copied out because the next run
// clears them.
struct FragmentRun {
    bool ok = false;
    FragmentCatalogCounters counters;
    CatalogClassIndex classes;
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
    CatalogLocatorMap locators;
    std::string error, warning;
};

// The ingest is done once for the suite and shared, so a case must edit its own copy of the page
// list and never the shared one.
class FragmentEdgeCases : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cluster = ingest_fragments(kCluster).release();
        // After a failed ingest proof and pages stay null. The test therefore asserts the proof
        // first, before it touches the list.
        if (cluster->ingest_result <= 0) return;
        std::string error;
        proof = load_fragment_generation_proof(*cluster->task.store, &error).release();
        pages = new std::vector<FilenodePageRecord>;
        // Returning true asks for the next page. If the stream fails, the part already collected
        // is thrown away, so that the emptiness check in the test stops it instead of a partial
        // list serving as the baseline.
        if (!stream_verified_filenode_pages(*cluster->task.store, [](FilenodePageRecord& page) {
                pages->push_back(std::move(page));
                return true;
            }))
            pages->clear();
    }
    // The page records and the proof are released before the cluster they were read from.
    static void TearDownTestSuite() {
        delete pages;
        delete proof;
        delete cluster;
    }
    // The class index can be filled before the load, which is how a case plants a row that the
    // real one will then contradict. The proof is dereferenced, so it must have been loaded.
    static FragmentRun run(const std::vector<FilenodePageRecord>& list,
                           const std::function<void(CatalogClassIndex&)>& before = nullptr) {
        FragmentRun r;
        if (before) before(r.classes);
        // Clearing just before the load matters for cases that expect empty texts: otherwise an
        // earlier case's message would still be there.
        ListedFragmentCatalogPages source(list);
        clear_last_catalog_load_texts();
        r.ok = load_fragment_catalogs(*cluster->task.store, source, 16, *proof, r.classes,
                                      r.attributes, r.namespaces, r.locators, r.counters, nullptr);
        r.error = last_catalog_load_error_text();
        r.warning = last_catalog_load_warning_text();
        return r;
    }
    // Block 0 of the fixture database's pg_class.
    static FilenodePageRecord* fixture_pg_class_page(std::vector<FilenodePageRecord>& list,
                                                     std::uint32_t pg_class) {
        const std::uint32_t db = fixture_database_oid(kCluster);
        // A file number is unique only within its tablespace and database, so all of them are
        // compared, along with fork 0, the main fork. The result points into the list and is valid
        // only until records are inserted or erased.
        for (FilenodePageRecord& page : list)
            if (page.tablespace_oid == 1663 && page.database_oid == db &&
                page.relation_number == pg_class && page.fork == 0 &&
                page.absolute_block_number == 0)
                return &page;
        return nullptr;
    }
    static IngestedCluster* cluster;
    static FragmentGenerationProof* proof;
    static std::vector<FilenodePageRecord>* pages;
};
IngestedCluster* FragmentEdgeCases::cluster = nullptr;
FragmentGenerationProof* FragmentEdgeCases::proof = nullptr;
std::vector<FilenodePageRecord>* FragmentEdgeCases::pages = nullptr;

// The decoded oids of the visible pg_class tuples of `page`, in item order, with their items.
std::vector<std::pair<std::uint32_t, LinePointerItem>> visible_class_rows(
    const FilenodePageRecord& page, const FragmentGenerationProof& proof, std::uint32_t pages,
    std::vector<std::uint8_t>& bytes) {
    // The page's bytes are left in the caller's buffer, so the returned item offsets can be used
    // directly to patch a tuple there.
    std::vector<std::pair<std::uint32_t, LinePointerItem>> rows;
    if (!page.read_page(bytes)) return rows;
    for (const LinePointerItem& item : check_catalog_page(bytes.data(), bytes.size()).items) {
        // The block number is fixed at 0, so this works only for a relation's first page, which is
        // what fixture_pg_class_page returns.
        const TupleLocation location{0, item.item_number, pages};
        // Tuples that are not visible are passed over: patching one would not bring about the
        // counter changes the cases expect.
        if (classify_fragment_tuple_visibility(proof, bytes.data() + item.offset, item.length,
                                               location, nullptr,
                                               nullptr) != TupleVisibility::visible)
            continue;
        const auto decoded = decode_pg_class_tuple(bytes.data() + item.offset, item.length, 16);
        std::uint32_t oid = 0;
        // Only tuples that decode are returned, so a decode failure after a patch is known to be
        // caused by the patch.
        if (decoded && decoded->get_uint32("oid", oid)) rows.emplace_back(oid, item);
    }
    return rows;
}

TEST_F(FragmentEdgeCases, LineageDecodeAndLocatorCases) {
    ASSERT_TRUE(proof);
    ASSERT_FALSE(pages->empty());
    // The run on the unedited list gives the counts that the cases compare against, so they state
    // differences and not fixture-specific totals.
    const FragmentRun base = run(*pages);
    ASSERT_TRUE(base.ok) << base.error;
    const std::uint32_t db = fixture_database_oid(kCluster);
    const CatalogRelationLocator locator = base.locators.at(db);

    struct Case {
        const char* what;
        // Edits the list (and may pre-fill the class index); checks the run.
        std::function<void(std::vector<FilenodePageRecord>&)> edit;
        std::function<void(CatalogClassIndex&)> before;
        std::function<void(const FragmentRun&)> check;
    };
    const auto in_relation = [&](std::uint32_t relation) {
        // The inner function captures by value because it outlives this call; a reference to the
        // relation argument would dangle.
        return [=](const FilenodePageRecord& p) {
            return p.tablespace_oid == 1663 && p.database_oid == db &&
                   p.relation_number == relation && p.fork == 0;
        };
    };
    // Blocks are numbered from 0, so with 3 pages the last is block 2. At least 3 are required so
    // that block 1, which is doubled below, is neither the first nor the last.
    const std::uint32_t attribute_pages = static_cast<std::uint32_t>(
        std::count_if(pages->begin(), pages->end(), in_relation(locator.pg_attribute_relfilenode)));
    ASSERT_GE(attribute_pages, 3u);
    std::vector<std::uint8_t> bytes;
    const Case cases[] = {
        {"only shared-catalog pages: no database, no text",
         [](auto& list) {
             // 1664 is PostgreSQL's global tablespace, so no page is left that belongs to a
             // database. The load returns false but sets no text, which sets "nothing to load"
             // apart from a failure.
             for (auto& p : list) p.tablespace_oid = 1664;
         },
         nullptr,
         [](const FragmentRun& r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, "");
             EXPECT_EQ(r.warning, "");
         }},
        {"the last pg_attribute block missing",
         [&](auto& list) {
             // The last block is the hard one to miss: the blocks left over run from 0 without a
             // hole, so their numbering alone does not show that one is gone.
             list.erase(std::find_if(list.begin(), list.end(), [&](const auto& p) {
                 return in_relation(locator.pg_attribute_relfilenode)(p) &&
                        p.absolute_block_number == attribute_pages - 1;
             }));
         },
         nullptr,
         [](const FragmentRun& r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, "fragment catalog physical block set is incomplete");
         }},
        {"pg_attribute block 1 listed twice",
         [&](auto& list) {
             const auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) {
                 return in_relation(locator.pg_attribute_relfilenode)(p) &&
                        p.absolute_block_number == 1;
             });
             // The second entry is an exact copy, so even two records that agree in everything are
             // refused rather than merged.
             list.insert(it, *it);
         },
         nullptr,
         [](const FragmentRun& r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, "fragment catalog page lineage is ambiguous");
         }},
        {"a pg_attribute page without its lease",
         [&](auto& list) {
             // Only the record in this case's list loses its lease; the shared list keeps its own.
             // The refusal has the same text as a doubled block.
             std::find_if(list.begin(), list.end(), in_relation(locator.pg_attribute_relfilenode))
                 ->lease.reset();
         },
         nullptr,
         [](const FragmentRun& r) {
             EXPECT_FALSE(r.ok);
             EXPECT_EQ(r.error, "fragment catalog page lineage is ambiguous");
         }},
        {"a conflicted pg_class row of pg_namespace", nullptr,
         [&](CatalogClassIndex& classes) {
             // This row has the oid of pg_namespace but another name and file number, so the real
             // row read from the page conflicts with it and neither can be used to locate the
             // file.
             CatalogClassRow row;
             row.database_oid = db;
             row.oid = 2615;
             row.relname = "not_pg_namespace";
             row.relkind = 'r';
             row.relfilenode = 1;
             classes.add(row);
         },
         [&](const FragmentRun& r) {
             EXPECT_TRUE(r.ok) << r.error;
             // Losing pg_namespace costs only a warning. Its file number stays 0, meaning no
             // locator, and no namespace of this database is loaded, while pg_class remains
             // located.
             EXPECT_EQ(r.warning,
                       "fragment pg_namespace locator unavailable db=" + std::to_string(db));
             EXPECT_EQ(r.locators.at(db).pg_namespace_relfilenode, 0u);
             EXPECT_EQ(r.locators.at(db).pg_class_relfilenode, locator.pg_class_relfilenode);
             for (const auto& [key, row] : r.namespaces.rows()) EXPECT_NE(key.first, db);
         }},
        {"a visible pg_class tuple with relnatts 1601",
         [&](auto& list) {
             FilenodePageRecord* page = fixture_pg_class_page(list, locator.pg_class_relfilenode);
             const auto rows = visible_class_rows(*page, *proof, 1, bytes);
             ASSERT_FALSE(rows.empty());
             const LinePointerItem item = rows.front().second;
             // Byte 22 of a heap tuple header holds the length of the header, so the row's data
             // starts that many bytes into the tuple.
             const std::uint8_t hoff = bytes[item.offset + 22];
             // PostgreSQL allows at most 1600 columns, so 1601 is the first impossible count. It
             // is 0x0641, stored low byte first as 0x41 and then 0x06.
             bytes[item.offset + hoff + kRelnattsOffset] = 1601 & 0xFF;
             bytes[item.offset + hoff + kRelnattsOffset + 1] = 1601 >> 8;
             // The new lease wraps the old one, which still serves the other pages of the file.
             page->lease =
                 std::make_shared<ChangedPageLease>(page->lease, page->materialized_offset, bytes);
         },
         nullptr,
         [&](const FragmentRun& r) {
             EXPECT_TRUE(r.ok) << r.error;
             // The tuple header is untouched, so the tuple still passes the visibility check. The
             // failed decode then moves it from visible to unproven, which leaves the sum of the
             // verdicts as it was.
             EXPECT_EQ(r.counters.visible, base.counters.visible - 1);
             EXPECT_EQ(r.counters.unproven, base.counters.unproven + 1);
             EXPECT_EQ(r.counters.decode_unproven, base.counters.decode_unproven + 1);
             const auto failed = [](const FragmentCatalogCounters& n) {
                 const auto it = n.reasons.find("fragment_catalog_exact_decode_failed");
                 // A reason that never occurred has no entry in the map and counts as 0.
                 return it == n.reasons.end() ? 0 : it->second;
             };
             EXPECT_EQ(failed(r.counters), failed(base.counters) + 1);
             std::int64_t sum = 0, base_sum = 0;
             for (const auto& [reason, count] : r.counters.reasons) sum += count;
             for (const auto& [reason, count] : base.counters.reasons) base_sum += count;
             // The tuple keeps the reason for its visibility and gains one for the failed decode,
             // so the total grows by one although no item was added.
             EXPECT_EQ(sum, base_sum + 1);
             EXPECT_EQ(r.classes.rows().size(), base.classes.rows().size() - 1);
         }},
        {"two visible pg_class tuples of one oid with different names",
         [&](auto& list) {
             FilenodePageRecord* page = fixture_pg_class_page(list, locator.pg_class_relfilenode);
             const auto rows = visible_class_rows(*page, *proof, 1, bytes);
             ASSERT_GE(rows.size(), 2u);
             const std::uint32_t oid = rows[0].first;
             const LinePointerItem item = rows[1].second;
             const std::uint8_t hoff = bytes[item.offset + 22];
             // The oid is the first field of the row. It is copied byte by byte because the target
             // is an address inside a byte buffer.
             std::memcpy(bytes.data() + item.offset + hoff, &oid, 4);
             page->lease =
                 std::make_shared<ChangedPageLease>(page->lease, page->materialized_offset, bytes);
         },
         nullptr,
         [&](const FragmentRun& r) {
             EXPECT_TRUE(r.ok) << r.error;
             // Both tuples still decode, so no verdict changes. They now share one key, so the
             // index has one row fewer, and that row stays in it marked as conflicted instead of
             // being dropped.
             EXPECT_EQ(r.counters.visible, base.counters.visible);
             EXPECT_EQ(r.classes.rows().size(), base.classes.rows().size() - 1);
             std::size_t conflicted = 0;
             for (const auto& [key, row] : r.classes.rows()) conflicted += row.conflicted ? 1 : 0;
             EXPECT_EQ(conflicted, 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one edit from leaking into the next. Copied records
        // share their leases, so a case replaces a lease and does not alter it.
        std::vector<FilenodePageRecord> list = *pages;
        if (c.edit) c.edit(list);
        c.check(run(list, c.before));
    }
}

// A relation is taken only when its pages are bound to its manifest under the proof's very
// generation: a relation without a manifest, or one whose manifest names another
// materialization generation, is refused with the binding's reason.
TEST(FragmentRelationBinding, RefusesARelationNotBoundUnderTheProofsGeneration) {
    const auto cluster = ingest_fragments("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    std::string error;
    const auto proof = load_fragment_generation_proof(store, &error);
    ASSERT_TRUE(proof) << error;
    std::vector<FilenodePageRecord> pages;
    ASSERT_TRUE(stream_verified_filenode_pages(store, [&](FilenodePageRecord& page) {
        pages.push_back(std::move(page));
        return true;
    }));
    // Loads a single relation as pg_class of database 5 into empty indexes, so only the file
    // number and the state of the store can change the outcome.
    const auto load = [&](std::uint32_t relfilenode) {
        ListedFragmentCatalogPages source(pages);
        CatalogClassIndex classes;
        CatalogAttributeRowList attributes;
        CatalogNamespaceIndex namespaces;
        FragmentCatalogCounters counters;
        clear_last_catalog_load_texts();
        const bool ok = load_fragment_catalog(store, source, 5, relfilenode, 1259, 16, *proof,
                                              classes, attributes, namespaces, counters, nullptr);
        return std::make_pair(ok, last_catalog_load_error_text());
    };
    // This success is the control: the same call is made again after the manifest has been edited
    // and must then fail.
    EXPECT_EQ(load(1259), std::make_pair(true, std::string()));
    // No manifest has this file number. It is above 2147483647, so the text checked below also
    // shows that it is printed as an unsigned value.
    const auto none = load(4000000000u);
    EXPECT_FALSE(none.first);
    const std::string prefix =
        "fragment catalog relation coverage failed db=5 catalog=1259 filenode=4000000000 reason=";
    EXPECT_EQ(none.second.substr(0, prefix.size()), prefix);
    // The reason has to be there, but its wording is left open.
    EXPECT_GT(none.second.size(), prefix.size());

    // The generation is set to collecting for the edit and then back to complete and active, so
    // the manifest's added "x" is the only lasting difference. An empty result means that the SQL
    // ran without an error.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "update relation_manifest_generation set state='collecting',active=0 "
                          "where active=1; update relation_file_manifest set "
                          "materialization_generation=materialization_generation||'x' where "
                          "database_oid=5 and relation_number=1259; update "
                          "relation_manifest_generation set state='complete',active=1 where "
                          "state='collecting';"),
              "");
    // Pages and proof were read before the edit and are unchanged, so the refusal shows that the
    // manifest is looked up in the store at load time.
    const auto moved = load(1259);
    EXPECT_FALSE(moved.first);
    const std::string moved_prefix =
        "fragment catalog relation coverage failed db=5 catalog=1259 filenode=1259 reason=";
    EXPECT_EQ(moved.second.substr(0, moved_prefix.size()), moved_prefix);
}

// A database whose relation map lost its pg_attribute entry is skipped with a warning; the
// run goes on with the others.
TEST(FragmentRelmapGap, DatabaseWithoutAMappedPgAttributeIsSkipped) {
    const auto cluster = ingest_fragments(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    const std::uint32_t db = fixture_database_oid(kCluster);
    // 1249 is the oid of pg_attribute. Only this database's entry is removed; its pg_class entry
    // stays, so the database is still partly mapped.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "update relation_manifest_generation set state='collecting',active=0 "
                          "where active=1; delete from catalog_relation_locator where "
                          "catalog_oid=1249 and database_oid=" +
                              std::to_string(db) +
                              "; update relation_manifest_generation set state='complete',"
                              "active=1 where state='collecting';"),
              "");
    FragmentRoad road;
    ASSERT_TRUE(run_fragment_road(*cluster->task.store, road))
        << road.stopped_at << ": " << last_catalog_load_error_text();
    // The whole text is compared, so a second warning would fail the test too.
    EXPECT_EQ(last_catalog_load_warning_text(),
              "fragment catalog relmap unavailable db=" + std::to_string(db));
    EXPECT_FALSE(road.locators.count(db));
    EXPECT_TRUE(road.locators.count(5));
    // The database is skipped as a whole: its pg_class could still be located, but none of its
    // rows may be taken without the columns to go with them.
    for (const auto& [key, row] : road.classes.rows()) EXPECT_NE(key.first, db);
}

}  // namespace
}  // namespace zediz::internal
