// Base-fragment discovery: roots among a selection, the classification of a walked base/
// folder, the segment check of a relation group and its topology text. Real folders, real
// links and real heap pages from the fixture clusters; sizes from sparse files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/base_fragment_discovery.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// 1073741824 bytes, the size of a full PostgreSQL segment of 131072 pages. The LL suffix makes the
// product 64-bit from the start.
constexpr std::int64_t kSegmentBytes = 131072LL * 8192;

// Builds an entry whose fields agree with each other, so a test can spoil one of them and know
// which rule it breaks. Segment and size are what the cases vary.
RelationFileCandidate candidate(std::uint32_t segment, std::int64_t size,
                                std::string path = "") {
    RelationFileCandidate c;
    c.source_path = path.empty() ? "/pg/base/5/16384." + std::to_string(segment) : path;
    c.file_size = size;
    c.entry.source_generation = "g";
    c.entry.materialization_generation = "g";
    c.entry.source_identity = "direct:/pg";
    c.entry.tablespace_oid = 1663;
    c.entry.database_oid = 5;
    c.entry.relation_number = 16384;
    c.entry.segment_no = segment;
    c.entry.file_size = size;
    // A size that is not a whole number of pages is marked with -1: 8192 gives 1, 0 gives 0 and
    // 8193 gives -1.
    c.entry.expected_pages = size % 8192 == 0 ? size / 8192 : -1;
    return c;
}

// One relation group as pairs of segment number and file size, with the expected verdict. The list
// need not be contiguous or free of duplicates, since those are the faults under test.
struct SegmentCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::int64_t>> segments;
    bool ok;
    // Compared only when ok is true; refused cases carry 0 as a filler.
    std::int64_t pages;
    // Compared as exact text, and empty for an accepted group.
    const char* reason;
    const char* missing;  // the list after ";missing_segments="
};

void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class FragmentSegmentCheck : public ::testing::TestWithParam<SegmentCase> {};

// The reason from the check is passed on to the topology text, so both functions are tested on the
// same group and in the order in which their results depend on each other.
TEST_P(FragmentSegmentCheck, VerdictAndTopology) {
    const SegmentCase& c = GetParam();
    std::vector<RelationFileCandidate> group;
    for (const auto& [segment, size] : c.segments) group.push_back(candidate(segment, size));
    const ManifestSegmentCheck check = validate_fragment_segments(group);
    EXPECT_EQ(check.ok, c.ok);
    EXPECT_EQ(check.reason, c.reason);
    if (c.ok) {
        EXPECT_EQ(check.total_pages, c.pages);
    }
    const std::string text = relation_topology_text(group, check.reason);
    // The marker is 18 characters long, so this cuts out what follows it up to the end of the
    // text.
    EXPECT_EQ(text.substr(text.find(";missing_segments=") + 18), c.missing);
}

