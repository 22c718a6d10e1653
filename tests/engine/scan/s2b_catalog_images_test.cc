// The rescue catalog after stages 1, 2a and 2b over the disk images of the scan_source
// cluster: the user tables of database "scan" found in the pool with the schema, name and
// columns the server's own pg_class, pg_attribute and pg_namespace hold (oracle), the removed
// table still bound, refusals before the store is touched, a damaged pack refused with the
// store's token, and a search that writes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/s2b_catalog_candidates.h"
#include "pgformat/heap_page.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2b_stage.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Fixture cluster whose data directory and oracle files serve as the reference for what is found
// in the images.
constexpr char kCluster[] = "scan_source";

// Runs the stages in the order they depend on: 2a and 2b take the generation that stage 1 returns,
// and callers need it for each later query on the store. A failed stage is recorded by EXPECT and
// does not stop the caller.
std::string scan(ScanTask& task, const fs::path& image) {
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(task.store(), {image.string()}, {}, {});
    EXPECT_TRUE(s1.ok) << s1.error;
    EXPECT_TRUE(run_scan_stage_s2a(task.store(), s1.generation, {}, {}).ok);
    const S2bRescueResult s2b = run_scan_stage_s2b(task.store(), s1.generation, {}, {});
    EXPECT_TRUE(s2b.ok) << s2b.error;
    return s1.generation;
}

// Finds the database by name, so that no oid is fixed in the tests. 0, PostgreSQL's invalid oid,
// means that the oracle lists no database "scan".
std::uint32_t scan_database() {
    for (const TsvRow& r : read_tsv(pg16_cluster(kCluster) / "oracle" / "databases.tsv"))
        if (*r[1] == "scan") return static_cast<std::uint32_t>(std::stoul(*r[0]));
    return 0;
}

// One pg_class row as the server dumped it. relfilenode is kept beside oid because a rewrite gives
// a table a new file under the same oid, and relation sets are looked up by file.
struct OracleTable {
    std::uint32_t oid = 0, relnamespace = 0, relfilenode = 0, reltablespace = 0, toast = 0;
    std::string name;
    char relkind = 0;
    std::int32_t natts = 0;
};

// The server's catalog of one database. `attributes` is keyed by table oid and attnum and holds
// whole rows as text, so columns are compared with what the server printed.
struct Oracle {
    std::map<std::uint32_t, OracleTable> classes;  // by oid
    std::map<std::uint32_t, std::string> namespaces;
    std::map<std::pair<std::uint32_t, std::int32_t>, std::vector<std::string>> attributes;
};

// Loads three catalog dumps. Field n of a row is the PostgreSQL 16 catalog column with attnum n,
// after one leading field: in pg_class, 8 is relfilenode, 17 relkind and 18 relnatts. The same
// rule gives the indexes used on attribute rows later, such as 7 for atttypmod.
Oracle oracle(std::uint32_t db) {
    const fs::path dir = pg16_cluster(kCluster) / "oracle" / std::to_string(db);
    Oracle o;
    for (const TsvRow& r : read_tsv(dir / "catalog_class.tsv")) {
        OracleTable t;
        t.oid = static_cast<std::uint32_t>(std::stoul(*r[1]));
        t.name = *r[2];
        t.relnamespace = static_cast<std::uint32_t>(std::stoul(*r[3]));
        t.relfilenode = static_cast<std::uint32_t>(std::stoul(*r[8]));
        t.reltablespace = static_cast<std::uint32_t>(std::stoul(*r[9]));
        t.toast = static_cast<std::uint32_t>(std::stoul(*r[13]));
        t.relkind = (*r[17])[0];
        t.natts = std::stoi(*r[18]);
        o.classes[t.oid] = t;
    }
    for (const TsvRow& r : read_tsv(dir / "catalog_namespace.tsv")) {
        o.namespaces[static_cast<std::uint32_t>(std::stoul(*r[1]))] = *r[2];
    }
    for (const TsvRow& r : read_tsv(dir / "catalog_attribute.tsv")) {
        std::vector<std::string> fields;
        // NULL becomes an empty string, so the later fields keep their positions.
        for (const auto& f : r) fields.push_back(f.value_or(""));
        o.attributes[{static_cast<std::uint32_t>(std::stoul(*r[1])), std::stoi(*r[5])}] = fields;
    }
    return o;
}

