// The fragment classifier on every tuple of the visibility fixture clusters, judged against
// the server: the oracle took each tuple's header with pageinspect from a restarted copy
// before anything read the tables there, then the rows a fresh SELECT sees. Each table holds
// one kind of tuple; the expected verdicts are listed per kind below.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/fragment_generation_proof.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using zediz::testing::pg16_cluster;
using zediz::testing::pg16_data;
using zediz::testing::read_binary;
using zediz::testing::read_tsv;

struct KindExpectation {
    const char* table;
    std::uint16_t first_lp;
    std::uint16_t last_lp;
    bool server_sees;
    TupleVisibility verdict;
    const char* reason;
};

constexpr auto V = TupleVisibility::visible;
constexpr auto I = TupleVisibility::invisible;
constexpr auto U = TupleVisibility::unproven;

// Every tuple of the fixture, by kind. Rows with server_sees true and verdict unproven are the
// rows hint bits alone cannot prove.
const KindExpectation kKinds[] = {
    {"committed_read", 1, 3, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"committed_unread", 1, 3, true, U, "fragment_catalog_xmin_without_hint"},
    {"aborted_read", 1, 2, false, I, "fragment_catalog_xmin_invalid_hint"},
    {"aborted_unread", 1, 2, false, U, "fragment_catalog_xmin_without_hint"},
    {"deleted_read", 1, 2, false, I, "fragment_catalog_xmax_committed_hint"},
    {"deleted_read", 3, 3, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"deleted_unread", 1, 2, false, U, "fragment_catalog_xmax_without_hint"},
    {"delete_aborted_read", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"delete_aborted_unread", 1, 2, true, U, "fragment_catalog_xmax_without_hint"},
    {"updated_read", 1, 2, false, U, "fragment_catalog_ctid_not_self"},
    {"updated_read", 3, 4, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"updated_indexed", 1, 2, false, U, "fragment_catalog_ctid_not_self"},
    {"updated_indexed", 3, 4, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"update_aborted", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"update_aborted", 3, 4, false, I, "fragment_catalog_xmin_invalid_hint"},
    {"locked_update", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"locked_share", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"locked_key_share", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"frozen", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"multixact_locked", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"multixact_deleted", 1, 2, false, U, "fragment_catalog_xmax_updater_multi_unproven"},
    {"in_progress_insert", 1, 2, false, U, "fragment_catalog_xmin_without_hint"},
    {"in_progress_delete", 1, 2, true, U, "fragment_catalog_xmax_without_hint"},
};

