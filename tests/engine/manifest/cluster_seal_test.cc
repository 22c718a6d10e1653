// The cluster proof of a data-directory generation: control-file numbers, auxiliary files,
// relation maps and their locators, recorded over proven copies of a real cluster's files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "manifest/filenode_page_record.h"
#include "manifest/immutable_copy.h"
#include "pgformat/relation_file_name.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using internal::RelationFileManifestEntry;

// Records copied cluster files and hand-written manifest rows as one generation, then checks
// whether sealing accepts or refuses it. The numbers go into the generation row, and two of them
// into the page rows as well, so a test has to bend them before recording; defects in the rows are
// made with SQL after recording and before the seal. The two keys that recording returns drive the
// later seal calls and state queries. Apart from the table of cases, two plain tests read sealed
// copies back through leases and try a second source while another one is active.
struct ClusterNumbers {
    std::uint64_t system_identifier = 7301234567890123456ULL;
    std::uint32_t timeline = 1;
    std::uint32_t catalog_version_no = 202307071;
    // In PostgreSQL's control file 1 stands for a clean shutdown and 6 for a running server; the
    // in_production case sets 6 and must be refused.
    std::uint32_t database_state = 1;
    std::uint64_t checkpoint_redo = 0x1500000;
    std::uint32_t xlog_block_size = 8192;
    std::uint32_t xlog_segment_size = 16777216;
    std::string proof_scope = "cluster_complete";
};

// Both strings are needed to pick out one generation's rows, because one source can own several
// generations, as the last test shows.
struct ClusterGeneration {
    std::string generation;
    std::string source_identity;
};

