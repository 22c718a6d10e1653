// Base-fragment ingest of base/ folders taken from real PostgreSQL 16 clusters: what is
// copied and sealed, what is quarantined or observed, a source that changes under the
// ingest, and a cancel at every cancel point. The input tree is checked unchanged after each
// ingest (except where the test itself changes it).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "manifest/base_fragment_ingest.h"
#include "manifest/base_fragment_ingest_log.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::sqlite_rows;
using zediz::testing::sqlite_value;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// 131072 pages of 8192 bytes make 1073741824 bytes, the 1 GiB that a segment must have to count as
// full when another one follows it. The gap text expected below shows the same number as
// segments=0:1073741824.
constexpr std::uint64_t kSegmentBytes = 131072ULL * 8192;

// Joins four columns of one row with bars, so a single comparison covers category, reason, page
// count and digest. An empty digest shows as a trailing bar. If a path has several rows, the
// alphabetically first category wins, which keeps the result stable.
std::string observation(const fs::path& db, const std::string& path) {
    return sqlite_value(db, "select category || '|' || reason || '|' || total_pages || '|' || "
                            "content_sha256 from fragment_ingest_observation where "
                            "relative_path = '" + path + "' order by category limit 1");
}

// Gives one "state:active" item per generation, each followed by a space, so one sealed generation
// reads "complete:1 " with the space included. A store without generations gives the empty string,
// which the tests use to tell "no row at all" from "a row marked failed".
std::string generation_states(const fs::path& db) {
    std::string out;
    for (const auto& row : sqlite_rows(db, "select state || ':' || active from "
                                           "relation_manifest_generation order by generation")) {
        out += row[0] + " ";
    }
    return out;
}

// base/ alone (no sibling global/) of the heap_types cluster, with the postgres database's
// folder extended by a relation whose segment 0 is short, a note and a large backup file
// (and, where a test asks, a relation with a missing middle segment).
class FragmentIngest : public ::testing::Test {
protected:
    // Works on a copy of the cluster's base/ folder, so the files added here and the changes made
    // by single tests stay out of the shared fixture data.
    void SetUp() override {
        frag = tmp.path() / "frag";
        fs::create_directories(frag);
        zediz::testing::copy_tree(zediz::testing::pg16_data("heap_types") / "base", frag / "base");
        const fs::path postgres_db = frag / "base" / "5";
        ASSERT_TRUE(fs::is_directory(postgres_db));
        // The first three pages of a real relation file, 24576 bytes. The added relations are cut
        // from them, so they are quarantined for their segment layout and not for the content of
        // their pages.
        const std::string pages =
            zediz::testing::read_binary(postgres_db / "1259").substr(0, 3 * 8192);
        db_folder = postgres_db;
        // Segment 0 holds 2 pages (16384 bytes), yet segment 1 follows it. No segment number is
        // missing here; the relation is broken because a segment other than the last is not full.
        write_file(db_folder / "90001", pages.substr(0, 2 * 8192));
        write_file(db_folder / "90001.1", pages.substr(0, 8192));
        write_file(db_folder / "notes.txt", std::string(100, 'n'));
        // 70000000 bytes are 8544 whole pages of 8192 bytes and a rest of 7552 bytes, so the
        // observation is expected to say 8544. The file is sparse and takes hardly any disk space.
        zediz::testing::sparse_resize(db_folder / "1259.bak", 70 * 1000 * 1000);
        real_pages = pages;
    }
    // Segment 0 a full, sparse 1 GiB segment beginning with real pages; then segment 2.
    void add_relation_with_missing_middle_segment() {
        // The real pages are written first and the file is then stretched to full segment length,
        // so the segment starts with them and continues as a hole that reads as zeros.
        write_file(db_folder / "90000", real_pages);
        zediz::testing::sparse_resize(db_folder / "90000", kSegmentBytes);
        // Segment 2 without a segment 1: segment 0 is full, so the hole in the numbering is the
        // one thing wrong with this relation.
        write_file(db_folder / "90000.2", real_pages.substr(0, 8192));
    }
    TempDir tmp;
    // The source lies in its own subfolder, so a snapshot of it covers the input alone and not the
    // task folder that the ingest writes to.
    fs::path frag;
    fs::path db_folder;
    std::string real_pages;
};