// The main-fork relation sets of the scan database by relfilenode.
std::map<std::uint32_t, std::int64_t> main_sets(ScanTask& task, const std::string& g,
                                                std::uint32_t db) {
    std::map<std::uint32_t, std::int64_t> out;
    std::vector<S2bRelationSetRow> rows;
    std::string error;
    // Pages through the sets by id: the last id of a batch is the lower bound of the next. An
    // empty batch returns first, so rows.back() is reached only after a batch with rows.
    for (std::int64_t after = 0;; after = rows.back().id) {
        rows.clear();
        EXPECT_TRUE(task.store().page_s2b_relation_sets(g, after, 4096, rows, &error)) << error;
        if (rows.empty()) return out;
        // The database is tested as well, because a relfilenode is unique only within a database
        // and tablespace.
        for (const auto& r : rows)
            if (r.fork == 0 && r.db == db) out[r.rel] = r.id;
    }
}

// Lists each entry's path with its size, or "d" if it is not a regular file, so an entry added,
// removed or resized changes the result.
std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        out.push_back(e.path().string() + " " +
                      (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("d")));
    }
    // Iteration order is unspecified; sorting makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Checks the bindings first for the members they share, then walks the server's pg_class rows. The
// second pass shows a missed table as well as an index or system table bound by mistake.
TEST(S2bCatalogImages, CleanImageBindsEveryUserTableWithPagesInThePool) {
    ScanTask task;
    const std::string g = scan(task, fixture_root() / "scan" / "clean.img");
    const std::uint32_t db = scan_database();
    const Oracle o = oracle(db);
    const auto sets = main_sets(task, g, db);

    // Taken after the scan and after main_sets(), so that a difference can come only from the
    // search itself.
    const std::int64_t version_before = task.count("PRAGMA data_version");
    const auto listing_before = folder_listing(task.folder());
    S2bCatalogCandidates out;
    std::string error;
    ASSERT_TRUE(collect_s2b_catalog_candidates(task.store(), g, 16, out, &error)) << error;
    EXPECT_EQ(task.count("PRAGMA data_version"), version_before);
    EXPECT_EQ(folder_listing(task.folder()), listing_before);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.incomplete_descriptors, 0u);
    EXPECT_EQ(out.conflicting_class_rows, 0u);
    EXPECT_EQ(out.conflicting_attribute_rows, 0u);
    EXPECT_EQ(out.conflicting_namespace_rows, 0u);

    // Only main forks are read; every other fork's relation set is left alone.
    std::uint64_t main_forks = 0, all_sets = 0;
    {
        std::vector<S2bRelationSetRow> rows;
        for (std::int64_t after = 0;; after = rows.back().id) {
            ASSERT_TRUE(task.store().page_s2b_relation_sets(g, after, 4096, rows, &error));
            if (rows.empty()) break;
            for (const auto& r : rows) main_forks += r.fork == 0 ? 1 : 0;
            all_sets += rows.size();
        }
    }
    EXPECT_EQ(out.relation_sets_examined, main_forks);
    // Makes the check above count: the image must hold other forks that the search could have
    // examined.
    EXPECT_LT(main_forks, all_sets);

    // The pointers lead into out.bindings, so `out` must not be filled again while `bound` is in
    // use.
    std::map<std::uint32_t, const TableDescriptor*> bound;  // by rel oid
    for (const auto& [id, d] : out.bindings) {
        // The members every rescue candidate carries, whatever its table.
        const std::pair<std::string, std::string> constants[] = {
            {d.table_id, ""},
            {d.descriptor_degradation_reason, "transaction_visibility_unproven"},
            {d.source_generation, g},
            {d.materialization_generation, g},
            {d.proof_kind, "scan_s2b_pg16_catalog"},
            {d.byte_order, "little"},
            {d.schema_proof_kind, "scan_s2b_pg16_catalog"},
            {d.visibility_kind, "unproven"},
            {d.recovery_state, "rescue_candidate"},
            {d.recovery_reason, "catalog_tuple_transaction_unproven"},
            {d.descriptor_source, "scan_s2b_pg16_catalog"},
            {d.relation_mapping_source, "scan_s2b_branch_catalog"},
            {d.sql_identity_source, "scan_s2b_catalog"},
            {d.source_identity.substr(0, 11), "wal-system-"},
            {std::to_string(d.descriptor_verified) + std::to_string(d.descriptor_complete) +
                 std::to_string(d.direct_proof) + std::to_string(d.fragment_proof) +
                 std::to_string(d.encoding_proven) + std::to_string(d.byte_order_proven) +
                 std::to_string(d.schema_metadata_proven) + std::to_string(d.has_catalog_schema),
             "01000001"},
            {std::to_string(d.target_lsn) + "/" + std::to_string(d.encoding) + "/" +
                 std::to_string(d.row_estimate),
             "0/-1/0"},
        };
        // Both sides are text, so one loop covers strings, flags and numbers. The flags read in
        // the order listed: in "01000001" descriptor_complete and has_catalog_schema are set and
        // the other six are not. "0/-1/0" means target LSN 0, encoding -1 and row estimate 0.
        for (const auto& [got, want] : constants) EXPECT_EQ(got, want) << d.relation_name;
        // Each expected page must have a page bound to it, and a table without pages must not be
        // bound.
        EXPECT_EQ(d.expected_pages, d.bound_pages);
        EXPECT_EQ(d.page_count, d.expected_pages);
        EXPECT_GT(d.expected_pages, 0);
        EXPECT_EQ(d.expected_natts, static_cast<std::int32_t>(d.columns.size()));
        EXPECT_EQ(d.database_oid, db);
        bound[d.rel_oid] = &d;
        // A binding's key is the id of the table's main-fork relation set. at() throws, and so
        // fails the test, if the file has no such set.
        EXPECT_EQ(sets.at(d.relfilenode), id) << d.relation_name;
    }
    std::uint64_t without_pages = 0;
    std::size_t checked_columns = 0;
    for (const auto& [oid, t] : o.classes) {
        // PostgreSQL gives oids from 16384 on to objects made after initdb, and 'r' is an ordinary
        // table. Indexes, TOAST tables, partitioned parents and the system catalogs must therefore
        // stay unbound.
        const bool user_table = oid >= 16384 && t.relkind == 'r';
        if (!user_table) {
            EXPECT_EQ(bound.count(oid), 0u) << t.name;
            continue;
        }
        // No main-fork page of the table's file was found. Such a table is expected in the count
        // of unmapped relations, not among the bindings.
        if (sets.count(t.relfilenode) == 0) {
            ++without_pages;
            EXPECT_EQ(bound.count(oid), 0u) << t.name;
            continue;
        }
        // Asserted, not just expected, because at() on the next line would throw for a missing
        // table.
        ASSERT_EQ(bound.count(oid), 1u) << t.name;
        const TableDescriptor& d = *bound.at(oid);
        EXPECT_EQ(d.relation_name, t.name);
        EXPECT_EQ(d.schema_name, o.namespaces.at(t.relnamespace));
        EXPECT_EQ(d.relfilenode, t.relfilenode);
        EXPECT_EQ(d.reltablespace, t.reltablespace);
        EXPECT_EQ(d.reltoastrelid, t.toast);
        EXPECT_EQ(d.source_generation, g);
        // relnatts counts dropped columns too, so they must be present as descriptors.
        ASSERT_EQ(d.columns.size(), static_cast<std::size_t>(t.natts)) << t.name;
        for (const ColumnDescriptor& c : d.columns) {
            // Looked up by attnum instead of list position; a column the server does not know
            // makes at() throw.
            const std::vector<std::string>& a = o.attributes.at({oid, c.attnum});
            EXPECT_EQ(c.name, a[2]);
            EXPECT_EQ(std::to_string(c.type_oid), a[3]);
            EXPECT_EQ(std::to_string(c.attlen), a[4]);
            EXPECT_EQ(std::to_string(c.atttypmod), a[7]);
            EXPECT_EQ(std::to_string(c.attndims), a[8]);
            EXPECT_EQ(c.attnotnull ? "true" : "false", a[13]);
            EXPECT_EQ(c.attisdropped ? "true" : "false", a[18]);
            ++checked_columns;
        }
    }
    // Both sides count tables known from the catalog but without pages, so a table skipped
    // silently would make them differ.
    EXPECT_EQ(out.unmapped_user_relations, without_pages);
    EXPECT_GE(without_pages, 1u);  // the unlogged table's pages carry LSN 0
    EXPECT_GE(out.bindings.size(), 4u);
    // Keeps the column loop from passing after comparing next to nothing.
    EXPECT_GT(checked_columns, 8u);
    // The TRUNCATEd table is bound to its new file.
    for (const auto& [oid, t] : o.classes) {
        // A table starts out with a relfilenode equal to its oid as a rule; TRUNCATE gives it a
        // new one. The check that they differ shows that the fixture really covers this case.
        if (t.name == "refilled") {
            EXPECT_NE(t.relfilenode, oid);
            ASSERT_EQ(bound.count(oid), 1u);
        }
    }
    // Names that read like system objects, another schema, a dropped column and the table
    // whose first pg_class version its own transaction replaced are all bound; the table
    // without rows has no pages and is counted, never bound.
    std::map<std::string, std::uint32_t> by_name;
    // Oids come in ascending order, so if two schemas share a name the higher oid is kept.
    for (const auto& [oid, t] : o.classes) by_name[t.name] = oid;
    for (const char* name : {"api_keys", "USERS", "_staging", "order_idx", "pg_stat_backup",
                             "entries", "with_dropped", "after_rewrite", "parted_low"}) {
        ASSERT_EQ(by_name.count(name), 1u) << name;
        EXPECT_EQ(bound.count(by_name.at(name)), 1u) << name;
    }
    EXPECT_EQ(bound.at(by_name.at("entries"))->schema_name, "ledger");
    EXPECT_EQ(bound.count(by_name.at("nothing_yet")), 0u);
    // A partitioned parent has no storage of its own; its rows lie in partitions such as
    // parted_low, which is bound above.
    EXPECT_EQ(bound.count(by_name.at("parted")), 0u);
    EXPECT_EQ(bound.count(by_name.at("scratch")), 0u);
    // The dropped column keeps its place as the second of three, so the column after it is still
    // the third. Closing the gap would decode the rows with the wrong layout.
    const auto& dropped = bound.at(by_name.at("with_dropped"))->columns;
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[1].type, "dropped");
    EXPECT_EQ(dropped[2].type, "int8");
    ASSERT_EQ(out.database_names.count(db), 1u);
    EXPECT_EQ(out.database_names.at(db), "scan");
    std::map<std::uint32_t, std::string> named;
    for (const TsvRow& r : read_tsv(pg16_cluster(kCluster) / "oracle" / "databases.tsv"))
        named[static_cast<std::uint32_t>(std::stoul(*r[0]))] = *r[1];
    // Checks each name found, not just that of "scan", against the server's list; an oid the
    // server does not have makes at() throw.
    for (const auto& [oid, name] : out.database_names) EXPECT_EQ(named.at(oid), name);

    // The report: valid JSON whose counters are the result's.
    const TempDir dir;
    write_file(dir / "r.json", out.report_json);
    // json.tool exits with 0 only if the text parses, which the substring searches below could not
    // show.
    EXPECT_EQ(run_command("python3 -m json.tool " + shell_quote((dir / "r.json").string()) +
                          " >/dev/null 2>&1")
                  .exit_code,
              0);
    std::uint64_t entries = 0;
    // Counts the per-database objects by their opening key, so the report must hold one for each
    // database examined.
    for (std::size_t at = out.report_json.find("{\"system_identifier\":"); at != std::string::npos;
         at = out.report_json.find("{\"system_identifier\":", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(entries, out.databases_examined);
    const std::pair<const char*, std::uint64_t> counters[] = {
        {"relation_sets_examined", out.relation_sets_examined},
        {"databases_examined", out.databases_examined},
        {"databases_with_catalog", out.databases_with_catalog},
        {"unmapped_user_relations", out.unmapped_user_relations},
        {"bindings", out.bindings.size()},
        {"database_names", out.database_names.size()},
    };
    // The comma in the pattern ends the number: without it, a value of 4 would also match
    // "bindings":42.
    for (const auto& [name, value] : counters) {
        EXPECT_NE(
            out.report_json.find("\"" + std::string(name) + "\":" + std::to_string(value) + ","),
            std::string::npos)
            << name;
    }
}

TEST(S2bCatalogImages, RemovedTableIsStillBound) {
    const std::string removed = read_binary(fixture_root() / "scan" / "deleted.removed");
    // The first line is the path of the removed table's file; the part after the last slash is its
    // relfilenode. From base/5/16400 the next statement takes 16400.
    const std::string file = removed.substr(0, removed.find('\n'));  // base/<db>/<relfilenode>
    const std::uint32_t relfilenode =
        static_cast<std::uint32_t>(std::stoul(file.substr(file.rfind('/') + 1)));
    ScanTask task;
    const std::string g = scan(task, fixture_root() / "scan" / "deleted.img");
    S2bCatalogCandidates out;
    std::string error;
    ASSERT_TRUE(collect_s2b_catalog_candidates(task.store(), g, 16, out, &error)) << error;
    bool found = false;
    for (const auto& [id, d] : out.bindings) {
        // The table is recognised by its file number, as the fixture names the file and not the
        // table.
        if (d.relfilenode != relfilenode) continue;
        found = true;
        std::vector<S2bBlockVariantRow> variants;
        // The binding's key also serves as the relation set id for the store, which must still
        // list block variants for the table.
        ASSERT_TRUE(task.store().list_s2b_block_variants(id, variants, &error)) << error;
        EXPECT_FALSE(variants.empty());
        EXPECT_EQ(d.expected_pages, d.bound_pages);
    }
    EXPECT_TRUE(found) << file;
}

TEST(S2bCatalogImages, RefusalsAndStoreFailures) {
    ScanTask task;
    const std::string g = scan(task, fixture_root() / "scan" / "clean.img");
    S2bCatalogCandidates out;
    std::string error;
    struct Case {
        std::string generation;
        std::int32_t major;
        const char* token;
    };
    // Each case has one wrong argument, so the token shows which check refused: a major version
    // other than 16, or an empty generation.
    for (const Case& c : {Case{g, 15, "scan_s2b_catalog_pg16_required"},
                          Case{"", 16, "scan_s2b_catalog_generation_missing"}}) {
        EXPECT_FALSE(
            collect_s2b_catalog_candidates(task.store(), c.generation, c.major, out, &error));
        EXPECT_EQ(error, c.token);
    }
    // An unknown generation holds no relation sets: the search runs to the end.
    ASSERT_TRUE(collect_s2b_catalog_candidates(task.store(), "no_such", 16, out, &error)) << error;
    EXPECT_TRUE(out.bindings.empty());
    // `out` is used again for each call, so this also shows that the result describes the latest
    // search.
    EXPECT_EQ(out.relation_sets_examined, 0u);

    // One flipped byte in a pack: the store's own token ends the search.
    const std::string pack =
        task.cli("SELECT relative_path FROM scan_s2b_v2_pack WHERE scan_generation='" + g +
                 "' ORDER BY id LIMIT 1;");
    // The CLI prints the path with a line end, which has to go before it can name a file.
    const fs::path path = task.folder() / pack.substr(0, pack.find('\n'));
    // Opened for reading and writing together, because opening for output alone would empty the
    // pack.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekg(100);
    char byte = 0;
    f.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x40);
    // The read moved the position to 101. Seeking back puts the changed byte in its old place, and
    // a file stream needs a seek between a read and a write. The pack keeps its length, so only
    // its content can give the damage away.
    f.seekp(100);
    f.write(&byte, 1);
    // Closing writes the buffered byte out, so the search below sees the changed file.
    f.close();
    EXPECT_FALSE(collect_s2b_catalog_candidates(task.store(), g, 16, out, &error));
    EXPECT_EQ(error, "s2b_v2_pack_integrity_failed");
}

