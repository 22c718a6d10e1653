// Fragment generations recorded over proven copies of a real cluster's files, and the seal
// that proves them.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "manifest/filenode_page_record.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// A source folder <dir>/base/5 holding the named files of the fresh cluster's database 5
// (all of them when `names` is empty), with one all-zero block appended to pg_class's main
// fork, as PostgreSQL leaves a block it extended but never wrote.
void make_source(const fs::path& dir, std::vector<std::string> names) {
    const fs::path from = pg16_cluster_data("fresh") / "base/5";
    // fs::copy_file does not create parent directories, so the target folder has to exist before
    // the copy loop runs.
    fs::create_directories(dir / "base/5");
    // The list is taken by value, so filling it here leaves the caller's vector, such as
    // kSmallSource, unchanged. The names come from the cluster folder, and copy_file throws if a
    // target already exists, so the destination must start out empty.
    if (names.empty()) {
        for (const auto& item : fs::directory_iterator(from))
            names.push_back(item.path().filename());
    }
    for (const std::string& name : names) fs::copy_file(from / name, dir / "base/5" / name);
    // A source without pg_class, such as the one holding PG_VERSION alone, gets no extra block;
    // without this check the stream would create a 1259 file. Append mode keeps the copied blocks,
    // so the zero block becomes the last one.
    if (fs::exists(dir / "base/5/1259")) {
        std::ofstream(dir / "base/5/1259", std::ios::binary | std::ios::app)
            << std::string(8192, '\0');
    }
}

// The defects in kSealRefusals look up 1249, 1259_fsm, 1259_vm and 2662 by path through id_of, so
// those names must stay in this list.
const std::vector<std::string> kSmallSource = {"1259", "1259_fsm", "1259_vm",
                                               "1249", "2662",     "PG_VERSION"};