// Runs one successful ingest and then checks each outcome a source file can have: copied and
// listed as a relation, quarantined because of its segments, or merely observed because of its
// name.
TEST_F(FragmentIngest, CopiesQuarantinesAndObserves) {
    add_relation_with_missing_middle_segment();
    // Taken after the last fixture file is in place and before the ingest, so a difference at the
    // end can come only from the ingest.
    const std::string before = zediz::testing::tree_snapshot(frag);
    auto task = zediz::testing::open_task_store(tmp.path());
    const fs::path db = task.folder / "task.db";

    // The result is the number of valid pages when the ingest succeeds and -1 when it fails. The
    // two empty arguments leave out the optional inputs, among them the cancel callback.
    const std::int32_t pages =
        load_base_fragments_into_db(*task.store, {(frag / "base").string()}, {}, {});
    EXPECT_GT(pages, 0);
    EXPECT_EQ(generation_states(db), "complete:1 ");
    const std::string generation = sqlite_value(db, "select generation from "
                                                    "relation_manifest_generation");
    // The last part of the name numbers the base folders of one call from 0. One folder was
    // passed, so the name ends in ".0"; a second folder would get ".1".
    EXPECT_TRUE(generation.starts_with("ZeDIZ.fragment.")) << generation;
    EXPECT_TRUE(generation.ends_with(".0")) << generation;
    // The identity holds the folder's path up to the "#". What follows that sign is left
    // unchecked.
    EXPECT_TRUE(sqlite_value(db, "select source_identity from relation_manifest_generation")
                    .starts_with("fragment:" + (frag / "base").string() + "#"));
    zediz::testing::expect_generation_matches_source(task.folder, generation, frag);

    // missing_segments lists segment numbers and is not a count: between 0 and 2 the absent one is
    // 1. A relation whose numbers have no hole says "none" instead, as 90001 does below.
    const std::string gap =
        "relation_topology_gap|source segments are missing, duplicated, or non-contiguous;"
        "segments=0:1073741824,2:8192;missing_segments=1|";
    // Both files of the broken relation carry the same topology text, but each has its own page
    // count and digest: 131072 pages for the full segment 0 and 1 page for segment 2.
    EXPECT_EQ(observation(db, "base/5/90000"),
              gap + "131072|" + zediz::testing::sha256sum_of(db_folder / "90000"));
    EXPECT_EQ(observation(db, "base/5/90000.2"),
              gap + "1|" + zediz::testing::sha256sum_of(db_folder / "90000.2"));
    EXPECT_EQ(observation(db, "base/5/90001"),
              "relation_topology_gap|a non-final source segment is not a full PostgreSQL "
              "segment;segments=0:16384,1:8192;missing_segments=none|2|" +
                  zediz::testing::sha256sum_of(db_folder / "90001"));
    // The quarantined copy keeps its relative path below _quarantine. Comparing its digest with
    // the source shows that the bytes were kept as they were, although the relation was refused.
    EXPECT_EQ(zediz::testing::sha256sum_of(task.folder / generation / "_quarantine/base/5/90000.2"),
              zediz::testing::sha256sum_of(db_folder / "90000.2"));
    // The text ends with a bar because no digest is recorded for a file ignored by name. Its 100
    // bytes do not fill a page, hence the count of 0.
    EXPECT_EQ(observation(db, "base/5/notes.txt"),
              "ignored_name|non_canonical_relation_filename|0|");
    // The large file is ignored for the same kind of name but gets the "capped" reason. Its page
    // count is still the 8544 whole pages that its size gives, again without a digest.
    EXPECT_EQ(observation(db, "base/5/1259.bak"),
              "ignored_name|non_canonical_relation_filename_validation_capped|8544|");
    // The expected count is derived from the source file's size, so this holds for whatever length
    // the fixture's relation has.
    EXPECT_EQ(observation(db, "base/5/1259"),
              "unreferenced_relation|catalog_reference_pending|" +
                  std::to_string(fs::file_size(db_folder / "1259") / 8192) + "|" +
                  zediz::testing::sha256sum_of(db_folder / "1259"));
    // A relation with a gap must stay out of the manifest as a whole. Its sound segments may not
    // appear there either, or a reader would take the relation for complete.
    EXPECT_EQ(sqlite_value(db, "select count(*) from relation_file_manifest where "
                               "relation_number in (90000, 90001)"),
              "0");
    // No global/ beside this base/: database-folder maps only.
    EXPECT_EQ(sqlite_value(db, "select count(*) from direct_relmap_file where tablespace_oid = "
                               "1664"),
              "0");
    // Shows that maps were recorded at all; without this, the zero count for tablespace 1664 would
    // also pass on an empty table.
    EXPECT_NE(sqlite_value(db, "select count(*) from direct_relmap_file"), "0");
    // The valid pages of the result are those of the sealed relation copies.
    EXPECT_EQ(sqlite_value(db, "select sum(valid_page_count) from fragment_ingest_observation "
                               "where category in ('unreferenced_relation','non_main_fork')"),
              std::to_string(pages));
    EXPECT_EQ(zediz::testing::tree_snapshot(frag), before);
}

