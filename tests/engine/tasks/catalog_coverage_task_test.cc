// The recovery task on damaged copies of real clusters: what the catalog could not rebuild
// is named with its reason in the coverage report (task_metadata and the tables document's
// last member), the readiness is never "ready" then and the last progress says the catalog is
// incomplete; everything else is rebuilt. A clean cluster rebuilds whole. Every input is a
// copy, compared before and after.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalog/catalog_coverage_report.h"
#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::CatalogCoverageReport;
using zediz::internal::parse_catalog_coverage_report;

// The expected oids are looked up here, in the fixture's own records, and not in the damaged copy
// or in the report under test.
fs::path oracle(const std::string& cluster) { return pg16_cluster(cluster) / "oracle"; }

// Takes the first row whose second column is the name and returns its oid as text. An unknown name
// records a test failure and gives empty text, which std::stoul in the sort below would throw on.
std::string database_oid(const std::string& cluster, const std::string& name) {
    for (const TsvRow& d : read_tsv(oracle(cluster) / "databases.tsv"))
        if (*d[1] == name) return *d[0];
    ADD_FAILURE() << "no database " << name;
    return {};
}

std::string relation_oid(const std::string& cluster, const std::string& database,
                         const std::string& relname) {
    // Only rows with "public" in the second column count, so a relation of the same name in
    // another schema is not picked.
    for (const TsvRow& r :
         read_tsv(oracle(cluster) / database_oid(cluster, database) / "relations.tsv"))
        if (*r[2] == relname && *r[1] == "public") return *r[0];
    ADD_FAILURE() << "no relation " << relname;
    return {};
}

// The oid of the cluster's one user tablespace (its folder in pg_tblspc).
std::string tablespace_oid(const std::string& cluster) {
    // Returns the first entry met, and directory order is unspecified, so the answer is only
    // definite while there is one. It reads the fixture and not the copy, so it still works after
    // a case has removed the folder from its copy.
    for (const auto& entry : fs::directory_iterator(pg16_data(cluster) / "pg_tblspc"))
        return entry.path().filename().string();
    ADD_FAILURE() << "no tablespace in " << cluster;
    return {};
}

// One gap as the report writes it: database and relation by name ("" for the whole database).
struct Gap {
    // The reason may still hold oid marks; with_oids fills them in just before the comparison.
    std::string database, relation, reason;
};

struct GapCase {
    const char* what;
    const char* cluster;
    // Damages the copy; may add to the expected gaps what only the damage knows.
    std::function<void(const fs::path& data, std::vector<Gap>& gaps)> damage;
    // The road the report must name: "direct" or "base_fragment".
    const char* road;
    // Why the direct road was not taken; empty in the cases that take it.
    const char* direct_refused;
    std::vector<Gap> gaps;
    bool names_known = true;  // pg_database was read (the input holds global/)
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.what; }

const std::string kDoubt = "catalog_row_visibility_unproven detail=";

// Reasons name oids as "<db:name>" and "<tablespace>", filled in from the fixture when the
// case runs (the cases are listed before any fixture exists).
std::string with_oids(const std::string& cluster, std::string text) {
    // Each pass replaces one mark with the looked-up oid, so searching again from the start comes
    // to an end. For "<db:second>" at 0, end is 10: the name is the 6 characters from 4, and 11
    // characters are replaced.
    for (std::size_t at; (at = text.find("<db:")) != std::string::npos;) {
        const std::size_t end = text.find('>', at);
        text.replace(at, end + 1 - at, database_oid(cluster, text.substr(at + 4, end - at - 4)));
    }
    // One mark at most is replaced here; 12 is the length of "<tablespace>".
    if (const std::size_t at = text.find("<tablespace>"); at != std::string::npos)
        text.replace(at, 12, tablespace_oid(cluster));
    return text;
}

