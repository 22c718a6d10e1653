// Heap, TOAST, materialized-view, index, FSM and VM pages of the real clusters against
// pageinspect's heap_page_items of the same stored bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "pgformat/heap_page.h"
#include "pgformat/page_header.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Runs the page checks over stored clusters and compares them with what the server listed for the
// same blocks. For each database the parameterized test loads the listed line pointers into a map
// by path and block, then walks the relation list, reads each block from disk and checks the
// parsed result against the map entry. Free-space and visibility forks are checked from their file
// sizes instead. A second test decodes the rows of one catalog file and looks for the server's
// database list among them.
struct OracleLp {
    std::uint32_t off, flags, len;
    std::uint16_t lp;
};

std::string read_block(const std::filesystem::path& file, std::uint64_t block) {
    std::ifstream in(file, std::ios::binary);
    // Block n starts at byte n * 8192, so block 3 starts at 24576.
    in.seekg(static_cast<std::streamoff>(block * 8192));
    std::string bytes(8192, '\0');
    in.read(bytes.data(), 8192);
    // A short read is reported without stopping the test. The string was filled with zeros first,
    // so the caller still gets 8192 bytes.
    EXPECT_EQ(in.gcount(), 8192) << file << " block " << block;
    return bytes;
}

// The pointer is valid only while the string lives unchanged, so callers keep the page in a local
// variable.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

bool all_zero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

class HeapPagesOfCluster : public ::testing::TestWithParam<std::string> {};

TEST_P(HeapPagesOfCluster, NormalLinePointersEqualPageinspectOnEveryBlock) {
    const std::string cluster = GetParam();
    std::size_t heap_blocks = 0, redirects = 0, deads = 0, index_blocks = 0, map_blocks = 0;
    for (const TsvRow& db : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        const auto dir = pg16_cluster(cluster) / "oracle" / *db[0];
        // The vectors keep the row order of the dump, and that order is later compared with the
        // parser's item order.
        std::map<std::pair<std::string, std::uint64_t>, std::vector<OracleLp>> oracle;
        for (const TsvRow& r : read_tsv(dir / "heap_items.tsv")) {
            // The columns are path, block, item number, offset, flags and length; the item number
            // goes last to match the order of the struct's fields.
            oracle[{*r[0], std::stoull(*r[1])}].push_back(
                {static_cast<std::uint32_t>(std::stoul(*r[3])),
                 static_cast<std::uint32_t>(std::stoul(*r[4])),
                 static_cast<std::uint32_t>(std::stoul(*r[5])),
                 static_cast<std::uint16_t>(std::stoul(*r[2]))});
        }
        for (const TsvRow& rel : read_tsv(dir / "relation_blocks.tsv")) {
            const std::string path = *rel[0];
            const char kind = rel[1]->at(0);
            const std::uint64_t blocks = std::stoull(*rel[2]);
            for (std::uint64_t b = 0; b < blocks; ++b) {
                const std::string page = read_block(pg16_data(cluster) / path, b);
                const auto items = list_normal_line_pointers(u8(page), page.size());
                // Zero pages are handled before the relation kind is looked at, because neither
                // the heap nor the index checks hold for them. They do not add to the block counts
                // either.
                if (all_zero(page)) {
                    // Extended but never written before an immediate stop: no page at all.
                    EXPECT_TRUE(items.empty());
                    // A block missing from the dump gets an empty vector from operator[], which
                    // reads as no line pointers. The extra parentheses keep the macro from
                    // splitting its argument at the comma inside the braces.
                    EXPECT_TRUE((oracle[{path, b}].empty()));
                    EXPECT_EQ(check_catalog_page(u8(page), page.size()).reason,
                              "catalog_heap_page_invalid");
                    EXPECT_EQ(classify_block(u8(page), page.size()), BlockKind::none);
                    continue;
                }
                // Tables, TOAST tables and materialized views share the heap page layout, so one
                // set of checks serves all three.
                if (kind == 'r' || kind == 't' || kind == 'm') {
                    ++heap_blocks;
                    const std::vector<OracleLp>& lps = oracle[{path, b}];
                    std::vector<LinePointerItem> want;
                    std::uint64_t unused = 0, redirect = 0, dead = 0;
                    for (const OracleLp& lp : lps) {
                        // Only flag value 1 is a normal item. The target order is offset, length,
                        // item number, flags, which differs from the order in OracleLp.
                        if (lp.flags == 1) want.push_back({lp.off, lp.len, lp.lp, 1});
                        // Each comparison adds 0 or 1, so the three sums count the line pointers
                        // by state.
                        unused += lp.flags == 0;
                        redirect += lp.flags == 2;
                        dead += lp.flags == 3;
                    }
                    EXPECT_EQ(items, want) << path << " block " << b;
                    const CatalogPageCheck check = check_catalog_page(u8(page), page.size());
                    // A failure here ends the test for the whole cluster, since the counts and
                    // items below mean little on a refused page.
                    ASSERT_TRUE(check.ok) << path << " block " << b << ": " << check.reason;
                    EXPECT_EQ(check.items, want);
                    EXPECT_EQ(check.item_count, lps.size());
                    EXPECT_EQ(check.unused_count, unused);
                    EXPECT_EQ(check.redirect_count, redirect) << path << " block " << b;
                    EXPECT_EQ(check.dead_count, dead) << path << " block " << b;
                    redirects += redirect;
                    deads += dead;
                    EXPECT_EQ(classify_block(u8(page), page.size()), BlockKind::relation_page);
                } else if (kind == 'i') {
                    ++index_blocks;
                    EXPECT_TRUE(has_valid_page_header(u8(page), page.size())) << path << " " << b;
                    // The header of an index page is valid, yet the heap test has to refuse it, or
                    // index entries would be listed as table rows.
                    EXPECT_FALSE(is_valid_heap_page(u8(page), page.size())) << path << " " << b;
                    EXPECT_TRUE(items.empty());
                    EXPECT_EQ(classify_block(u8(page), page.size()), BlockKind::relation_page);
                }
            }
            // Free-space and visibility maps: empty heap-shaped pages (or never-written zeros).
            for (const char* fork : {"_fsm", "_vm"}) {
                const auto file = pg16_data(cluster) / (path + fork);
                // Not every relation has these forks; the lower bound on map_blocks at the end
                // makes sure that enough were seen.
                if (!std::filesystem::exists(file)) continue;
                const auto size = std::filesystem::file_size(file);
                for (std::uint64_t b = 0; b < size / 8192; ++b) {
                    const std::string page = read_block(file, b);
                    ++map_blocks;
                    // A map page must pass the heap test exactly when it holds any non-zero byte.
                    EXPECT_EQ(is_valid_heap_page(u8(page), page.size()), !all_zero(page))
                        << file << " block " << b;
                    EXPECT_TRUE(list_normal_line_pointers(u8(page), page.size()).empty());
                }
            }
        }
    }
    // With empty lists the loops would check nothing and still pass, so these bounds demand a real
    // amount of work.
    EXPECT_GT(heap_blocks, 100u);
    EXPECT_GT(index_blocks, 100u);
    EXPECT_GT(map_blocks, 10u);
    if (cluster == "heap_types") {
        EXPECT_GT(redirects, 0u) << "HOT chains were pruned to redirects";
        EXPECT_GT(deads, 0u);
    }
}