// The kinds of the direct-road fixture that hint bits alone decide: rows whose lockers ended
// and were vacuumed (the invalid hint over the lock bits, or the xmax cleared) and the rows
// of a rolled-back UPDATE and ALTER TABLE, read since.
const KindExpectation kDirectFixtureKinds[] = {
    {"locked_update_vacuumed", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"locked_share_vacuumed", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"locked_key_share_vacuumed", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"fk_parent_single", 1, 2, true, V, "fragment_catalog_xmax_lock_only"},
    {"fk_parent_multi", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"multixact_locked_vacuumed", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"update_aborted", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
    {"update_aborted", 3, 4, false, I, "fragment_catalog_xmin_invalid_hint"},
    {"alter_aborted", 1, 2, true, V, "fragment_catalog_xmax_invalid_hint"},
};

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) |
           (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

struct OracleHeader {
    std::string xmin, xmax, ctid;
    int infomask = 0, infomask2 = 0;
};

using TupleKey = std::tuple<std::string, std::uint32_t, std::uint16_t>;  // table, block, lp

struct ClusterCase {
    const char* cluster;
    const KindExpectation* kinds;
    std::size_t kind_count;
    bool every_tuple_has_a_kind;
};

void PrintTo(const ClusterCase& c, std::ostream* out) { *out << c.cluster; }

class FragmentVisibilityOnCluster : public ::testing::TestWithParam<ClusterCase> {
  protected:
    void SetUp() override {
        const auto oracle = pg16_cluster(GetParam().cluster) / "oracle";
        std::string db_oid;
        for (const auto& row : read_tsv(oracle / "databases.tsv"))
            if (row.at(1) == "fixture") db_oid = *row.at(0);
        ASSERT_FALSE(db_oid.empty());
        for (const auto& row : read_tsv(oracle / db_oid / "relations.tsv"))
            if (row.at(1) == "public" && row.at(3) == "r") paths[*row.at(2)] = *row.at(6);
        for (const auto& row : read_tsv(oracle / "tuple_headers.tsv")) {
            if (row.at(3) != "1") continue;  // only normal line pointers carry a tuple
            const TupleKey key{*row.at(0), std::stoul(*row.at(1)),
                               static_cast<std::uint16_t>(std::stoul(*row.at(2)))};
            headers[key] = {*row.at(4), *row.at(5), *row.at(6), std::stoi(*row.at(7)),
                            std::stoi(*row.at(8))};
        }
        for (const auto& row : read_tsv(oracle / "visible_rows.tsv")) {
            const std::string& ctid = *row.at(1);  // "(block,lp)"
            const auto comma = ctid.find(',');
            visible.insert({*row.at(0), std::stoul(ctid.substr(1, comma - 1)),
                            static_cast<std::uint16_t>(std::stoul(ctid.substr(comma + 1)))});
        }
        ASSERT_FALSE(headers.empty());
        ASSERT_FALSE(visible.empty());
    }

    std::map<std::string, std::string> paths;
    std::map<TupleKey, OracleHeader> headers;
    std::set<TupleKey> visible;
};

TEST_P(FragmentVisibilityOnCluster, EveryTupleMatchesItsKindAndNeverContradictsTheServer) {
    const char* const cluster = GetParam().cluster;
    const FragmentGenerationProof proof;
    std::map<TupleKey, std::pair<TupleVisibility, std::string>> judged;
    for (const auto& [table, path] : paths) {
        const std::string file = read_binary(pg16_data(cluster) / path);
        ASSERT_EQ(file.size() % 8192, 0u) << table;
        const auto pages = static_cast<std::uint32_t>(file.size() / 8192);
        for (std::uint32_t block = 0; block < pages; ++block) {
            const std::string page = file.substr(std::size_t{block} * 8192, 8192);
            const std::uint16_t lower = u16_at(page, 12);
            for (std::uint16_t lp = 1; 24u + 4u * lp <= lower; ++lp) {
                const std::uint32_t item = u32_at(page, 24 + 4 * (lp - 1));
                const std::uint32_t off = item & 0x7FFF, flags = (item >> 15) & 3, len = item >> 17;
                if (flags != 1) continue;
                ASSERT_LE(off + len, 8192u);
                TupleHeaderSummary summary;
                std::string reason;
                const auto verdict = classify_fragment_tuple_visibility(
                    proof, reinterpret_cast<const std::uint8_t*>(page.data()) + off, len,
                    {block, lp, pages}, &summary, &reason);
                const TupleKey key{table, block, lp};
                judged[key] = {verdict, reason};

                // The summary is the header the server shows for the same bytes.
                const auto oracle = headers.find(key);
                ASSERT_NE(oracle, headers.end()) << table << " lp " << lp;
                EXPECT_EQ(std::to_string(summary.xmin), oracle->second.xmin);
                EXPECT_EQ(std::to_string(summary.xmax), oracle->second.xmax);
                EXPECT_EQ(summary.infomask, oracle->second.infomask) << table << " lp " << lp;
                EXPECT_EQ(summary.infomask2, oracle->second.infomask2);
                EXPECT_EQ("(" + std::to_string(summary.ctid_block) + "," +
                              std::to_string(summary.ctid_offset) + ")",
                          oracle->second.ctid);

                const bool server_sees = visible.count(key) != 0;
                if (verdict == TupleVisibility::visible) {
                    EXPECT_TRUE(server_sees) << table << " lp " << lp << " " << reason;
                }
                if (verdict == TupleVisibility::invisible) {
                    EXPECT_FALSE(server_sees) << table << " lp " << lp << " " << reason;
                }
            }
        }
    }
    EXPECT_EQ(judged.size(), headers.size());

    std::size_t expected_tuples = 0;
    for (std::size_t k = 0; k < GetParam().kind_count; ++k) {
        const KindExpectation& kind = GetParam().kinds[k];
        for (std::uint16_t lp = kind.first_lp; lp <= kind.last_lp; ++lp) {
            ++expected_tuples;
            const TupleKey key{kind.table, 0, lp};
            const auto got = judged.find(key);
            ASSERT_NE(got, judged.end()) << kind.table << " lp " << lp;
            EXPECT_EQ(tuple_visibility_name(got->second.first),
                      std::string(tuple_visibility_name(kind.verdict)))
                << kind.table << " lp " << lp;
            EXPECT_EQ(got->second.second, kind.reason) << kind.table << " lp " << lp;
            EXPECT_EQ(visible.count(key) != 0, kind.server_sees) << kind.table << " lp " << lp;
        }
    }
    if (GetParam().every_tuple_has_a_kind) {
        EXPECT_EQ(expected_tuples, judged.size()) << "a tuple of the fixture has no kind listed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FragmentVisibilityOnCluster,
    ::testing::Values(ClusterCase{"tuple_visibility", kKinds, std::size(kKinds), true},
                      ClusterCase{"tuple_visibility_direct", kDirectFixtureKinds,
                                  std::size(kDirectFixtureKinds), false}),
    [](const ::testing::TestParamInfo<ClusterCase>& info) {
        return std::string(info.param.cluster);
    });

// The versions of one relation's pg_class row, in physical order, as the fragment classifier
// must judge them.
struct ClassVersionExpectation {
    bool server_sees;
    TupleVisibility verdict;
    const char* reason;
};
struct ClassRowKind {
    const char* cluster;
    const char* database;
    const char* relname;
    std::vector<ClassVersionExpectation> versions;
};

// The pg_class rows of tables altered by a transaction that did not commit: a rolled-back
// ALTER TABLE and one cut off by a crash, both read since, and a table created by the crashed
// transaction. Each altered table has the version its creating transaction replaced, the one
// the server sees (its xmax is the transaction that failed, its ctid names that transaction's
// version) and that failed version.
const ClassRowKind kClassRowKinds[] = {
    {"tuple_visibility_direct",
     "fixture",
     "alter_aborted",
     {{false, U, "fragment_catalog_ctid_not_self"},
      {true, V, "fragment_catalog_xmax_invalid_hint"},
      {false, I, "fragment_catalog_xmin_invalid_hint"}}},
    {"crash_recovery",
     "fixture",
     "altered",
     {{false, U, "fragment_catalog_ctid_not_self"},
      {true, V, "fragment_catalog_xmax_invalid_hint"},
      {false, I, "fragment_catalog_xmin_invalid_hint"}}},
    {"crash_recovery",
     "fixture",
     "crashed_new",
     // The first version was replaced inside the crashed transaction: its ctid names the
     // second and no xmax hint says that replacement failed, so hint bits alone leave it
     // unproven although its own xmin carries the aborted hint.
     {{false, U, "fragment_catalog_ctid_not_self"},
      {false, I, "fragment_catalog_xmin_invalid_hint"}}},
};

// Every pg_class tuple of every database of the clusters, judged from its stored bytes, never
// contradicts the rows the server's fresh SELECT of pg_class sees.
TEST(FragmentVisibilityOfPgClass, EveryRowAgreesWithTheServerAndAlteredTablesKeepTheirRow) {
    const FragmentGenerationProof proof;
    // cluster, database name, relname -> (server sees, verdict, reason) in physical order
    std::map<std::tuple<std::string, std::string, std::string>,
             std::vector<std::tuple<bool, TupleVisibility, std::string>>>
        versions;
    for (const char* cluster : {"tuple_visibility", "tuple_visibility_direct", "crash_recovery"}) {
        const auto oracle = pg16_cluster(cluster) / "oracle";
        for (const auto& database : read_tsv(oracle / "databases.tsv")) {
            const auto dir = oracle / *database.at(0);
            std::string path;
            for (const auto& row : read_tsv(dir / "relations.tsv"))
                if (*row.at(0) == "1259") path = *row.at(6);
            ASSERT_FALSE(path.empty()) << cluster << " " << *database.at(1);
            std::set<std::string> seen;  // "(block,lp)"
            for (const auto& row : read_tsv(dir / "catalog_class.tsv")) seen.insert(*row.at(0));
            const std::string file = read_binary(pg16_data(cluster) / path);
            ASSERT_EQ(file.size() % 8192, 0u);
            const auto pages = static_cast<std::uint32_t>(file.size() / 8192);
            std::size_t judged = 0;
            for (std::uint32_t block = 0; block < pages; ++block) {
                const std::string page = file.substr(std::size_t{block} * 8192, 8192);
                const std::uint16_t lower = u16_at(page, 12);
                for (std::uint16_t lp = 1; 24u + 4u * lp <= lower; ++lp) {
                    const std::uint32_t item = u32_at(page, 24 + 4 * (lp - 1));
                    const std::uint32_t off = item & 0x7FFF, len = item >> 17;
                    if (((item >> 15) & 3) != 1) continue;
                    ASSERT_LE(off + len, 8192u);
                    std::string reason;
                    const auto verdict = classify_fragment_tuple_visibility(
                        proof, reinterpret_cast<const std::uint8_t*>(page.data()) + off, len,
                        {block, lp, pages}, nullptr, &reason);
                    ++judged;
                    const std::string ctid =
                        "(" + std::to_string(block) + "," + std::to_string(lp) + ")";
                    const bool server_sees = seen.count(ctid) != 0;
                    if (verdict == TupleVisibility::visible) {
                        EXPECT_TRUE(server_sees) << cluster << " " << ctid << " " << reason;
                    }
                    if (verdict == TupleVisibility::invisible) {
                        EXPECT_FALSE(server_sees) << cluster << " " << ctid << " " << reason;
                    }
                    // relname (name, 64 bytes) follows the oid at the start of the data.
                    const std::size_t data = off + static_cast<std::uint8_t>(page[off + 22]);
                    const std::string relname = page.substr(data + 4, 64).c_str();
                    versions[{cluster, *database.at(1), relname}].emplace_back(server_sees, verdict,
                                                                               reason);
                }
            }
            EXPECT_GT(judged, seen.size() / 2) << cluster << " " << *database.at(1);
        }
    }
    for (const ClassRowKind& kind : kClassRowKinds) {
        const auto got = versions.find({kind.cluster, kind.database, kind.relname});
        ASSERT_NE(got, versions.end()) << kind.cluster << " " << kind.relname;
        ASSERT_EQ(got->second.size(), kind.versions.size()) << kind.cluster << " " << kind.relname;
        for (std::size_t i = 0; i < kind.versions.size(); ++i) {
            const auto& [server_sees, verdict, reason] = got->second[i];
            EXPECT_EQ(server_sees, kind.versions[i].server_sees) << kind.relname << " " << i;
            EXPECT_EQ(tuple_visibility_name(verdict),
                      std::string(tuple_visibility_name(kind.versions[i].verdict)))
                << kind.cluster << " " << kind.relname << " " << i;
            EXPECT_EQ(reason, kind.versions[i].reason) << kind.relname << " " << i;
        }
    }
}

}  // namespace
}  // namespace zediz::internal