std::vector<GapCase> gap_cases() {
    const std::string tablespace_gap = "database_in_other_tablespace tablespace=<tablespace>";
    return {
        {"a clean cluster", "catalog_multixact", {}, "direct", "", {}},
        {"100 bytes cut off a database's pg_attribute",
         "catalog_multixact",
         [](const fs::path& data, std::vector<Gap>&) {
             // Losing 100 bytes leaves a length that is no multiple of the 8192-byte page, hence
             // the refusal for an invalid file size.
             const fs::path file =
                 data / "base" / database_oid("catalog_multixact", "second") / "1249";
             fs::resize_file(file, fs::file_size(file) - 100);
         },
         "base_fragment",
         "relation_file_size_invalid",
         // On the fragment road mt's versions after its ALTER carry no commit hint.
         {{"fixture", "mt", kDoubt + "fragment_catalog_ctid_not_self"},
          {"second", "", "catalog_relmap_unavailable"}}},
        {"a database's pg_class file removed",
         "catalog_multixact",
         [](const fs::path& data, std::vector<Gap>&) {
             // Unlike the cut file, a missing one keeps the direct road: only this database
             // becomes a gap, and mt in the other database is rebuilt.
             fs::remove(data / "base" / database_oid("catalog_multixact", "second") / "1259");
         },
         "direct",
         "",
         {{"second", "", "catalog_file_missing path=base/<db:second>/1259"}}},
        {"checksums on, a byte of a relname changed",
         "catalog_gaps",
         [](const fs::path& data, std::vector<Gap>& gaps) {
             const fs::path file = data / "base" / database_oid("catalog_gaps", "second") / "1259";
             std::string bytes = read_file(file);
             // The first match decides both the byte changed and the block expected in the reason.
             const std::size_t at = bytes.find("second_a");
             // This leaves only the lambda, not the test. Without it, npos + 7 would wrap round to
             // index 6 and an unrelated byte would be changed.
             ASSERT_NE(at, std::string::npos);
             // The last letter is overwritten in place, so lengths and offsets on the page stay as
             // they were and only the stored checksum stops matching.
             bytes[at + 7] = 'x';
             write_file(file, bytes);
             // The block follows from the byte offset: a match at 20000 lies in block 2. The gap
             // is appended after the tsdb one, and the test sorts them later.
             gaps.push_back(
                 {"second", "",
                  "catalog_page_checksum_mismatch rel=1259 block=" + std::to_string(at / 8192)});
         },
         "base_fragment",
         "tablespaces_present",
         {{"tsdb", "", tablespace_gap}}},
        {"checksums on, half a pg_attribute page zeroed, no tablespace folder",
         "catalog_gaps",
         [](const fs::path& data, std::vector<Gap>& gaps) {
             // With the folder gone the refusal is about checksums and no longer about
             // tablespaces, yet tsdb must still be reported with its tablespace's oid.
             fs::remove_all(data / "pg_tblspc" / tablespace_oid("catalog_gaps"));
             // The last page, where the tables' columns were added.
             const fs::path file = data / "base" / database_oid("catalog_gaps", "second") / "1249";
             // Blocks count from 0: a file of 40960 bytes has 5 pages, so the last is block 4.
             const std::size_t block = fs::file_size(file) / 8192 - 1;
             std::string bytes = read_file(file);
             // Only the second half is zeroed, so the page header with its checksum stays. For
             // block 4 that is bytes 36864 up to 40960.
             std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(block * 8192 + 4096),
                       bytes.begin() + static_cast<std::ptrdiff_t>(block * 8192 + 8192), '\0');
             write_file(file, bytes);
             gaps.push_back(
                 {"second", "",
                  "catalog_page_checksum_mismatch rel=1249 block=" + std::to_string(block)});
         },
         "base_fragment",
         "data_checksums_enabled",
         {{"tsdb", "", tablespace_gap}}},
        {"only base/ given",
         "catalog_multixact",
         [](const fs::path& data, std::vector<Gap>&) {
             // Without global/ there is no pg_database to read, so this case sets names_known to
             // false: the gap carries the database's oid but an empty name.
             for (const char* folder : {"global", "pg_wal", "pg_xact", "pg_multixact"})
                 fs::remove_all(data / folder);
         },
         "base_fragment",
         "no_data_directory",
         {{"fixture", "mt", kDoubt + "fragment_catalog_ctid_not_self"}},
         false},
        {"a database in a user tablespace",
         "catalog_gaps",
         {},
         "base_fragment",
         "tablespaces_present",
         {{"tsdb", "", tablespace_gap}}},
        {"killed with committed tables lacking hint bits",
         "catalog_killed",
         {},
         "base_fragment",
         "cluster_not_shut_down",
         {{"fixture", "lost_one", kDoubt + "fragment_catalog_xmin_without_hint"},
          {"fixture", "lost_two", kDoubt + "fragment_catalog_ctid_not_self"},
          {"fixture", "lost_three", kDoubt + "fragment_catalog_xmin_without_hint"}}},
    };
}

class CatalogCoverageTask : public ::testing::TestWithParam<GapCase> {};