// In the accepted pair 131072 + 10 = 131082 pages. Only the last segment may be short, and an
// empty file is a valid relation of 0 pages. The missing list runs up to the highest segment
// present: {0, 2} lacks 1 and {1} lacks 0, while a doubled 0 is refused although nothing is
// missing. A size fails when it is no multiple of 8192, such as 8193, or when it exceeds one full
// segment, even by a single page.
INSTANTIATE_TEST_SUITE_P(
    Cases, FragmentSegmentCheck,
    ::testing::Values(
        SegmentCase{"full_then_short", {{0, kSegmentBytes}, {1, 10 * 8192}}, true, 131082, "",
                    "none"},
        SegmentCase{"short_non_final",
                    {{0, 10 * 8192}, {1, 10 * 8192}},
                    false,
                    0,
                    "a non-final source segment is not a full PostgreSQL segment",
                    "none"},
        SegmentCase{"gap", {{0, kSegmentBytes}, {2, 8192}}, false, 0,
                    "source segments are missing, duplicated, or non-contiguous", "1"},
        SegmentCase{"only_segment_one", {{1, 8192}}, false, 0,
                    "source segments are missing, duplicated, or non-contiguous", "0"},
        SegmentCase{"duplicate_segment", {{0, kSegmentBytes}, {0, kSegmentBytes}}, false, 0,
                    "source segments are missing, duplicated, or non-contiguous", "none"},
        SegmentCase{"unaligned", {{0, 8193}}, false, 0,
                    "source segment size or page count is invalid", "none"},
        SegmentCase{"oversized", {{0, kSegmentBytes + 8192}}, false, 0,
                    "source segment size or page count is invalid", "none"},
        SegmentCase{"empty_file", {{0, 0}}, true, 0, "", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FragmentSegmentCheck, EmptyGroupAndInconsistentLocator) {
    EXPECT_EQ(validate_fragment_segments({}).reason, "relation source files are missing");
    // With no files the list of segments stays empty, while the missing list still says "none".
    EXPECT_EQ(relation_topology_text({}, "r"), "r;segments=;missing_segments=none");
    // Sizes and numbers form a valid group, so the changed generation below is the only thing left
    // to refuse.
    std::vector<RelationFileCandidate> group{candidate(0, kSegmentBytes), candidate(1, 8192)};
    group[1].entry.source_generation = "other";
    EXPECT_EQ(validate_fragment_segments(group).reason,
              "source locator or generation is inconsistent");
}

TEST(FragmentTopologyText, ExampleAndListLimit) {
    const std::vector<RelationFileCandidate> two{candidate(0, kSegmentBytes), candidate(2, 8192)};
    // Each segment is written as number:size in bytes, and the gap between 0 and 2 is named.
    EXPECT_EQ(relation_topology_text(two, "why"),
              "why;segments=0:1073741824,2:8192;missing_segments=1");
    std::vector<RelationFileCandidate> forty;
    // Gives the even segments 0 to 78. The text lists the first 32 of them, and the 32nd is 62, so
    // the dots follow there and 64 does not appear.
    for (std::uint32_t s = 0; s < 40; ++s) forty.push_back(candidate(s * 2, 8192));
    const std::string text = relation_topology_text(forty, "r");
    EXPECT_NE(text.find(",62:8192,...;missing_segments="), std::string::npos) << text;
    EXPECT_EQ(text.find("64:8192"), std::string::npos);
    // Missing numbers stop at 31.
    EXPECT_TRUE(text.ends_with(";missing_segments=1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31"))
        << text;
}

// The input is out of order on purpose. Three groups result, sorted by database and then by fork:
// database 4, the main fork of database 5 with its two segments, and its fork 1.
TEST(FragmentCandidateOrder, GroupsByRelationAndSortsSegments) {
    std::vector<RelationFileCandidate> list{candidate(1, 8192), candidate(0, kSegmentBytes)};
    // Same relation number as the two segments and also segment 0, so without the fork in the key
    // it would look like a duplicate segment in their group.
    RelationFileCandidate fsm = candidate(0, 8192, "/pg/base/5/16384_fsm");
    fsm.entry.fork = 1;
    RelationFileCandidate other_db = candidate(0, 8192, "/pg/base/4/16384");
    other_db.entry.database_oid = 4;
    list.push_back(fsm);
    list.push_back(other_db);
    const auto groups = group_fragment_candidates(list);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].front().entry.database_oid, 4u);
    ASSERT_EQ(groups[1].size(), 2u);
    EXPECT_EQ(groups[1][0].entry.segment_no, 0u);
    EXPECT_EQ(groups[1][1].entry.segment_no, 1u);
    EXPECT_EQ(groups[2].front().entry.fork, 1);
}

// A real heap page: block 0 of pg_class of the fresh cluster.
std::string real_heap_page() {
    const std::string bytes = zediz::testing::read_binary(zediz::testing::pg16_data("fresh") /
                                                          "global" / "1262");
    // Cuts the relation down to its first page of 8192 bytes, so tests can build files of an exact
    // number of pages from it.
    return bytes.substr(0, 8192);
}

// Gives each test its own miniature data directory: pg/base with one database folder, and
// pg/global next to it.
class FragmentFolder : public ::testing::Test {
protected:
    void SetUp() override {
        base = tmp.path() / "pg" / "base";
        fs::create_directories(base / "16384");
        fs::create_directories(tmp.path() / "pg" / "global");
    }
    TempDir tmp;
    fs::path base;
};