// Covers the check made while a file is being copied: the file was listed with one size and has
// another when its turn comes.
TEST_F(FragmentIngest, SourceThatGrowsBeforeItsCopyFailsTheGeneration) {
    auto task = zediz::testing::open_task_store(tmp.path());
    // The cancel callback is polled before each relation copy: once the first relation file of
    // the fixture database has been copied, grow a later one, then let the ingest go on.
    auto grown = std::make_shared<bool>(false);
    const fs::path task_folder = task.folder;
    const fs::path victim = db_folder / "2619";
    // The lambda takes its variables by value, so the flag sits behind a shared pointer: a change
    // made in any copy of the callback is then visible to the test. It returns false on each path,
    // which means that the failure must come from the source check and not from a cancel.
    CancelCallback cancel = [=] {
        // Lets the growth happen once. Without it, each later poll would add another page.
        if (*grown) return false;
        for (const auto& e : fs::directory_iterator(task_folder)) {
            // The copy of 1247 in the generation's folder is the signal that copying has begun,
            // while 2619 still waits for its turn.
            if (e.path().filename().string().starts_with("ZeDIZ.fragment.") &&
                fs::exists(e.path() / "base/5/1247")) {
                // Adds exactly one page of zeros, so the new size is still a multiple of 8192 and
                // the file does not fail for having a partial page.
                write_file(victim, zediz::testing::read_binary(victim) + std::string(8192, '\0'));
                *grown = true;
            }
        }
        return false;
    };
    // Clears the text of earlier ingests, so the message compared below must have been set by this
    // call.
    clear_last_ingest_error_text();
    EXPECT_EQ(load_base_fragments_into_db(*task.store, {(frag / "base").string()}, {}, cancel), -1);
    // Proves that the callback really changed the file. If the signal file had not been seen, the
    // failure would have some other cause.
    EXPECT_TRUE(*grown);
    EXPECT_EQ(last_ingest_error_text(), "base fragment source file is unstable or truncated");
    // The generation's row stays in the store, marked failed and inactive, so the attempt can be
    // seen but is not offered as a usable result.
    EXPECT_EQ(generation_states(task.folder / "task.db"), "failed:0 ");
}

// The counterpart of the previous test with the two files swapped. The change hits a file that has
// been copied already, so the check made at copy time cannot see it and the one before the seal
// has to.
TEST_F(FragmentIngest, SourceChangedAfterItsCopyFailsBeforeTheSeal) {
    auto task = zediz::testing::open_task_store(tmp.path());
    auto changed = std::make_shared<bool>(false);
    const fs::path task_folder = task.folder;
    const fs::path victim = db_folder / "1247";
    CancelCallback cancel = [=] {
        if (*changed) return false;
        for (const auto& e : fs::directory_iterator(task_folder)) {
            // Waits for the copy of 2619, which comes after that of 1247. By then the copy of 1247
            // is finished and changing its source makes the two differ.
            if (e.path().filename().string().starts_with("ZeDIZ.fragment.") &&
                fs::exists(e.path() / "base/5/2619")) {
                write_file(victim, zediz::testing::read_binary(victim) + std::string(8192, '\0'));
                *changed = true;
            }
        }
        return false;
    };
    clear_last_ingest_error_text();
    EXPECT_EQ(load_base_fragments_into_db(*task.store, {(frag / "base").string()}, {}, cancel), -1);
    EXPECT_TRUE(*changed);
    // This message differs from the one for a change before the copy, which shows that the later
    // check was the one that fired.
    EXPECT_EQ(last_ingest_error_text(), "base fragment source or copy changed before seal");
    EXPECT_EQ(generation_states(task.folder / "task.db"), "failed:0 ");
}