// A direct generation of the fresh cluster: the relation files of pg_database (global) and of
// pg_class and pg_attribute (database 5) with all their forks and page rows, the control file,
// PG_VERSION and both relation maps as auxiliary rows, and map rows whose locators name those
// three catalogs.
ClusterGeneration record_cluster_generation(internal::WorkStore& store, const ClusterNumbers& n,
                                            int index, const std::string& source = "") {
    const fs::path data = pg16_cluster_data("fresh");
    ClusterGeneration c;
    // The index makes the name unique within a store: index 1 gives "ZeDIZ.direct.1001.1". The
    // name is also the folder that takes the copies, so two recordings in one store need different
    // indexes.
    c.generation = "ZeDIZ.direct." + std::to_string(1000 + index) + "." + std::to_string(index);
    // Without a given source the index is part of the identity too, so two recordings count as two
    // sources. Passing an earlier identity instead makes a second generation of that same source.
    c.source_identity =
        source.empty() ? "direct:" + data.string() + "#1:0:" + std::to_string(index) : source;
    // Failures here use EXPECT, not ASSERT, because ASSERT returns without a value and this
    // function must return one. 8192 bytes times 131072 blocks is 1 GiB, PostgreSQL's default
    // segment file size.
    EXPECT_TRUE(store.insert_manifest_generation(
        c.generation, c.source_identity, "", "", "", 8192, 131072, n.system_identifier, n.timeline,
        n.catalog_version_no, n.database_state, n.checkpoint_redo, n.xlog_block_size,
        n.xlog_segment_size, n.proof_scope));
    const fs::path folder = fs::path(store.task_folder()) / c.generation;
    // Fills three outputs for one file: the identity of the source, the digest and the identity of
    // the copy. The source identity must be taken first because the copy call receives it. The
    // relative path stays the same below the generation folder, which keeps the recorded path
    // usable for finding the copy.
    auto copy_of = [&](const std::string& relative, std::string& digest,
                       internal::NativeFileIdentity& source_id,
                       internal::NativeFileIdentity& copy_id) {
        EXPECT_TRUE(internal::native_identity_of_path(data / relative, source_id)) << relative;
        EXPECT_TRUE(internal::make_immutable_copy(data / relative, folder / relative, source_id,
                                                  digest, copy_id))
            << relative;
    };
    for (const char* relative_text :
         {"global/1262", "global/1262_fsm", "global/1262_vm", "base/5/1259", "base/5/1259_fsm",
          "base/5/1259_vm", "base/5/1249", "base/5/1249_fsm", "base/5/1249_vm"}) {
        const std::string relative = relative_text;
        std::string digest;
        internal::NativeFileIdentity source_id, copy_id;
        copy_of(relative, digest, source_id, copy_id);
        // The parser gets the last path component alone, so "base/5/1259_vm" is read as "1259_vm"
        // and yields number 1259 with the visibility map fork.
        internal::RelationFileName name;
        EXPECT_TRUE(
            internal::parse_relation_file_name(fs::path(relative).filename().string(), name));
        RelationFileManifestEntry e;
        e.proof_kind = "direct_file";
        e.source_generation = e.materialization_generation = c.generation;
        e.source_identity = c.source_identity;
        // The entry carries the identity of the copy, not of the cluster's own file; the auxiliary
        // rows further down record both.
        e.inode_identity = copy_id.identity_text;
        const bool global = relative.rfind("global/", 0) == 0;
        // 1664 and 1663 are PostgreSQL's fixed oids of pg_global and pg_default. Shared relations
        // belong to no database, hence database 0 for them.
        e.tablespace_oid = global ? 1664 : 1663;
        e.database_oid = global ? 0 : 5;
        e.relation_number = name.relfilenode;
        e.fork = static_cast<std::int32_t>(name.fork);
        e.relative_path = relative;
        e.file_size = static_cast<std::int64_t>(copy_id.size);
        // Whole pages only: a copy of 16384 bytes gives 2, and a file shorter than one page gives
        // 0 and so no page rows below.
        e.expected_pages = e.file_size / 8192;
        // These flags are asserted by hand, not measured here; the fixture stands in for what an
        // ingest would have established.
        e.checksum_ok = e.mapping_complete = e.source_snapshot_stable = e.full_read_complete = true;
        e.content_sha256 = digest;
        e.materialization_status = "materialized_complete";
        EXPECT_TRUE(store.insert_relation_manifest_entry(e)) << relative;
        for (std::int64_t b = 0; b < e.expected_pages; ++b) {
            internal::FilenodePageRecord r = page_row_for(store, e, b);
            // Both numbers are overwritten to repeat those of the generation row, including any
            // that a case has changed. The default identifier is below 2^63, so the cast to a
            // signed value keeps it.
            r.system_identifier = static_cast<std::int64_t>(n.system_identifier);
            r.timeline = n.timeline;
            EXPECT_TRUE(store.insert_filenode_pages(r)) << relative << " " << b;
        }
    }
    for (const char* relative_text :
         {"global/pg_control", "PG_VERSION", "global/pg_filenode.map", "base/5/pg_filenode.map"}) {
        const std::string relative = relative_text;
        std::string digest;
        internal::NativeFileIdentity source_id, copy_id;
        copy_of(relative, digest, source_id, copy_id);
        EXPECT_TRUE(exec(
            store,
            "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,relative_path,"
            "source_inode_identity,materialized_inode_identity,file_size,content_sha256,"
            "source_snapshot_stable,full_read_complete,materialization_status) VALUES('" +
                c.source_identity + "','" + c.generation + "','" + relative + "','" +
                source_id.identity_text + "','" + copy_id.identity_text + "'," +
                std::to_string(copy_id.size) + ",'" + digest + "',1,1,'materialized_complete')"));
    }
    const std::string keys = "'" + c.source_identity + "','" + c.generation + "'";
    // The entry counts, 1 for the global map and 2 for database 5, must equal the number of
    // locator rows inserted next for each map. The map_entries_disagree case sets 3 against two
    // locators and is refused.
    EXPECT_TRUE(
        exec(store,
             "INSERT INTO "
             "direct_relmap_file(source_identity,source_generation,tablespace_oid,database_oid,"
             "relative_path,entry_count,stored_crc,parsed_complete) VALUES(" +
                 keys +
                 ",1664,0,'global/pg_filenode.map',1,0,1),"
                 "(" +
                 keys + ",1663,5,'base/5/pg_filenode.map',2,0,1)"));
    // Ordinals start again at 0 in each map. Catalog oid and filenode are equal here, as they are
    // in a cluster where these catalogs were never rewritten, and they match the relation files
    // recorded above.
    EXPECT_TRUE(exec(
        store,
        "INSERT INTO catalog_relation_locator(source_identity,source_generation,tablespace_oid,"
        "database_oid,ordinal,catalog_oid,physical_filenode) VALUES(" +
            keys + ",1664,0,0,1262,1262),(" + keys + ",1663,5,0,1259,1259),(" + keys +
            ",1663,5,1,1249,1249)"));
    return c;
}