// A root is found from below, starting at a file or a database folder, and from above, starting at
// the data directory. In each case the answer is the base folder itself.
TEST_F(FragmentFolder, RootsFromFileFolderAndDataDirectory) {
    write_file(base / "16384" / "1259", std::string(8192, '\0'));
    const std::vector<fs::path> expected{base};
    // The file and the folder lead to the same root, which is listed once.
    EXPECT_EQ(find_fragment_roots({(base / "16384" / "1259").string(), base.string()}), expected);
    EXPECT_EQ(find_fragment_roots({(tmp.path() / "pg").string()}), expected);
    EXPECT_EQ(find_fragment_roots({(base / "16384").string()}), expected);
    // A folder named "Base" is not a root; a link to base/ resolves to the real folder.
    fs::create_directories(tmp.path() / "other" / "Base");
    // The name is compared with its letter case, as the file system does.
    EXPECT_TRUE(find_fragment_roots({(tmp.path() / "other" / "Base").string()}).empty());
    fs::create_directory_symlink(base, tmp.path() / "link");
    EXPECT_EQ(find_fragment_roots({(tmp.path() / "link").string()}), expected);
    // An empty or absent selection adds nothing and raises no error, so one bad entry does not
    // spoil the rest.
    EXPECT_TRUE(find_fragment_roots({"", (tmp.path() / "missing").string()}).empty());
}

