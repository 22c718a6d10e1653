// Proven pages of a relation on crafted rows: image-filesystem generations written as rows
// (their pages are read from plain files, no lease), so each edge case of the lookup and the
// binding is one small arrangement of rows and page files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manifest/relation_pages.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::TempDir;

// The tests write generation, manifest and page rows by hand, together with small page files, and
// then ask the store to look up or bind the relation. Rows follow a fixed order: begin_generation
// opens a generation, manifest adds its file and returns the row id, page ties blocks to that id,
// and seal makes the generation complete and active. A lookup that finds no active, complete
// generation falls back to the legacy mode, which the later tests cover. The distinct fill byte of
// each block makes agreeing and disagreeing copies easy to arrange.
constexpr std::uint32_t kDb = 16384;
// Both numbers reappear in the path base/16384/16385, so the manifest paths written below must
// change with them.
constexpr std::uint32_t kRel = 16385;

// Also the base of the parameterized fixtures further down, which add only a parameter.
class RelationPagesCrafted : public ::testing::Test {
  protected:
    void SetUp() override {
        store = std::make_unique<WorkStore>((dir / "task.db").string());
        ASSERT_TRUE(store->open());
    }

    void exec(const std::string& sql) {
        char* message = nullptr;
        // One call may carry several statements. On success message stays null, and sqlite3_free
        // accepts null.
        const int rc = sqlite3_exec(store->connection(), sql.c_str(), nullptr, nullptr, &message);
        ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
        sqlite3_free(message);
    }

    // A page file of `pages` blocks; block b holds the byte (seed + b) everywhere.
    std::string page_file(const std::string& name, int pages, int seed) {
        std::string bytes;
        // Seed 1 with three pages gives blocks filled with 1, 2 and 3. Files made with equal seeds
        // are therefore equal block by block, and different seeds give different blocks at the
        // same position.
        for (int b = 0; b < pages; ++b) bytes.append(8192, static_cast<char>(seed + b));
        const auto path = dir / name;
        // Names may contain folders, such as g1/base/16384/16385, which must exist before the file
        // is written.
        std::filesystem::create_directories(path.parent_path());
        zediz::testing::write_file(path, bytes);
        return path.string();
    }