TEST(OidNameRowsOfCluster, PgDatabaseRowsGiveTheServersOidsAndNames) {
    // pg_database (global/1262) of the cluster with a user database: every live row's oid
    // and name, as the server listed them.
    std::set<std::pair<std::uint32_t, std::string>> want, got;
    for (const TsvRow& r : read_tsv(pg16_cluster("heap_types") / "oracle" / "databases.tsv")) {
        want.emplace(std::stoul(*r[0]), *r[1]);
    }
    const auto file = pg16_data("heap_types") / "global" / "1262";
    for (std::uint64_t b = 0; b < std::filesystem::file_size(file) / 8192; ++b) {
        const std::string page = read_block(file, b);
        const CatalogPageCheck check = check_catalog_page(u8(page), page.size());
        // The items are decoded only after the page passes, because their offsets and lengths are
        // used directly as positions in the page.
        ASSERT_TRUE(check.ok) << check.reason;
        for (const LinePointerItem& item : check.items) {
            const auto row = decode_oid_name_row(u8(page) + item.offset, item.length);
            ASSERT_TRUE(row.has_value());
            got.emplace(row->oid, row->name);
        }
    }
    // Dead row versions (template0 after initdb's updates) may repeat a name; each live
    // database is among the rows.
    for (const auto& w : want) EXPECT_TRUE(got.count(w)) << w.second;
}

// The cluster name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Clusters, HeapPagesOfCluster, ::testing::ValuesIn(pg16_cluster_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zediz::internal