// One walk over a folder with a file of each kind. Relation files become candidates and unfamiliar
// files become observations. The map file of the database folder, the link named like a relation
// and the file under base/0 show up in neither list.
TEST_F(FragmentFolder, ClassificationOfEveryKindOfFile) {
    const std::string page = real_heap_page();
    write_file(base / "16384" / "2619", page + page);
    write_file(base / "16384" / "2619_fsm", std::string(3 * 8192, '\0'));
    write_file(base / "16384" / "2619.1", page);
    write_file(base / "16384" / "pg_filenode.map", std::string(524, '\0'));
    write_file(base / "16384" / "notes.txt", std::string(100, 'n'));
    // The four extra bytes make the size no multiple of 8192, yet the two whole pages before them
    // are still recognized.
    write_file(base / "16384" / "pages.dat", page + page + "tail");
    // A sparse file has its full length without taking the disk space. At 70000000 bytes it goes
    // over the limit for validation.
    zediz::testing::sparse_resize(base / "16384" / "1259.bak", 70 * 1000 * 1000);
    fs::create_symlink(base / "16384" / "2619", base / "16384" / "3000");
    fs::create_directories(base / "0");
    write_file(base / "0" / "1234", page);
    fs::create_directories(base / "global");
    write_file(base / "global" / "1262", page);
    write_file(base / "global" / "pg_filenode.map", std::string(512, '\0'));

    std::vector<RelationFileCandidate> candidates;
    std::vector<FragmentIngestObservation> observations;
    walk_fragment_roots({base.string()}, {base.string()}, "gen", candidates, &observations);

    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(fs::path(c.source_path).filename().string());
    // The walk promises no order, so the names are sorted; "." comes before "_" in ASCII, which
    // puts 2619.1 ahead of 2619_fsm.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"2619", "2619.1", "2619_fsm"}));
    for (const auto& c : candidates) {
        EXPECT_EQ(c.entry.proof_kind, "direct_file");
        EXPECT_EQ(c.entry.source_generation, "gen");
        EXPECT_EQ(c.entry.materialization_status, "source_complete");
        EXPECT_EQ(c.entry.tablespace_oid, 1663u);
        EXPECT_EQ(c.entry.database_oid, 16384u);
        // The identity is built from the data directory, the parent of base, so files from all its
        // databases share one source.
        EXPECT_EQ(c.entry.source_identity, "direct:" + (tmp.path() / "pg").string());
        if (c.entry.relative_path == "base/16384/2619_fsm") {
            EXPECT_EQ(c.entry.fork, 1);
        }
        if (c.entry.relative_path == "base/16384/2619.1") {
            EXPECT_EQ(c.entry.segment_no, 1u);
        }
    }

    // Files of base/global/ are neither candidates nor dropped: each is an ignored name.
    ASSERT_EQ(observations.size(), 5u);
    // Fixes which observation stands at which index: digits sort before letters, so the entries
    // under base/16384 come ahead of those under base/global.
    std::sort(observations.begin(), observations.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    const FragmentIngestObservation& bak = observations[0];
    EXPECT_EQ(bak.relative_path, "base/16384/1259.bak");
    EXPECT_EQ(bak.category, "ignored_name");
    EXPECT_EQ(bak.reason, "non_canonical_relation_filename_validation_capped");
    // A capped file gets no hash, and an empty string says so. Its page count comes from the size
    // alone: 70000000 / 8192 is 8544, rounded down.
    EXPECT_EQ(bak.content_sha256, "");
    EXPECT_EQ(bak.total_pages, 70 * 1000 * 1000 / 8192);
    const FragmentIngestObservation& notes = observations[1];
    EXPECT_EQ(notes.relative_path, "base/16384/notes.txt");
    EXPECT_EQ(notes.category, "ignored_name");
    EXPECT_EQ(notes.reason, "non_canonical_relation_filename");
    // 100 bytes do not fill one page, so there is nothing to validate and no hash is given.
    EXPECT_EQ(notes.total_pages, 0);
    EXPECT_EQ(notes.content_sha256, "");
    EXPECT_EQ(notes.fork, -1);
    const FragmentIngestObservation& pages = observations[2];
    EXPECT_EQ(pages.category, "valid_page_unattributed");
    // Both pages pass validation but the name gives no relation number, so the database is known
    // from the folder while the relation stays open. The hash covers the whole file, including the
    // tail.
    EXPECT_EQ(pages.valid_page_count, 2);
    EXPECT_EQ(pages.database_oid, 16384u);
    EXPECT_EQ(pages.content_sha256,
              zediz::testing::sha256sum_of(base / "16384" / "pages.dat"));
    const FragmentIngestObservation& global = observations[3];
    EXPECT_EQ(global.relative_path, "base/global/1262");
    EXPECT_EQ(global.category, "ignored_name");
    EXPECT_EQ(global.reason, "non_canonical_relation_filename");
    // The numeric name is not trusted in this place: database and relation stay 0 and the fork -1,
    // although the page itself is valid and counted.
    EXPECT_EQ(global.database_oid, 0u);
    EXPECT_EQ(global.relation_number, 0u);
    EXPECT_EQ(global.fork, -1);
    EXPECT_EQ(global.valid_page_count, 1);
    EXPECT_EQ(global.total_pages, 1);
    EXPECT_EQ(global.content_sha256, zediz::testing::sha256sum_of(base / "global" / "1262"));
    EXPECT_EQ(observations[4].relative_path, "base/global/pg_filenode.map");
    EXPECT_EQ(observations[4].category, "ignored_name");
}

TEST_F(FragmentFolder, WithoutObservationListOnlyCandidates) {
    write_file(base / "16384" / "1259", std::string(8192, '\0'));
    write_file(base / "16384" / "notes.txt", "x");
    std::vector<RelationFileCandidate> candidates;
    // The observation list is optional. With a null pointer notes.txt is passed over without a
    // trace, and the candidates are collected as usual.
    walk_fragment_roots({base.string()}, {base.string()}, "gen", candidates, nullptr);
    EXPECT_EQ(candidates.size(), 1u);  // met twice, counted once
}

// A file in global/ belongs to no single database, so its database number is 0, and it gets
// tablespace 1664 where files under base/ get 1663.
TEST_F(FragmentFolder, GlobalFileOfADataDirectory) {
    write_file(tmp.path() / "pg" / "global" / "1262", std::string(8192, '\0'));
    RelationFileManifestEntry entry;
    ASSERT_TRUE(classify_direct_relation_file(tmp.path() / "pg" / "global" / "1262", "g", entry));
    EXPECT_EQ(entry.tablespace_oid, 1664u);
    EXPECT_EQ(entry.database_oid, 0u);
    EXPECT_EQ(entry.relative_path, "global/1262");
    EXPECT_EQ(entry.expected_pages, 1);
    // Lies in the right folder but has no relation number as its name, so it is refused.
    write_file(tmp.path() / "pg" / "global" / "pg_control", "x");
    EXPECT_FALSE(
        classify_direct_relation_file(tmp.path() / "pg" / "global" / "pg_control", "g", entry));
}

TEST_F(FragmentFolder, Pg16VersionFile) {
    // Only the exact three bytes "16" and a line feed are accepted. A missing line feed, a
    // carriage return, another version or a second line feed each fail, so the file is compared
    // whole and not parsed as a number.
    const struct {
        const char* bytes;
        bool ok;
    } cases[] = {{"16\n", true}, {"16", false}, {"16\r\n", false}, {"15\n", false}, {"16\n\n", false}};
    for (const auto& c : cases) {
        write_file(tmp.path() / "PG_VERSION", c.bytes);
        EXPECT_EQ(is_pg16_version_file(tmp.path() / "PG_VERSION"), c.ok) << c.bytes;
    }
    EXPECT_FALSE(is_pg16_version_file(tmp.path() / "missing"));
    fs::create_symlink(tmp.path() / "PG_VERSION", tmp.path() / "link");
    EXPECT_FALSE(is_pg16_version_file(tmp.path() / "link"));
}

}  // namespace
}  // namespace zediz::internal