    // The values are positional, so they must follow the table's column order and count. The
    // generation starts as collecting and does not count as proven until seal runs.
    void begin_generation(const std::string& source, const std::string& generation) {
        exec("INSERT INTO relation_manifest_generation VALUES('" + source + "','" + generation +
             "','disk','part','fs',0,0,0,0,0,0,0,'image_filesystem',8192,131072,'collecting',1,0)");
    }
    // Call it after the last row of the generation is in. A test that adds rows later first sets
    // the generation back to collecting and then seals it again.
    void seal(const std::string& generation) {
        exec(
            "UPDATE relation_manifest_generation SET state='complete',active=1 WHERE generation='" +
            generation + "'");
    }
    // Describes one segment file of the relation. Size and expected pages both derive from pages:
    // 3 gives 24576 bytes and 3 expected pages. The completeness flags are all set, so a test that
    // expects failure gets it from its own rows and not from here.
    std::int64_t manifest(const std::string& source, const std::string& generation,
                          std::uint32_t segment, const std::string& relative_path,
                          std::int64_t pages, std::uint32_t tablespace = 1663) {
        exec(
            "INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
            "disk_identity,partition_identity,filesystem_identity,inode_identity,tablespace_oid,"
            "database_oid,relation_number,fork,segment_no,relative_path,file_size,"
            "expected_pages,extent_complete,checksum_ok,mapping_complete,"
            "source_snapshot_stable,full_read_complete,content_sha256,"
            "materialization_generation,materialization_status) VALUES('image_filesystem','" +
            generation + "','" + source + "','disk','part','fs','ino'," +
            std::to_string(tablespace) + "," + std::to_string(kDb) + "," + std::to_string(kRel) +
            ",0," + std::to_string(segment) + ",'" + relative_path + "'," +
            std::to_string(pages * 8192) + "," + std::to_string(pages) + ",1,1,1,1,1,'" +
            std::string(64, 'c') + "','" + generation + "','source_complete')");
        // The row id belongs to the last insert on this connection, so it is taken at once. page()
        // stores it as relation_manifest_id.
        return sqlite3_last_insert_rowid(store->connection());
    }
    // Adds one candidate for a block; several rows for the same block are allowed and are how the
    // tests create competition. The defaults describe a physical page. Logical pages pass their
    // own kind and authority. The generation fills both generation columns, and an empty one with
    // manifest id 0 makes a row that belongs to no generation.
    void page(const std::string& source, const std::string& generation, std::int64_t manifest_id,
              std::int64_t block, const std::string& img_path, std::int64_t offset,
              const std::string& identity_kind = "physical", const std::string& authority = "none",
              std::uint32_t tablespace = 1663, std::int64_t system_identifier = 0) {
        exec(
            "INSERT INTO cat_filenode_page(identity_kind,authority_kind,source_identity,"
            "source_generation,materialization_generation,relation_manifest_id,"
            "latest_record_end_lsn,content_state,locator_known,system_identifier,timeline,"
            "tablespace_oid,database_oid,relation_number,fork,block_known,"
            "absolute_block_number,img_path,materialized_offset,score) VALUES('" +
            identity_kind + "','" + authority + "','" + source + "','" + generation + "','" +
            generation + "'," + std::to_string(manifest_id) + ",0,'valid_pg',1," +
            std::to_string(system_identifier) + ",0," + std::to_string(tablespace) + "," +
            std::to_string(kDb) + "," + std::to_string(kRel) + ",0,1," + std::to_string(block) +
            ",'" + img_path + "'," + std::to_string(offset) + ",0)");
    }

    // One generation holding blocks 0..pages-1 of base/16384/16385 from one file.
    std::string simple_relation(const std::string& generation, int pages, int seed = 1) {
        const std::string source = "image:" + generation;
        const std::string file = page_file(generation + "/base/16384/16385", pages, seed);
        begin_generation(source, generation);
        const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", pages);
        // Block and offset move together, as in a real segment file: block 2 lies at byte 16384.
        for (int b = 0; b < pages; ++b) page(source, generation, id, b, file, b * 8192);
        seal(generation);
        return file;
    }

    // The unpinned form: no tablespace, source or generation is given, so the store has to settle
    // on one by itself.
    std::vector<FilenodePageRecord> lookup(bool& ok) {
        return store->lookup_relation_pages(kDb, kRel, 0, ok, 0, "", "", "");
    }

    // Declared before the store, so it is destroyed after it: the database is closed before its
    // folder goes away.
    TempDir dir;
    std::unique_ptr<WorkStore> store;
};

TEST_F(RelationPagesCrafted, BindsOnePagePerBlockInOrder) {
    simple_relation("g1", 3);
    bool ok = false;
    const auto pages = lookup(ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pages.size(), 3u);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(pages[b].absolute_block_number, b);
        EXPECT_EQ(pages[b].proof_kind, "image_filesystem");
        // Records of image-filesystem generations come without a lease; their pages are read from
        // the plain file at img_path.
        EXPECT_FALSE(pages[b].lease);
    }
    const RelationPageBinding binding = store->bind_relation_pages(kDb, kRel, 0, 1663);
    // decided says that the question was settled, bound says that the answer was yes. The tests
    // below show the other combinations.
    EXPECT_TRUE(binding.decided);
    EXPECT_TRUE(binding.bound) << binding.reason;
    EXPECT_EQ(binding.expected_pages, 3);
    EXPECT_EQ(binding.bound_pages, 3);
    EXPECT_EQ(binding.source_generation, "g1");
    EXPECT_TRUE(binding.reason.empty());
    bool listed = false;
    EXPECT_EQ(store->list_filenode_pages(listed).size(), 3u);
    EXPECT_TRUE(listed);
    const auto locations = store->list_page_image_locations();
    ASSERT_EQ(locations.size(), 3u);
    // The third page starts after two blocks of 8192 bytes.
    EXPECT_EQ(locations[2].offset, 16384);
}