// conflict.img: clean.img with one real pg_class page of database "scan" appended past the
// file system's end, the tuple of `table` in it holding another relnatts (pd_lsn kept, so the
// copy is attributed to the same block as the original).
fs::path conflict_image(const TempDir& dir, const std::string& table) {
    // Works on a copy inside the caller's TempDir, so the shared fixture stays as it is; the image
    // is usable only while `dir` lives.
    const fs::path image = dir / "conflict.img";
    fs::copy_file(fixture_root() / "scan" / "clean.img", image);
    std::string pg_class_path;
    // 1259 is the fixed oid of pg_class. Its file is taken from the oracle, since a rewrite of the
    // catalog would change the file's name.
    for (const TsvRow& r : read_tsv(pg16_cluster(kCluster) / "oracle" /
                                    std::to_string(scan_database()) / "relations.tsv"))
        if (*r[0] == "1259") pg_class_path = *r[6];
    const std::string file = read_binary(pg16_data(kCluster) / pg_class_path);
    for (std::size_t at = 0; at + 8192 <= file.size(); at += 8192) {
        std::string page = file.substr(at, 8192);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.data());
        for (const LinePointerItem& item : list_normal_line_pointers(bytes, page.size())) {
            // Byte 22 of a heap tuple header is t_hoff, the distance from the tuple's start to its
            // column data.
            const std::size_t data =
                item.offset + static_cast<std::uint8_t>(page[item.offset + 22]);
            // relname follows the four-byte oid and is padded with zero bytes, so reading up to
            // the first zero gives the name.
            if (std::string(page.c_str() + data + 4) != table) continue;
            std::int16_t natts = 0;
            // relnatts lies 116 bytes into a pg_class row. memcpy is used because the offset in
            // the page need not suit an int16.
            std::memcpy(&natts, &page[data + 116], 2);
            ++natts;
            std::memcpy(&page[data + 116], &natts, 2);
            // Written at the end of the copied image, so the original page stays in place and the
            // scan meets both versions.
            std::ofstream(image, std::ios::binary | std::ios::app).write(page.data(), 8192);
            return image;
        }
    }
    // Records the failure and still returns a path, leaving the copy unchanged; the caller's
    // conflict checks then fail too.
    ADD_FAILURE() << table << " not found in " << pg_class_path;
    return image;
}

