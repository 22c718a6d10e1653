/*
 * Builds a work store from one database folder of a fixture cluster, ingested as base fragments
 * without the rest of the data folder, and publishes catalog rows for its user tables from the
 * oracle TSV files. The folder is copied, edited and ingested first, because publishing loads the
 * fragment generation that the relation records carry. Columns with a missing value stay
 * unverified here, and that carries over to the table's class row.
 */
#include "support/fragment_rows_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "manifest/base_fragment_ingest.h"
#include "manifest/fragment_catalog_generation.h"
#include "support/pg16_fixtures.h"
#include "workstore/cat_attribute_row.h"
#include "workstore/relation_internal_row.h"
#include "workstore/work_store.h"

namespace zediz::testing {

namespace {

using Fields = std::vector<std::string>;

// The fields after the ctid of every row of a catalog_*.tsv oracle, in ctid order.
std::vector<Fields> catalog_rows(const std::filesystem::path& file) {
    std::map<std::string, Fields> by_ctid;
    for (const TsvRow& row : read_tsv(file)) {
        Fields fields;
        // Starting at 1 drops the ctid and moves the indexes down by one, so TSV column 1 becomes
        // field 0. NULL and empty text both end up as an empty string.
        for (std::size_t i = 1; i < row.size(); ++i) fields.push_back(row[i].value_or(""));
        by_ctid[*row.at(0)] = std::move(fields);
    }
    std::vector<Fields> out;
    for (auto& [ctid, fields] : by_ctid) out.push_back(std::move(fields));
    return out;
}

std::filesystem::path database_oracle(const std::string& cluster, std::uint32_t database_oid) {
    return pg16_cluster(cluster) / "oracle" / std::to_string(database_oid);
}

// The relation file number a file name of a relation folder stands for ("16384", "16384.1",
// "16384_fsm"); 0 for other names.
std::uint32_t file_number(const std::string& name) {
    std::size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    // Ten digits are enough for a 32-bit number (the largest is 4294967295), so a longer run of
    // digits is not taken as a file number. A name such as PG_VERSION has no leading digit and
    // gives 0.
    if (n == 0 || n > 10) return 0;
    return static_cast<std::uint32_t>(std::stoull(name.substr(0, n)));
}

}  // namespace

std::unique_ptr<FragmentDatabase> ingest_database_fragments(
    const std::string& cluster, std::uint32_t database_oid, const std::set<std::uint32_t>& left_out,
    const std::function<void(const std::filesystem::path&)>& edit) {
    auto out = std::make_unique<FragmentDatabase>();
    out->database_oid = database_oid;
    out->base = out->tmp.path() / "base";
    const std::filesystem::path source = pg16_data(cluster) / "base" / std::to_string(database_oid);
    const std::filesystem::path target = out->base / std::to_string(database_oid);
    std::filesystem::create_directories(target);
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        // file_number maps 16384, 16384.1 and 16384_fsm to 16384, so one entry in left_out drops a
        // relation with its segments and forks. Names without a number map to 0 and are copied
        // unless left_out holds 0.
        if (left_out.count(file_number(name)) != 0) continue;
        std::filesystem::copy_file(entry.path(), target / name);
    }
    // The edit gets the database's own folder, while the ingest below takes its parent, base.
    if (edit) edit(target);
    out->task = open_task_store(out->tmp.path());
    out->ingest_result = zediz::internal::load_base_fragments_into_db(*out->task.store,
                                                                      {out->base.string()}, {}, {});
    return out;
}