TEST_F(RelationPagesCrafted, NoRowsLooksUpEmptyAndBindsAsMissing) {
    // Another relation has rows, so the store is neither empty nor in legacy mode when the unknown
    // number is looked up.
    simple_relation("g1", 1);
    bool ok = false;
    EXPECT_TRUE(store->lookup_relation_pages(kDb, kRel + 1, 0, ok, 0, "", "", "").empty());
    // No rows is a successful, empty answer, unlike a gap or a conflict, which clears ok.
    EXPECT_TRUE(ok);
    const RelationPageBinding binding = store->bind_relation_pages(kDb, kRel + 1, 0, 1663);
    // A missing manifest is a definite answer, so decided is true while bound is false. A mismatch
    // between pages and manifest leaves decided false instead.
    EXPECT_TRUE(binding.decided);
    EXPECT_FALSE(binding.bound);
    EXPECT_FALSE(binding.manifest_found);
    EXPECT_EQ(binding.reason, "relation manifest is missing");
    // Relation number 0 can name no file and is refused with a reason of its own, not reported as
    // missing.
    EXPECT_EQ(store->bind_relation_pages(kDb, 0, 0, 1663).reason, "invalid relation locator");
}

// Gaps: blocks 0, 1, 3 and a relation without block 0.
TEST_F(RelationPagesCrafted, DiscontinuousBlocksFail) {
    // The first list has a hole in the middle, the second lacks the start, so checking only for
    // consecutive numbers would miss one of them. front() is 0 or 1, which yields the generation
    // names gap0 and gap1.
    for (const std::vector<int>& blocks : {std::vector<int>{0, 1, 3}, std::vector<int>{1, 2}}) {
        const std::string generation = "gap" + std::to_string(blocks.front());
        const std::string source = "image:" + generation;
        // The file has four blocks in both rounds, so the gap exists only in the page rows.
        const std::string file = page_file(generation + "/base/16384/16385", 4, 1);
        begin_generation(source, generation);
        const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 4);
        for (int b : blocks) page(source, generation, id, b, file, b * 8192);
        seal(generation);
        bool ok = true;
        // Pinned to this generation, so the failure cannot come from a choice between generations.
        EXPECT_TRUE(
            store->lookup_relation_pages(kDb, kRel, 0, ok, 1663, source, generation, generation)
                .empty());
        EXPECT_FALSE(ok) << generation;
        EXPECT_EQ(store->bind_relation_pages(kDb, kRel, 0, 1663).reason,
                  "relation page lookup is ambiguous, discontinuous, or unreadable");
        // Switched off before the next round. Two active generations would be ambiguous and give
        // the same reason, hiding whether the gap was found.
        exec("UPDATE relation_manifest_generation SET active=0 WHERE generation='" + generation +
             "'");
    }
}

// Both generations hold identical bytes and are still ambiguous: the lookup does not pick one just
// because the contents match. Naming the source and generation settles it.
TEST_F(RelationPagesCrafted, TwoActiveGenerationsAreAmbiguousUnlessPinned) {
    simple_relation("ga", 2, 1);
    simple_relation("gb", 2, 1);
    bool ok = true;
    EXPECT_TRUE(lookup(ok).empty());
    EXPECT_FALSE(ok);
    // The pin consists of tablespace, source and both generation values; the other active
    // generation is then left out.
    EXPECT_EQ(store->lookup_relation_pages(kDb, kRel, 0, ok, 1663, "image:gb", "gb", "gb").size(),
              2u);
    EXPECT_TRUE(ok);
}