// Runs one case from damaged copy to released task, then checks the stored report, the progress
// message, the readiness and the tables document against the same list of gaps.
TEST_P(CatalogCoverageTask, EachDamageIsAGapWithItsReasonAndTheRestIsRebuilt) {
    const GapCase& c = GetParam();
    WorkRoot root;
    TempDir input;
    const fs::path data = input / "data";
    copy_tree(pg16_data(c.cluster), data);
    // The parameter is const and the damage may append gaps, so the case works on its own list.
    std::vector<Gap> expected = c.gaps;
    // An empty std::function means an undamaged copy; calling it would throw.
    if (c.damage) c.damage(data, expected);
    // Taken after the damage, so that only writes by the task can make the final comparison fail.
    const std::string before = tree_snapshot(data);

    const std::int64_t id = create_task({data.string()});
    ASSERT_GT(id, 0);
    ASSERT_EQ(wait_terminal(id), 2) << zediz_last_error_message();  // AWAITING_SELECTION
    TaskProgress progress{};
    // Read once the task has stopped at its selection state, so the message is the last one.
    zediz_task_get_progress(id, &progress);
    const fs::path db = root / "tasks" / std::to_string(id) / "task.db";
    const std::string stored =
        sqlite_value(db, "SELECT value FROM task_metadata WHERE key='catalog_coverage_report'");
    const std::optional<CatalogCoverageReport> report = parse_catalog_coverage_report(stored);
    ASSERT_TRUE(report) << stored;
    EXPECT_EQ(report->road, c.road);
    EXPECT_EQ(report->direct_refused, c.direct_refused);

    // Gaps are compared by index, so the expected ones are put in the report's order: database
    // oid, then relation oid. Oids compare as numbers, since as text "9999" would follow "16384".
    // A whole-database gap counts as relation 0 and comes first in its database.
    std::sort(expected.begin(), expected.end(), [&](const Gap& a, const Gap& b) {
        const auto key = [&](const Gap& g) {
            return std::pair(std::stoul(database_oid(c.cluster, g.database)),
                             g.relation.empty()
                                 ? 0ul
                                 : std::stoul(relation_oid(c.cluster, g.database, g.relation)));
        };
        return key(a) < key(b);
    });
    // Must stop the test on a mismatch, because the loop indexes the report by the expected count.
    ASSERT_EQ(report->gaps.size(), expected.size()) << stored;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Gap& e = expected[i];
        const auto& gap = report->gaps[i];
        EXPECT_EQ(std::to_string(gap.database_oid), database_oid(c.cluster, e.database));
        EXPECT_EQ(gap.database_name, c.names_known ? e.database : std::string());
        // Relation oid 0 in the report stands for the whole database and matches an empty relation
        // name here.
        EXPECT_EQ(
            gap.relation_oid == 0 ? std::string() : std::to_string(gap.relation_oid),
            e.relation.empty() ? std::string() : relation_oid(c.cluster, e.database, e.relation));
        // Expected even when database names are unknown, as relation names do not depend on
        // global/.
        EXPECT_EQ(gap.relation_name, e.relation);
        EXPECT_EQ(gap.reason, with_oids(c.cluster, e.reason));
    }

    const bool complete = expected.empty();
    EXPECT_EQ(report->complete(), complete);
    EXPECT_STREQ(progress.message, complete ? "catalog ready" : "catalog ready (incomplete)");
    const std::string readiness =
        sqlite_value(db, "SELECT value FROM task_metadata WHERE key='recovery_readiness'");
    if (complete)
        EXPECT_EQ(readiness, "ready");
    else
        EXPECT_EQ(readiness, "partial_ready");
    // The caller owns this string. It is copied and freed before the check on its content, so a
    // failing check cannot leak it.
    char* tables = zediz_task_get_tables_json(id);
    ASSERT_NE(tables, nullptr);
    const std::string document = tables;
    zediz_free_string(tables);
    // Compares from the last such key to the end, which proves that the member closes the document
    // and repeats the stored report byte for byte. If the key were absent, substr would throw.
    EXPECT_EQ(document.substr(document.rfind(",\"catalog_coverage\":")),
              ",\"catalog_coverage\":" + stored + "}");
    zediz_task_release(id);
    // Compared after the release, so writes made while releasing the task would show as well.
    EXPECT_EQ(tree_snapshot(data), before) << "the input was written";
}

INSTANTIATE_TEST_SUITE_P(Copies, CatalogCoverageTask, ::testing::ValuesIn(gap_cases()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and must
                             // be unique. Two descriptions that differ only in punctuation would
                             // therefore collide.
                             std::string name;
                             // The cast matters because std::isalnum is undefined for negative
                             // char values.
                             for (const char ch : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// An ingest that found pages but could not use them fails with its own reason (code 99); one
// that found nothing to ingest is code 4.
TEST(RecoveryIngestCodes, AFailedIngestSaysWhyAndAnEmptyOneIsCodeFour) {
    WorkRoot root;
    TempDir input;
    // A second segment without its first: a relation whose topology has a gap, set aside.
    const fs::path lone = input / "lone" / "base" / "16384";
    fs::create_directories(lone);
    // One page from a real cluster file, so the ingest does find a page and fails over the missing
    // first segment, not over unreadable content.
    write_file(lone / "16385.1",
               read_file(pg16_data("catalog_multixact") / "global" / "1262").substr(0, 8192));
    fs::create_directories(input / "empty" / "base");
    // The folder holds a file, but none named like a relation, so there is nothing to ingest.
    write_file(input / "empty" / "base" / "notes.txt", "no relation files");
    struct Case {
        const char* folder;
        std::int32_t code;
        std::string message;
    };
    for (const Case& c : {Case{"lone", 99,
                               "ingest failed: base fragment contains no complete relation "
                               "topology"},
                          Case{"empty", 4, kNoHeapPagesText}}) {
        SCOPED_TRACE(c.folder);
        const std::int64_t id = create_task({(input / c.folder).string()});
        ASSERT_GT(id, 0);
        // Both inputs end in the same state; only the error code and message tell them apart.
        EXPECT_EQ(wait_terminal(id), 6);
        // The last error is read before the release and before the next task is created, so it
        // belongs to this one.
        EXPECT_EQ(zediz_last_error_code(), c.code);
        EXPECT_EQ(zediz_last_error_message(), c.message);
        zediz_task_release(id);
    }
}

}  // namespace
}  // namespace zediz::testing