// The clean image gives the baseline, so the changed copy is judged by the difference it makes.
TEST(S2bCatalogImages, ChangedCatalogCopyConflictsAndDuplicatesDoNot) {
    ScanTask clean_task;
    S2bCatalogCandidates clean;
    std::string error;
    ASSERT_TRUE(collect_s2b_catalog_candidates(
        clean_task.store(), scan(clean_task, fixture_root() / "scan" / "clean.img"), 16, clean,
        &error))
        << error;

    const TempDir dir;
    ScanTask task;
    const std::string g = scan(task, conflict_image(dir, "api_keys"));
    S2bCatalogCandidates out;
    ASSERT_TRUE(collect_s2b_catalog_candidates(task.store(), g, 16, out, &error)) << error;
    // One relnatts was changed, so exactly one more class row conflicts. With two versions that
    // disagree, neither is chosen: the table drops out of the bindings, which is the one binding
    // fewer below.
    EXPECT_EQ(out.conflicting_class_rows, clean.conflicting_class_rows + 1);
    EXPECT_EQ(out.conflicting_attribute_rows, 0u);
    EXPECT_EQ(out.bindings.size() + 1, clean.bindings.size());
    for (const auto& [id, d] : out.bindings) EXPECT_NE(d.relation_name, "api_keys");

    ScanTask noise_task;
    const std::string ng = scan(noise_task, fixture_root() / "scan" / "noise.img");
    // `out` still holds the conflict of the run before, so the zero expected below also needs the
    // search to start from a clear result.
    ASSERT_TRUE(collect_s2b_catalog_candidates(noise_task.store(), ng, 16, out, &error)) << error;
    // Without relation sets the absence of conflicts would mean nothing.
    EXPECT_GT(out.relation_sets_examined, 0u);
    EXPECT_EQ(out.conflicting_class_rows + out.conflicting_attribute_rows +
                  out.conflicting_namespace_rows,
              0u);
}

}  // namespace
}  // namespace zediz::internal