TEST(ClusterGeneration, ProvenCopiesOfARealClusterSeal) {
    TaskFolderStore task;
    const ClusterGeneration c = record_cluster_generation(task.store(), {}, 0);
    // A row whose path names another segment than its own: the cluster proof does not compare
    // paths, so it is leased (a fragment generation refuses it).
    ASSERT_TRUE(exec(task.store(),
                     "UPDATE relation_file_manifest SET relative_path='base/5/1249.1' "
                     "WHERE relative_path='base/5/1249'"));
    // The file is renamed along with its row so that the path in the manifest still leads to the
    // copy. A rename leaves the bytes alone, so the recorded digest and size still hold.
    const fs::path folder = task.folder() / c.generation / "base/5";
    fs::rename(folder / "1249", folder / "1249.1");
    ASSERT_TRUE(task.store().seal_manifest_generation(c.generation, c.source_identity));
    EXPECT_EQ(generation_state(task.store(), c.source_identity, c.generation), "complete/1/1");
    // Its auxiliary files are leased under the cluster proof.
    std::string error;
    auto control = task.store().open_auxiliary_file_lease("global/pg_control", &error, {}, {});
    ASSERT_TRUE(control) << error;
    EXPECT_EQ(control->size(), 8192);
    // The row is looked up by its new path, because the lease is opened by row id and not by file
    // name.
    const std::int64_t id = query_int(
        task.store(), "SELECT id FROM relation_file_manifest WHERE relative_path='base/5/1249.1'");
    auto renamed = task.store().open_relation_file_lease(id, &error, {}, {});
    ASSERT_TRUE(renamed) << error;
    std::vector<std::uint8_t> page;
    // Reads 8192 bytes from offset 0 through the lease and compares them with the first page of
    // the cluster's original 1249, which shows that the renamed copy still serves the right
    // content.
    ASSERT_TRUE(renamed->read_at(0, 8192, page, &error)) << error;
    EXPECT_EQ(std::string(page.begin(), page.end()),
              read_file(pg16_cluster_data("fresh") / "base/5/1249").substr(0, 8192));
}

// One row of the table: a change to the numbers, a change to the recorded rows, and the expected
// verdict. Rows with refused set to false must seal, so the table also holds the limits of what is
// accepted.
struct ClusterRefusal {
    const char* name;
    // A plain function pointer, so just lambdas without captures fit. It is called
    // unconditionally, which is why cases that leave the numbers alone pass an empty lambda
    // instead of null.
    void (*numbers)(ClusterNumbers&);
    // Must not be null, since a std::string is built from it; an empty string means that no
    // statement is run.
    const char*
        defect_sql;  // run before the seal; $K is "source_identity=... AND source_generation=..."
    bool refused;
};

// The segment size cases follow PostgreSQL's rule of a power of two from 1 MiB to 1 GiB: 16 MiB
// and 1 GiB seal, 24 MiB is no power of two, 512 KiB is too small and 2 GiB too large. The two
// cluster_extract cases form a pair: that scope seals with the PG_VERSION row removed and is
// refused with it present.
const ClusterRefusal kClusterCases[] = {
    {"wal_segment_16mib", [](ClusterNumbers&) {}, "", false},
    {"wal_segment_1gib", [](ClusterNumbers& n) { n.xlog_segment_size = 1073741824; }, "", false},
    {"cluster_extract_without_pg_version",
     [](ClusterNumbers& n) { n.proof_scope = "cluster_extract"; },
     "DELETE FROM direct_auxiliary_manifest WHERE $K AND relative_path='PG_VERSION'", false},
    {"wal_segment_2gib", [](ClusterNumbers& n) { n.xlog_segment_size = 2147483648U; }, "", true},
    {"wal_segment_24mib", [](ClusterNumbers& n) { n.xlog_segment_size = 25165824; }, "", true},
    {"wal_segment_512kib", [](ClusterNumbers& n) { n.xlog_segment_size = 524288; }, "", true},
    {"in_production", [](ClusterNumbers& n) { n.database_state = 6; }, "", true},
    {"other_catalog_version", [](ClusterNumbers& n) { n.catalog_version_no = 202209061; }, "",
     true},
    {"no_redo", [](ClusterNumbers& n) { n.checkpoint_redo = 0; }, "", true},
    {"fragment_scope_with_cluster_numbers",
     [](ClusterNumbers& n) { n.proof_scope = "base_fragment"; }, "", true},
    {"cluster_extract_with_pg_version",
     [](ClusterNumbers& n) { n.proof_scope = "cluster_extract"; }, "", true},
    {"no_control_file", [](ClusterNumbers&) {},
     "DELETE FROM direct_auxiliary_manifest WHERE $K AND relative_path='global/pg_control'", true},
    {"global_pg_version", [](ClusterNumbers&) {},
     "UPDATE direct_auxiliary_manifest SET relative_path='global/PG_VERSION' WHERE $K AND "
     "relative_path='PG_VERSION'",
     true},
    {"auxiliary_copy_is_its_source", [](ClusterNumbers&) {},
     "UPDATE direct_auxiliary_manifest SET materialized_inode_identity=source_inode_identity WHERE "
     "$K AND relative_path='PG_VERSION'",
     true},
    {"map_without_its_row", [](ClusterNumbers&) {},
     "DELETE FROM direct_relmap_file WHERE $K AND database_oid=5", true},
    {"map_entries_disagree", [](ClusterNumbers&) {},
     "UPDATE direct_relmap_file SET entry_count=3 WHERE $K AND database_oid=5", true},
    {"global_map_without_pg_database", [](ClusterNumbers&) {},
     "UPDATE catalog_relation_locator SET catalog_oid=1260 WHERE $K AND catalog_oid=1262", true},
    {"database_map_without_pg_attribute", [](ClusterNumbers&) {},
     "UPDATE catalog_relation_locator SET catalog_oid=1247 WHERE $K AND catalog_oid=1249", true},
    // A mapped catalog file lost from the input seals: the catalog rebuild leaves that
    // database out with its reason instead of the copy losing every database.
    {"locator_without_relation_file", [](ClusterNumbers&) {},
     "UPDATE catalog_relation_locator SET physical_filenode=16999 WHERE $K AND catalog_oid=1249",
     false},
    {"map_not_parsed", [](ClusterNumbers&) {},
     "UPDATE direct_relmap_file SET parsed_complete=0 WHERE $K AND database_oid=0", true},
};