TEST_F(RelationPagesCrafted, LogicalCandidateWinsAndMustAgree) {
    const std::string source = "image:g1", generation = "g1";
    const std::string file = page_file("g1/base/16384/16385", 1, 7);
    // Seed 7 equals the relation's file while seed 9 below differs, so the two images of block 0
    // cannot agree with each other.
    const std::string same = page_file("wal/a.img", 1, 7);
    const std::string other = page_file("wal/b.img", 1, 9);
    begin_generation(source, generation);
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 1);
    // The physical candidate names a file that does not exist: it is never read.
    page(source, generation, id, 0, (dir / "missing").string(), 0);
    // With a logical and a physical candidate for block 0, the logical one is chosen. Its
    // authority, complete_fpi, is what entitles it to be used.
    page(source, generation, id, 0, same, 0, "logical", "complete_fpi", 1663, 11);
    seal(generation);
    bool ok = false;
    auto pages = lookup(ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].identity_kind, "logical");
    EXPECT_EQ(pages[0].img_path, same);

    // Without a WHERE clause this reopens the only generation there is, so that another row can be
    // added before it is sealed again.
    exec("UPDATE relation_manifest_generation SET state='collecting',active=0");
    // A second logical candidate for the same block, with bytes 9 against 7. The lookup must
    // refuse and not choose between them.
    page(source, generation, id, 0, other, 0, "logical", "complete_replay", 1663, 12);
    seal(generation);
    EXPECT_TRUE(lookup(ok).empty());
    EXPECT_FALSE(ok);
    (void)file;
}

TEST_F(RelationPagesCrafted, LogicalCandidateWithoutAuthorityFails) {
    const std::string source = "image:g1", generation = "g1";
    const std::string img = page_file("wal/a.img", 1, 7);
    begin_generation(source, generation);
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 1);
    // The image is readable and the only candidate, so the missing authority alone makes the
    // lookup fail. The row is not simply skipped, which would have given an empty success.
    page(source, generation, id, 0, img, 0, "logical", "none", 1663, 11);
    seal(generation);
    bool ok = true;
    EXPECT_TRUE(lookup(ok).empty());
    EXPECT_FALSE(ok);
}

TEST_F(RelationPagesCrafted, DisagreeingPhysicalCandidatesFail) {
    const std::string source = "image:g1", generation = "g1";
    // The first and second file are filled with byte 3 and the last with byte 4, so the paths
    // differ in each case but the contents only in one.
    const std::string a = page_file("g1/base/16384/16385", 1, 3);
    const std::string b = page_file("g1/copy/base/16384/16385", 1, 3);
    const std::string c = page_file("g1/other/base/16384/16385", 1, 4);
    begin_generation(source, generation);
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 1);
    page(source, generation, id, 0, a, 0);
    page(source, generation, id, 0, b, 0);
    seal(generation);
    bool ok = false;
    // Two rows for block 0 give one page: copies that agree are merged.
    EXPECT_EQ(lookup(ok).size(), 1u);
    EXPECT_TRUE(ok);
    exec("UPDATE relation_manifest_generation SET state='collecting',active=0");
    // Once a differing copy joins, no majority decides; the whole lookup fails although two of the
    // three candidates agree.
    page(source, generation, id, 0, c, 0);
    seal(generation);
    EXPECT_TRUE(lookup(ok).empty());
    EXPECT_FALSE(ok);
}

// Each case misplaces block 1 or changes the promised page count while block 0 stays right, so the
// reason reported can be traced to a single difference.
struct BindingCase {
    const char* name;
    const char* page_path;     // relative to the generation folder
    std::int64_t page_offset;  // of block 1
    std::int64_t manifest_pages;
    const char* reason;
};

// Joins the row helpers of the base fixture with a test parameter.
class RelationPagesBinding : public RelationPagesCrafted,
                             public ::testing::WithParamInterface<BindingCase> {};