TEST(FragmentGeneration, OverEveryFileOfARealDatabaseSealsAndBecomesImmutable) {
    TempDir src;
    make_source(src.path(), {});
    TaskFolderStore task;
    internal::WorkStore& store = task.store();
    const FragmentGeneration g = record_fragment_generation(store, src.path(), 5, 0);
    // This stops the test on an empty or tiny recording, where the sums below would prove little
    // and the later g.entries.front() would have nothing to refer to.
    ASSERT_GT(g.entries.size(), 100u);

    std::int64_t pages = 0;
    std::set<int> forks;
    for (const auto& e : g.entries) {
        pages += e.expected_pages;
        forks.insert(e.fork);
    }
    // PostgreSQL numbers the main fork 0, the free space map 1 and the visibility map 2. The set
    // also shows that no init fork, number 3, was recorded from this database.
    EXPECT_EQ(forks, (std::set<int>{0, 1, 2}));
    // The sum of the expected pages over all entries must equal the number of page rows tied to a
    // manifest row, so each block on disk has its row.
    EXPECT_EQ(
        query_int(store, "SELECT COUNT(*) FROM cat_filenode_page WHERE relation_manifest_id>0"),
        pages);
    // Block numbers start at zero, so the appended block sits at size / 8192 - 1. A file of 15
    // blocks after the append gives 14.
    const std::int64_t last = fs::file_size(src / "base/5/1259") / 8192 - 1;
    EXPECT_EQ(query_text(store,
                         "SELECT content_state FROM cat_filenode_page WHERE relation_number=1259 "
                         "AND fork=0 AND absolute_block_number=" +
                             std::to_string(last)),
              "new_zero");
    // Blocks 0 to last - 1 are the copied ones, which makes exactly `last` of them. The appended
    // block is the single one of this fork that is not valid_pg.
    EXPECT_EQ(query_int(store,
                        "SELECT COUNT(*) FROM cat_filenode_page WHERE relation_number=1259 AND "
                        "fork=0 AND content_state='valid_pg'"),
              last);
    EXPECT_EQ(query_int(store,
                        "SELECT COUNT(*) FROM cat_filenode_page WHERE content_state NOT IN "
                        "('valid_pg','new_zero')"),
              0);

    // Sealing needs both keys, the generation and its source. In the state text the last number is
    // 1 while the generation is the active one of its source and falls to 0 when a newer seal
    // retires it.
    ASSERT_TRUE(store.seal_manifest_generation(g.generation, g.source_identity));
    EXPECT_EQ(generation_state(store, g.source_identity, g.generation), "complete/1/1");
    // A second seal of the same generation reports failure rather than success, and the state read
    // afterwards shows that the failed call changed nothing.
    EXPECT_FALSE(store.seal_manifest_generation(g.generation, g.source_identity));
    EXPECT_EQ(generation_state(store, g.source_identity, g.generation), "complete/1/1");

    // The collecting triggers refuse every write to a sealed generation's rows.
    const std::string keys =
        "source_identity='" + g.source_identity + "' AND source_generation='" + g.generation + "'";
    // The first statement assigns a column to itself, so even a write that would change no value
    // must be refused. The two inserts cover tables that hold no relation pages but belong to the
    // same generation.
    for (const std::string& sql : {
             "UPDATE relation_file_manifest SET file_size=file_size WHERE " + keys,
             "DELETE FROM relation_file_manifest WHERE " + keys,
             "UPDATE cat_filenode_page SET score=1 WHERE " + keys,
             "DELETE FROM cat_filenode_page WHERE " + keys,
             "INSERT INTO "
             "direct_auxiliary_manifest(source_identity,source_generation,relative_path,source_"
             "inode_identity,materialized_inode_identity,file_size,content_sha256,source_snapshot_"
             "stable,full_read_complete,materialization_status) VALUES('" +
                 g.source_identity + "','" + g.generation + "','PG_VERSION','a','b',3,'" +
                 std::string(64, 'a') + "',1,1,'materialized_complete')",
             "INSERT INTO "
             "direct_relmap_file(source_identity,source_generation,tablespace_oid,database_oid,"
             "relative_path,entry_count,stored_crc,parsed_complete) VALUES('" +
                 g.source_identity + "','" + g.generation +
                 "',1663,5,'base/5/pg_filenode.map',0,0,1)",
         }) {
        EXPECT_FALSE(exec(store, sql)) << sql;
    }
    // The C++ writers must refuse as well as raw SQL. Size and page count are both set to zero, so
    // they still agree with each other and the size check gives no reason for the refusal.
    internal::RelationFileManifestEntry again = g.entries.front();
    again.file_size = 0;
    again.expected_pages = 0;
    EXPECT_FALSE(store.insert_relation_manifest_entry(again));
    EXPECT_FALSE(store.insert_filenode_pages(page_row_for(store, g.entries.front(), 0)));
    // Failing is a way out of the collecting state and does not apply to a sealed generation.
    EXPECT_FALSE(store.fail_manifest_generation(g.generation, g.source_identity));
    // The same count as before the seal shows that none of the refused writes removed or added a
    // page row.
    EXPECT_EQ(
        query_int(store, "SELECT COUNT(*) FROM cat_filenode_page WHERE relation_manifest_id>0"),
        pages);
}

// One defect put into a recorded generation before its seal.
struct SealRefusal {
    // Becomes the last part of the test's name, so it may hold just letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    // Runs after the recording and before the seal. It is a plain function pointer, so the lambdas
    // in the table cannot capture anything and get the store and generation as arguments.
    void (*defect)(internal::WorkStore& store, const FragmentGeneration& g);
    // False copies PG_VERSION alone, which leaves the generation without a relation file; for that
    // case the missing files are the defect and the function does nothing.
    bool with_files;
};