// The cases run in order on one growing folder and one store. Each adds files to those of the
// cases before it and so gets one check further, which is why their order matters.
TEST(FragmentIngestRefusals, NothingUsableLeavesNoGeneration) {
    TempDir tmp;
    const fs::path base = tmp.path() / "pg" / "base";
    fs::create_directories(base / "5");
    write_file(base / "5" / "notes.txt", "n");
    auto task = zediz::testing::open_task_store(tmp.path());
    const fs::path db = task.folder / "task.db";
    const struct {
        std::function<void()> setup;
        std::vector<std::string> paths;
        const char* text;
    } cases[] = {
        {[] {}, {(tmp.path() / "nothing").string()}, "no strict base fragment root found"},
        {[] {}, {base.string()}, "base fragment contains no strict relation files"},
        {[&] {
             // Segments 0 and 2 without segment 1: these are strict relation names, so the check
             // for relation files passes, but no relation is complete.
             write_file(base / "5" / "16384", std::string(8192, '\0'));
             write_file(base / "5" / "16384.2", std::string(8192, '\0'));
         },
         {base.string()},
         "base fragment contains no complete relation topology"},
        {[&] {
             // A relation with a single segment is complete, since its last segment may be short.
             // This gets the ingest past the topology check and on to the map.
             write_file(base / "5" / "16385", std::string(8192, '\0'));
             // 524 bytes is the full size of a PostgreSQL 16 relation map, so the file is not
             // refused for its length. Its first four bytes are zero, which is not the magic
             // number.
             write_file(base / "5" / "pg_filenode.map", std::string(524, '\0'));
         },
         {base.string()},
         "base fragment relmap rejected db=5 reason=PG16 relmap magic mismatch"},
    };
    for (const auto& c : cases) {
        c.setup();
        // Taken after the setup, because the setup itself changes the tree.
        const std::string before = zediz::testing::tree_snapshot(tmp.path() / "pg");
        clear_last_ingest_error_text();
        EXPECT_EQ(load_base_fragments_into_db(*task.store, c.paths, {}, {}), -1);
        EXPECT_EQ(zediz::testing::tree_snapshot(tmp.path() / "pg"), before);
        EXPECT_EQ(last_ingest_error_text(), c.text);
        // Unlike a source that changes during the copy, these refusals leave no row at all, not
        // even a failed one. As the store is shared by the cases, a leftover of an earlier case
        // would show up here too.
        EXPECT_EQ(generation_states(db), "");
        EXPECT_EQ(sqlite_value(db, "select count(*) from fragment_ingest_observation"), "0");
    }
}

// Both folders hold the same files, so the path is what must keep their identities apart. One call
// handles both and returns one page count.
TEST(FragmentIngestRoots, TwoBaseFoldersSealTwoGenerations) {
    TempDir tmp;
    for (const char* name : {"a", "b"}) {
        zediz::testing::copy_tree(zediz::testing::pg16_data("fresh") / "base",
                                  tmp.path() / name / "base");
    }
    const std::string before = zediz::testing::tree_snapshot(tmp.path() / "a") +
                               zediz::testing::tree_snapshot(tmp.path() / "b");
    auto task = zediz::testing::open_task_store(tmp.path());
    const fs::path db = task.folder / "task.db";
    const std::int32_t pages = load_base_fragments_into_db(
        *task.store, {(tmp.path() / "a/base").string(), (tmp.path() / "b/base").string()}, {}, {});
    EXPECT_EQ(zediz::testing::tree_snapshot(tmp.path() / "a") +
                  zediz::testing::tree_snapshot(tmp.path() / "b"),
              before);
    EXPECT_GT(pages, 0);
    EXPECT_EQ(generation_states(db), "complete:1 complete:1 ");
    // Puts two checks into one text: "2" is the number of distinct source identities, and ".0" and
    // ".1" are the last two characters of the generation names, joined without a separator.
    EXPECT_EQ(sqlite_value(db, "select count(distinct source_identity) || group_concat(substr("
                               "generation, -2), '') from relation_manifest_generation"),
              "2.0.1");
}

// A small source: the pg_class and pg_attribute files and the map of the postgres database,
// a quarantined pair, and a sibling global/ with the pg_database catalog.
void make_small_source(const fs::path& top) {
    // Expects a folder that has not been filled before, because copy_file throws when the target
    // file exists. The directories are created first since copy_file does not create them.
    const fs::path fresh = zediz::testing::pg16_data("fresh");
    fs::create_directories(top / "base" / "5");
    fs::create_directories(top / "global");
    for (const char* name : {"pg_filenode.map", "PG_VERSION", "1259", "1249"}) {
        fs::copy_file(fresh / "base/5" / name, top / "base/5" / name);
    }
    for (const char* name : {"pg_filenode.map", "1262"}) {
        fs::copy_file(fresh / "global" / name, top / "global" / name);
    }
    // Two pages in segment 0 followed by a segment 1 give the same broken layout as in the fixture
    // above, so the cancel runs pass through the quarantine work too.
    write_file(top / "base/5/90001", std::string(2 * 8192, '\0'));
    write_file(top / "base/5/90001.1", std::string(8192, '\0'));
}