TEST_P(RelationPagesBinding, MismatchReason) {
    const BindingCase& c = GetParam();
    const std::string source = "image:g1", generation = "g1";
    // This is the file the manifest describes; block 0 is served from it in each case.
    const std::string file = page_file("g1/base/16384/16385", 2, 1);
    // If page_path is the manifest's own path, this writes the same file again with three blocks,
    // so that offset 16384 can be read. The mismatch is then found from the offset and not from a
    // failed read.
    const std::string moved = page_file(std::string("g1/") + c.page_path, 3, 1);
    begin_generation(source, generation);
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", c.manifest_pages);
    page(source, generation, id, 0, file, 0);
    page(source, generation, id, 1, moved, c.page_offset);
    seal(generation);
    const RelationPageBinding binding = store->bind_relation_pages(kDb, kRel, 0, 1663);
    // The pages could be looked up but do not fit the manifest, so the binding remains undecided,
    // in contrast to a missing manifest.
    EXPECT_FALSE(binding.decided);
    EXPECT_FALSE(binding.bound);
    EXPECT_TRUE(binding.manifest_found);
    EXPECT_EQ(binding.reason, c.reason);
}

// In the first case block 1 comes from a .1 file although the manifest row names the first
// segment's path. In the second it sits at 16384 where 1 * 8192 = 8192 is expected. In the third
// path and offset are right, but two pages meet an expected count of three.
const BindingCase kBindingCases[] = {
    {"other_segment_file", "base/16384/16385.1", 8192, 2,
     "physical page provenance does not match the manifest path and offset"},
    {"wrong_offset", "base/16384/16385", 16384, 2,
     "physical page provenance does not match the manifest path and offset"},
    {"fewer_pages_than_manifest", "base/16384/16385", 8192, 3,
     "bound page count does not match the relation manifest"},
};

// The case name becomes the test name, so it may hold only letters, digits and underscores and
// must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, RelationPagesBinding, ::testing::ValuesIn(kBindingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelationPagesCrafted, LegacyModeReadsPlainRows) {
    // No active generation: the older page rows are read as they are, without manifests.
    const std::string file = page_file("legacy/base/16384/16385", 2, 5);
    // The older page table is filled next to cat_filenode_page with the same two locations:
    // offsets 0 and 8192 of one file.
    exec("INSERT INTO zediz_page(offset,img_path) VALUES(0,'" + file + "'),(8192,'" + file + "')");
    for (int b = 0; b < 2; ++b)
        exec(
            "INSERT INTO cat_filenode_page(identity_kind,authority_kind,source_identity,"
            "locator_known,system_identifier,timeline,tablespace_oid,database_oid,"
            "relation_number,fork,block_known,absolute_block_number,img_path,"
            "materialized_offset,score) VALUES('physical','none','legacy',1,0,0,1663," +
            std::to_string(kDb) + "," + std::to_string(kRel) + ",0,1," + std::to_string(b) + ",'" +
            file + "'," + std::to_string(b * 8192) + ",0)");
    bool ok = false;
    const auto pages = lookup(ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pages.size(), 2u);
    // The proof kind comes with a proven generation; a plain row has none, and callers can
    // recognize legacy pages by this.
    EXPECT_TRUE(pages[0].proof_kind.empty());
    EXPECT_EQ(store->list_page_image_locations().size(), 2u);
    bool listed = true;
    // Plain rows can be looked up by relation but do not appear in this listing, which still
    // reports success.
    EXPECT_TRUE(store->list_filenode_pages(listed).empty());
    EXPECT_TRUE(listed);
}