class ClusterSeal : public ::testing::TestWithParam<ClusterRefusal> {};

// The numbers are changed before recording, so generation row and page rows agree on them and the
// seal has to judge the values themselves. The SQL defect comes after recording, when there are
// rows to spoil.
TEST_P(ClusterSeal, ProvesTheControlFileNumbersAndTheCatalogMaps) {
    TaskFolderStore task;
    ClusterNumbers numbers;
    GetParam().numbers(numbers);
    const ClusterGeneration c = record_cluster_generation(task.store(), numbers, 0);
    std::string sql = GetParam().defect_sql;
    const std::string keys =
        "source_identity='" + c.source_identity + "' AND source_generation='" + c.generation + "'";
    // Replaces the first $K alone, so a case's statement may use it once. The keys limit the
    // change to the generation under test.
    if (const auto at = sql.find("$K"); at != std::string::npos) sql.replace(at, 2, keys);
    if (!sql.empty()) {
        ASSERT_TRUE(exec(task.store(), sql)) << sql;
    }
    EXPECT_EQ(task.store().seal_manifest_generation(c.generation, c.source_identity),
              !GetParam().refused);
    // A refusal must leave the generation in its collecting state, not merely return false; the
    // last test relies on this when it seals again.
    EXPECT_EQ(generation_state(task.store(), c.source_identity, c.generation),
              GetParam().refused ? "collecting/0/0" : "complete/1/1");
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cluster, ClusterSeal, ::testing::ValuesIn(kClusterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks one store through three situations: another source is active, that source is switched off,
// and the same source gets a newer generation. Each step builds on the state left by the one
// before.
TEST(ClusterGeneration, CannotSealWhileAnotherSourceIsActiveWithCopiedFiles) {
    TaskFolderStore task;
    TempDir fragment_source;
    fs::create_directories(fragment_source / "base/5");
    fs::copy_file(pg16_cluster_data("fresh") / "base/5/1259", fragment_source / "base/5/1259");
    const FragmentGeneration fragment =
        record_fragment_generation(task.store(), fragment_source.path(), 5, 0);
    // The fragment generation has to be sealed first, because an unsealed one would not be active
    // and could not block the cluster generation.
    ASSERT_TRUE(
        task.store().seal_manifest_generation(fragment.generation, fragment.source_identity));
    const ClusterGeneration c = record_cluster_generation(task.store(), {}, 1);
    EXPECT_FALSE(task.store().seal_manifest_generation(c.generation, c.source_identity));
    // Clears the active flag and nothing else; the fragment's rows and copied files stay. That the
    // seal then succeeds shows that activity was the obstacle.
    ASSERT_TRUE(
        exec(task.store(), "UPDATE relation_manifest_generation SET active=0 WHERE generation='" +
                               fragment.generation + "'"));
    // The same generation is sealed without being recorded again, which works because the refused
    // attempt left it collecting.
    EXPECT_TRUE(task.store().seal_manifest_generation(c.generation, c.source_identity));
    // A newer generation of the same cluster source is not "another source".
    const ClusterGeneration again =
        record_cluster_generation(task.store(), {}, 2, c.source_identity);
    EXPECT_TRUE(task.store().seal_manifest_generation(again.generation, again.source_identity));
    // Sealing the newer generation takes the active flag from the older one, which remains
    // complete: "complete/1/1" has become "complete/1/0".
    EXPECT_EQ(generation_state(task.store(), c.source_identity, c.generation), "complete/1/0");
}

}  // namespace
}  // namespace zediz::testing