// A first run without a cancel counts how often the callback is polled. Then the ingest is
// repeated once per poll, and each run is cancelled at a different one.
TEST(FragmentIngestCancel, EveryCancelPointEndsTheIngest) {
    TempDir tmp;
    const fs::path top = tmp.path() / "pg";
    make_small_source(top);
    const std::string before = zediz::testing::tree_snapshot(top);
    const std::vector<std::string> paths{(top / "base").string()};

    int total = 0;
    {
        auto task = zediz::testing::open_task_store(tmp.path() / "count");
        CancelCallback counter = [&total] { ++total; return false; };
        // The run must succeed, otherwise the count would stop early and the later polls would not
        // be tried.
        ASSERT_GT(load_base_fragments_into_db(*task.store, paths, {}, counter), 0);
        const fs::path db = task.folder / "task.db";
        // One map belongs to the database folder and one to global/, which shows that the sibling
        // folder was taken in.
        EXPECT_EQ(sqlite_value(db, "select count(*) from direct_relmap_file"), "2");
        EXPECT_EQ(sqlite_value(db, "select count(*) from direct_auxiliary_manifest"), "3");
    }
    // Keeps the loop from passing with little or nothing to do if the polls should disappear.
    ASSERT_GT(total, 8);
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE("cancel at poll " + std::to_string(k) + " of " + std::to_string(total));
        // Each run gets a store of its own, so the states read afterwards belong to that run
        // alone.
        auto task = zediz::testing::open_task_store(tmp.path() / ("run" + std::to_string(k)));
        auto polls = std::make_shared<int>(0);
        // True at poll k and at no other. An ingest that overlooked this one answer would be told
        // to go on by the later polls and would end with a page count instead of -1.
        CancelCallback cancel = [polls, k] { return ++*polls == k; };
        EXPECT_EQ(load_base_fragments_into_db(*task.store, paths, {}, cancel), -1);
        // At the first poll no generation has been recorded yet. From the second one on a row
        // exists and must end as failed, even when the cancel comes at the very last poll.
        EXPECT_EQ(generation_states(task.folder / "task.db"), k == 1 ? "" : "failed:0 ");
    }
    EXPECT_EQ(zediz::testing::tree_snapshot(top), before);
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// A quarantined copy whose page count failed (-1) is not a copy without valid pages: its
// observation says "not counted" in the reason and keeps the table's non-negative count at
// 0; a real count, 0 included, is recorded as it is with the topology text unchanged.
TEST(TopologyGapObservation, AFailedPageCountIsReportedAsNotCounted) {
    RelationFileCandidate candidate;
    candidate.entry.database_oid = 5;
    candidate.entry.relation_number = 90001;
    candidate.entry.fork = 0;
    candidate.entry.relative_path = "base/5/90001";
    // 24676 bytes: three whole pages and 100 bytes more. The expected total_pages of 3 shows that
    // the partial page is not counted.
    candidate.file_size = 3 * 8192 + 100;
    const std::string topology =
        "a non-final source segment is not a full PostgreSQL segment;"
        "segments=0:24676;missing_segments=none";
    const std::string digest(64, 'a');
    // Covers the three kinds of count: failed, a real zero and a positive one. The first two are
    // both recorded as 0, so the suffix in the reason is what tells them apart.
    const struct {
        std::int32_t valid;
        std::int64_t recorded;
        std::string reason;
    } cases[] = {
        {-1, 0, topology + ";valid_pages=not_counted"},
        {0, 0, topology},
        {2, 2, topology},
    };
    for (const auto& c : cases) {
        // No file or store is involved: the observation is built from the candidate and the three
        // values passed in.
        const FragmentIngestObservation o =
            topology_gap_observation(candidate, digest, topology, c.valid);
        EXPECT_EQ(o.category, "relation_topology_gap");
        EXPECT_EQ(o.reason, c.reason) << c.valid;
        EXPECT_EQ(o.valid_page_count, c.recorded) << c.valid;
        EXPECT_EQ(o.total_pages, 3);
        EXPECT_EQ(o.file_size, candidate.file_size);
        EXPECT_EQ(o.content_sha256, digest);
        EXPECT_EQ(o.relative_path, "base/5/90001");
        EXPECT_EQ(o.database_oid, 5u);
        EXPECT_EQ(o.relation_number, 90001u);
        EXPECT_EQ(o.fork, 0);
    }
}

}  // namespace
}  // namespace zediz::internal