TEST(PagesAgree, EmptyListAndShortReads) {
    // An empty list does not count as agreement, so a caller cannot take "no candidates" for "all
    // equal".
    EXPECT_FALSE(pages_agree({}));
    TempDir dir;
    zediz::testing::write_file(dir / "short", std::string(100, 'x'));
    FilenodePageRecord short_page;
    short_page.img_path = (dir / "short").string();
    // The file has 100 bytes and not a full 8192-byte block. With only one record there is no
    // disagreement, so the false comes from the short read.
    EXPECT_FALSE(pages_agree({short_page}));
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// Without an active, complete generation the lookup works in legacy mode; the rows of a
// generation that is not proven (collecting, failed, or complete but superseded) must not
// be served there, with or without a pin to that generation, and must not disturb the
// plain rows of no generation.
struct UnprovenGenerationCase {
    // The name labels the test; state and active are written as they are into the generation row.
    const char* name;
    const char* state;
    int active;
};

// Reuses the helpers for rows and files and adds only the state under test.
class RelationPagesUnprovenGeneration
    : public RelationPagesCrafted,
      public ::testing::WithParamInterface<UnprovenGenerationCase> {};

TEST_P(RelationPagesUnprovenGeneration, RowsAreNotServedInLegacyMode) {
    const UnprovenGenerationCase& c = GetParam();
    const std::string source = "image:g1", generation = "g1";
    const std::string file = page_file("g1/base/16384/16385", 2, 1);
    begin_generation(source, generation);
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 2);
    // The rows and the file are complete and readable, so nothing but the generation's state can
    // keep them from being served.
    for (int b = 0; b < 2; ++b) page(source, generation, id, b, file, b * 8192);
    // Set directly and not through seal, which would also make the generation active and so
    // proven.
    exec(std::string("UPDATE relation_manifest_generation SET state='") + c.state +
         "',active=" + std::to_string(c.active));

    bool ok = false;
    EXPECT_TRUE(lookup(ok).empty());
    // Unproven rows count as absent, not as damaged: the result is empty but ok is true.
    EXPECT_TRUE(ok);
    // Naming the generation does not help either; a pin selects among proven generations and does
    // not make one proven.
    EXPECT_TRUE(
        store->lookup_relation_pages(kDb, kRel, 0, ok, 1663, source, generation, generation)
            .empty());
    EXPECT_TRUE(ok);

    // Plain rows of no generation, with other bytes, are served alone.
    const std::string plain = page_file("legacy/base/16384/16385", 2, 5);
    // An empty generation and manifest id 0 mark rows outside any generation. They cover the same
    // blocks 0 and 1 as the unproven rows, with bytes 5 and 6 against 1 and 2, so mixing the two
    // would show.
    for (int b = 0; b < 2; ++b) page("path:" + plain, "", 0, b, plain, b * 8192);
    const auto pages = lookup(ok);
    ASSERT_TRUE(ok);
    // Two pages, although four rows now exist for this relation.
    ASSERT_EQ(pages.size(), 2u);
    for (const FilenodePageRecord& p : pages) {
        // The path shows which rows were used, since block numbers are the same in both sets.
        EXPECT_EQ(p.img_path, plain);
        EXPECT_TRUE(p.source_generation.empty());
    }
}

// None of these is both complete and active. The last case shows that a complete state alone is
// not enough.
const UnprovenGenerationCase kUnprovenGenerationCases[] = {
    {"collecting", "collecting", 0},
    {"failed", "failed", 0},
    {"complete_superseded", "complete", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RelationPagesUnprovenGeneration,
                         ::testing::ValuesIn(kUnprovenGenerationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed generation's rows in another tablespace do not make a legacy lookup ambiguous.
TEST_F(RelationPagesCrafted, FailedGenerationInAnotherTablespaceIsNoLegacyLineage) {
    const std::string source = "image:gf", generation = "gf";
    const std::string file = page_file("gf/base/16384/16385", 1, 1);
    begin_generation(source, generation);
    // Manifest and page row both use tablespace 1700, while the plain row added later takes the
    // default 1663.
    const std::int64_t id = manifest(source, generation, 0, "base/16384/16385", 1, 1700);
    page(source, generation, id, 0, file, 0, "physical", "none", 1700);
    exec("UPDATE relation_manifest_generation SET state='failed'");
    const std::string plain = page_file("legacy/base/16384/16385", 1, 5);
    page("path:" + plain, "", 0, 0, plain, 0);
    bool ok = false;
    // The lookup names no tablespace, so rows from both are in reach. If the failed generation's
    // row still counted, the relation would appear in two tablespaces and the lookup could not
    // decide.
    const auto pages = lookup(ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].img_path, plain);
}

}  // namespace
}  // namespace zediz::internal