// Relies on entries and manifest_ids being parallel: index i names the same file in both. The id
// comes back as text because the callers paste it into SQL.
std::string id_of(const FragmentGeneration& g, const std::string& relative_path) {
    for (std::size_t i = 0; i < g.entries.size(); ++i) {
        if (g.entries[i].relative_path == relative_path) return std::to_string(g.manifest_ids[i]);
    }
    // The fatal ASSERT macros need a void function, so the failure is recorded here and the search
    // result falls back to an id of 0, letting the caller's statement still be built.
    ADD_FAILURE() << relative_path;
    return "0";
}

// Each row spoils one property of an otherwise sealable generation, mostly by direct SQL, which
// works because the generation is still collecting. An ASSERT inside a lambda leaves just that
// lambda; the test body carries on after it.
const SealRefusal kSealRefusals[] = {
    {"page_row_missing",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         ASSERT_TRUE(exec(s, "DELETE FROM cat_filenode_page WHERE relation_manifest_id=" +
                                 id_of(g, "base/5/1249") + " AND absolute_block_number=3"));
     },
     true},
    {"page_row_beyond_the_file",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // Block 0 becomes block 1000, so the number of rows still equals expected_pages. Counting
         // rows would not notice this; the seal has to look at the block numbers too.
         ASSERT_TRUE(
             exec(s,
                  "UPDATE cat_filenode_page SET absolute_block_number=absolute_block_number+1000 "
                  "WHERE relation_manifest_id=" +
                      id_of(g, "base/5/1249") + " AND absolute_block_number=0"));
     },
     true},
    {"page_row_of_another_fork",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // The row keeps its block number and its link to the free space map's manifest row, but
         // its fork changes from 1 to 3 and no longer agrees with that manifest row.
         ASSERT_TRUE(exec(s, "UPDATE cat_filenode_page SET fork=3 WHERE relation_manifest_id=" +
                                 id_of(g, "base/5/1259_fsm") + " AND absolute_block_number=0"));
     },
     true},
    {"page_rows_of_an_empty_file",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // Size and page count are cleared together, so the manifest row is consistent in itself.
         // The contradiction is with the page rows already recorded for the file.
         ASSERT_TRUE(
             exec(s, "UPDATE relation_file_manifest SET file_size=0,expected_pages=0 WHERE id=" +
                         id_of(g, "base/5/1259_vm")));
     },
     true},
    {"row_unproven",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         ASSERT_TRUE(exec(s, "UPDATE relation_file_manifest SET checksum_ok=0 WHERE id=" +
                                 id_of(g, "base/5/2662")));
     },
     true},
    {"segment_gap",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // Segment 2 is added without a segment 1. It is empty, so it needs no page rows, and the
         // writer accepts it because it judges one entry alone; the gap shows when the relation's
         // segments are seen together.
         internal::RelationFileManifestEntry e = g.entries.front();
         e.segment_no = 2;
         e.relative_path += ".2";
         e.file_size = e.expected_pages = 0;
         ASSERT_TRUE(s.insert_relation_manifest_entry(e));
     },
     true},
    {"fragment_with_timeline",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // Both numbers are set, since a pair with one of them zero is already refused when a
         // generation is inserted. The proof scope stays as recorded.
         ASSERT_TRUE(exec(s,
                          "UPDATE relation_manifest_generation SET system_identifier=7,timeline=1 "
                          "WHERE generation='" +
                              g.generation + "'"));
     },
     true},
    {"fragment_without_files", [](internal::WorkStore&, const FragmentGeneration&) {}, false},
    {"cluster_without_control_file",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // The cluster numbers are filled in along with the scope, so that the absence of a
         // control file remains as the reason to refuse.
         ASSERT_TRUE(exec(s,
                          "UPDATE relation_manifest_generation SET "
                          "system_identifier=7,timeline=1,catalog_version_no=202307071,database_"
                          "state=1,checkpoint_redo=1,xlog_block_size=8192,xlog_segment_size="
                          "16777216,proof_scope='cluster_complete' WHERE generation='" +
                              g.generation + "'"));
     },
     true},
    {"block_size_4096",
     [](internal::WorkStore& s, const FragmentGeneration& g) {
         // Set by SQL after the recording because insert_manifest_generation itself refuses a
         // block size of 4096.
         ASSERT_TRUE(
             exec(s, "UPDATE relation_manifest_generation SET block_size=4096 WHERE generation='" +
                         g.generation + "'"));
     },
     true},
};