void publish_fragment_catalog(internal::WorkStore& store, const std::string& cluster,
                              std::uint32_t db) {
    using namespace zediz::internal;
    FragmentCatalogGeneration fragments;
    // The generation has to be loaded before the rows are built, since its source identity and
    // generation go into the relation records. On failure the ASSERT returns with nothing written.
    ASSERT_TRUE(store.load_fragment_catalog_generation(fragments, nullptr));
    for (const TsvRow& d : read_tsv(pg16_cluster(cluster) / "oracle" / "catalog_database.tsv")) {
        if (static_cast<std::uint32_t>(std::stoul(*d[1])) != db) continue;
        EXPECT_TRUE(
            store.upsert_cat_database(db, *d[2], true, "pg_database", std::stoi(*d[4]), true));
    }
    const std::filesystem::path dir = database_oracle(cluster, db);
    for (const Fields& n : catalog_rows(dir / "catalog_namespace.tsv")) {
        EXPECT_TRUE(store.upsert_cat_namespace(db, static_cast<std::uint32_t>(std::stoul(n[0])),
                                               n[1], false));
    }
    std::map<std::uint32_t, std::vector<Fields>> columns;
    for (const Fields& a : catalog_rows(dir / "catalog_attribute.tsv")) {
        if (std::stoi(a[4]) > 0) columns[static_cast<std::uint32_t>(std::stoul(a[0]))].push_back(a);
    }
    std::vector<RelationInternalRow> internals;
    // Field positions follow catalog_class.tsv after its ctid: 0 oid, 1 name, 2 namespace, 7
    // relfilenode, 12 TOAST oid, 16 relkind, 17 relnatts.
    for (const Fields& c : catalog_rows(dir / "catalog_class.tsv")) {
        const std::uint32_t oid = static_cast<std::uint32_t>(std::stoul(c[0]));
        const std::string kind = c[16];
        if (oid < 16384 || (kind != "r" && kind != "t")) continue;
        const std::uint32_t nsp = static_cast<std::uint32_t>(std::stoul(c[2]));
        RelationInternalRow r;
        r.proof_kind = "verified_fragment";
        r.source_identity = fragments.source_identity;
        r.source_generation = fragments.generation;
        r.materialization_generation = fragments.generation;
        r.database_oid = db;
        r.oid = oid;
        r.relnamespace = nsp;
        // 1663 is pg_default, the tablespace whose databases PostgreSQL keeps under base/.
        r.effective_tablespace_oid = 1663;
        r.relfilenode = static_cast<std::uint32_t>(std::stoul(c[7]));
        r.reltoastrelid = static_cast<std::uint32_t>(std::stoul(c[12]));
        r.relkind = kind[0];
        r.proof_verified = false;
        internals.push_back(r);
        // TOAST tables get a relation record but no attribute or class rows.
        if (kind != "r") continue;
        auto& cols = columns[oid];
        std::sort(cols.begin(), cols.end(), [](const Fields& x, const Fields& y) {
            return std::stoi(x[4]) < std::stoi(y[4]);
        });
        bool all_verified = true;
        for (const Fields& a : cols) {
            const CatAttributeRow row = oracle_cat_attribute_row(db, a);
            // One unverified column is enough: for columns verified, unverified, verified the flag
            // goes true, false, false, and the class row gets the reason missing_value_unproven.
            all_verified = all_verified && row.metadata_verified;
            EXPECT_TRUE(store.upsert_cat_attribute(row));
        }
        EXPECT_TRUE(store.upsert_cat_class(db, oid, nsp, c[1], r.relfilenode, std::stoi(c[17]),
                                           true, all_verified,
                                           all_verified ? "" : "missing_value_unproven"));
    }
    EXPECT_TRUE(store.replace_relation_internals(internals));
}

// Expects at least 22 fields, as index 21 is read unchecked. The numeric fields must not be empty,
// since std::stoi and std::stoul throw on empty text.
internal::CatAttributeRow oracle_cat_attribute_row(std::uint32_t database_oid,
                                                   const std::vector<std::string>& a) {
    internal::CatAttributeRow row;
    row.db_oid = database_oid;
    row.attrelid = static_cast<std::uint32_t>(std::stoul(a[0]));
    row.attname = a[1];
    row.atttypid = static_cast<std::uint32_t>(std::stoul(a[2]));
    row.attlen = std::stoi(a[3]);
    row.attnum = std::stoi(a[4]);
    row.atttypmod = std::stoi(a[6]);
    row.attndims = std::stoi(a[7]);
    row.attbyval = a[8] == "true";
    // An empty one-character field becomes a zero character, the value PostgreSQL itself keeps for
    // an unset attcompression, attidentity or attgenerated.
    row.attalign = a[9].empty() ? '\0' : a[9][0];
    row.attstorage = a[10].empty() ? '\0' : a[10][0];
    row.attcompression = a[11].empty() ? '\0' : a[11][0];
    row.attnotnull = a[12] == "true";
    row.atthasmissing = a[14] == "true";
    row.attidentity = a[15].empty() ? '\0' : a[15][0];
    row.attgenerated = a[16].empty() ? '\0' : a[16][0];
    row.attisdropped = a[17] == "true";
    row.attstattarget = std::stoi(a[20]);
    row.attcollation = static_cast<std::uint32_t>(std::stoul(a[21]));
    row.metadata_verified = !row.atthasmissing;
    return row;
}

OracleRelationFiles oracle_relation_files(const std::string& cluster, std::uint32_t db,
                                          const std::string& relname) {
    std::map<std::uint32_t, std::uint32_t> file_of;
    std::uint32_t toast_oid = 0;
    OracleRelationFiles out;
    for (const Fields& c : catalog_rows(database_oracle(cluster, db) / "catalog_class.tsv")) {
        const std::uint32_t oid = static_cast<std::uint32_t>(std::stoul(c[0]));
        // Filled for all relation kinds, because the TOAST table's row can come before or after
        // its table's row; the TOAST lookup waits until the loop is done.
        file_of[oid] = static_cast<std::uint32_t>(std::stoul(c[7]));
        // The schema is not compared, so among ordinary tables with the same name in several
        // schemas the last row read wins.
        if (c[1] == relname && c[16] == "r") {
            out.relfilenode = file_of[oid];
            toast_oid = static_cast<std::uint32_t>(std::stoul(c[12]));
        }
    }
    if (toast_oid != 0) out.toast_relfilenode = file_of[toast_oid];
    return out;
}

}  // namespace zediz::testing