class SealRefused : public ::testing::TestWithParam<SealRefusal> {};

TEST_P(SealRefused, AndTheGenerationStaysCollecting) {
    TempDir src;
    make_source(src.path(),
                GetParam().with_files ? kSmallSource : std::vector<std::string>{"PG_VERSION"});
    TaskFolderStore task;
    const FragmentGeneration g = record_fragment_generation(task.store(), src.path(), 5, 0);
    GetParam().defect(task.store(), g);
    // A refused seal leaves the generation collecting rather than failed, so its rows can be
    // corrected and the seal tried again.
    EXPECT_FALSE(task.store().seal_manifest_generation(g.generation, g.source_identity));
    EXPECT_EQ(generation_state(task.store(), g.source_identity, g.generation), "collecting/0/0");
    // A DELETE that matches no row also succeeds, which matters for the case without relation
    // files.
    EXPECT_TRUE(exec(task.store(), "DELETE FROM cat_filenode_page WHERE source_generation='" +
                                       g.generation + "'"))
        << "rows of a collecting generation stay writable";
}

INSTANTIATE_TEST_SUITE_P(Seal, SealRefused, ::testing::ValuesIn(kSealRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FragmentGeneration, ANewerSealRetiresThePreviousGenerationOfTheSameSourceOnly) {
    // Two folders with the same file contents: what keeps their generations apart is the source
    // identity, not the data.
    TempDir src, other;
    make_source(src.path(), kSmallSource);
    make_source(other.path(), kSmallSource);
    TaskFolderStore task;
    internal::WorkStore& store = task.store();
    const FragmentGeneration first = record_fragment_generation(store, src.path(), 5, 0);
    ASSERT_TRUE(store.seal_manifest_generation(first.generation, first.source_identity));
    const FragmentGeneration elsewhere = record_fragment_generation(store, other.path(), 5, 1);
    ASSERT_TRUE(store.seal_manifest_generation(elsewhere.generation, elsewhere.source_identity));
    const FragmentGeneration second = record_fragment_generation(store, src.path(), 5, 2);
    // Retirement works per source identity, so the rest of the test means something only if
    // recording the same folder twice gives the same identity.
    ASSERT_EQ(second.source_identity, first.source_identity);

    // A refused seal of the newer one leaves the older one active.
    ASSERT_TRUE(exec(store, "UPDATE relation_file_manifest SET checksum_ok=0 WHERE id=" +
                                std::to_string(second.manifest_ids[0])));
    EXPECT_FALSE(store.seal_manifest_generation(second.generation, second.source_identity));
    EXPECT_EQ(generation_state(store, first.source_identity, first.generation), "complete/1/1");
    // With the flag restored, the same generation that was just refused can be sealed.
    ASSERT_TRUE(exec(store, "UPDATE relation_file_manifest SET checksum_ok=1 WHERE id=" +
                                std::to_string(second.manifest_ids[0])));

    ASSERT_TRUE(store.seal_manifest_generation(second.generation, second.source_identity));
    // The older generation stays complete and loses just its active mark. The one from the other
    // folder, sealed in between, keeps both.
    EXPECT_EQ(generation_state(store, first.source_identity, first.generation), "complete/1/0");
    EXPECT_EQ(generation_state(store, second.source_identity, second.generation), "complete/1/1");
    EXPECT_EQ(generation_state(store, elsewhere.source_identity, elsewhere.generation),
              "complete/1/1");
}

}  // namespace
}  // namespace zediz::testing
