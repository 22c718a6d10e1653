// The rescue stage after stages 1 and 2a over disk images of a real stopped PostgreSQL 16
// cluster ("heap_types": user tables, an unlogged table, indexes): an ext4 file system of its
// data directory, the same with a table's file removed, a cluster stopped without a
// checkpoint, and random bytes holding the WAL segment, two copies of a catalog table and a
// torn copy of one of its blocks. Oracles: the cluster's control file values, the WAL oracle
// (record ends and the block keys each names), relations.tsv, and the relation files' own
// blocks read straight from the data directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/sha256.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2b_stage.h"
#include "support/pg16_fixtures.h"
#include "support/s2b_recount.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// The relation paths, file numbers and count limits written into the tests below hold for this
// cluster, so pointing the name at another one means revising them too.
constexpr char kCluster[] = "heap_types";

using BlockKey =
    std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;  // spc, db, rel, fork, block

// Expected WAL facts of one cluster. Records are keyed by their end because PostgreSQL stamps a
// page with the end position of the last WAL record that changed it, so a page's LSN can be looked
// up directly.
struct WalOracle {
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    std::map<uint64_t, std::pair<uint64_t, std::set<BlockKey>>> by_end;  // end -> (start, keys)
};

// Joins two oracle files: the records file gives start and end, the blocks file names its record
// by start only. The records must therefore be read first, and a block row whose start is unknown
// makes at() throw.
WalOracle wal_oracle(const std::string& cluster) {
    WalOracle o;
    std::istringstream control(read_binary(pg16_cluster(cluster) / "oracle" / "control.csv"));
    std::string header, values;
    std::getline(control, header);
    std::getline(control, values);
    // Splits on bare commas with no quoting, so a value holding a comma would shift the fixed
    // positions 2 and 7 used below. A row with too few fields throws in at().
    std::vector<std::string> fields;
    std::istringstream cells(values);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    o.system_id = std::stoull(fields.at(2));
    o.timeline = static_cast<uint32_t>(std::stoul(fields.at(7)));
    std::map<uint64_t, uint64_t> end_of;
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "wal_records.tsv")) {
        const uint64_t start = parse_lsn(*r[0]);
        const uint64_t end = parse_lsn(*r[1]);
        end_of[start] = end;
        // A record that touches no block still gets an entry here, with an empty key set, and so
        // can never prove a page.
        o.by_end[end].first = start;
    }
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "wal_blocks.tsv")) {
        const uint64_t end = end_of.at(parse_lsn(*r[0]));
        // Columns 2 to 6 must follow the order of BlockKey: tablespace, database, relation, fork,
        // block.
        o.by_end[end].second.insert(
            {static_cast<uint32_t>(std::stoul(*r[2])), static_cast<uint32_t>(std::stoul(*r[3])),
             static_cast<uint32_t>(std::stoul(*r[4])), static_cast<uint32_t>(std::stoul(*r[5])),
             static_cast<uint32_t>(std::stoul(*r[6]))});
    }
    return o;
}

// The page header starts with the LSN as two 32-bit halves, the high one first, each in host byte
// order. Halves 1 and 0x01000028 give 0x101000028. The caller must pass at least 8 bytes, since
// the length is not checked.
uint64_t lsn_of(std::string_view page) {
    uint32_t high = 0, low = 0;
    std::memcpy(&high, page.data(), 4);
    std::memcpy(&low, page.data() + 4, 4);
    return (uint64_t{high} << 32) | low;
}

// One block of a relation file of the data directory.
struct FileBlock {
    // Built from the file's path and the block's offset, not from the page bytes, so it is
    // independent of what the scan concludes.
    BlockKey key;
    std::string bytes;
};

// Cuts relation files into blocks. A non-empty `only` must equal the path relative to the data
// directory, such as base/16384/16401. Blocks of one file come in ascending order from 0, but the
// order of files is whatever the directory walk yields.
std::vector<FileBlock> relation_blocks(const fs::path& data, const std::string& only = "") {
    std::vector<FileBlock> out;
    // The whole file name must match, so names such as PG_VERSION or pg_control are skipped, and
    // so are later segments like 16384.1, whose blocks would otherwise be numbered from 0 again.
    const std::regex name(R"(([0-9]+)(_fsm|_vm|_init)?)");
    for (const char* top : {"global", "base"}) {
        for (const auto& e : fs::recursive_directory_iterator(data / top)) {
            if (!e.is_regular_file()) continue;
            std::smatch m;
            const std::string leaf = e.path().filename().string();
            if (!std::regex_match(leaf, m, name)) continue;
            const std::string relative = fs::relative(e.path(), data).string();
            if (!only.empty() && relative != only) continue;
            const bool global = std::string(top) == "global";
            // Shared relations under global belong to no database and use 0. Under base the parent
            // folder's name is the database number.
            const uint32_t db =
                global ? 0 : static_cast<uint32_t>(std::stoul(e.path().parent_path().filename()));
            // An unmatched group compares as an empty string and falls through to 0, the main
            // fork.
            const uint32_t fork = m[2] == "_fsm" ? 1 : m[2] == "_vm" ? 2 : m[2] == "_init" ? 3 : 0;
            const std::string bytes = read_binary(e.path());
            // A tail shorter than a block is dropped: a file of 16484 bytes yields blocks 0 and 1
            // and leaves its last 100 bytes out.
            for (size_t at = 0; at + 8192 <= bytes.size(); at += 8192) {
                // 1664 and 1663 are PostgreSQL's fixed numbers for the pg_global and pg_default
                // tablespaces.
                out.push_back({{global ? 1664u : 1663u, db, static_cast<uint32_t>(std::stoul(m[1])),
                                fork, static_cast<uint32_t>(at / 8192)},
                               bytes.substr(at, 8192)});
            }
        }
    }
    return out;
}

// Runs stages 1, 2a and 2b over `image` in `task`; fails the test when one fails.
S2bRescueResult scan(ScanTask& task, const fs::path& image, std::string& generation) {
    // The stages must run in this order, because the later ones work on the generation that stage
    // 1 returns. Checks here are EXPECT, as a fatal gtest assertion cannot be used in a function
    // returning a value; callers therefore assert on the result's ok themselves.
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(task.store(), {image.string()}, {}, {});
    EXPECT_TRUE(s1.ok) << s1.error;
    generation = s1.generation;
    const S2aEvidenceResult s2a = run_scan_stage_s2a(task.store(), generation, {}, {});
    EXPECT_TRUE(s2a.ok) << s2a.error;
    S2bRescueResult s2b = run_scan_stage_s2b(task.store(), generation, {}, {});
    EXPECT_TRUE(s2b.ok) << s2b.error;
    // Every image scanned through this helper also has to pass the store's audit and a recount of
    // the counters, so tests with few checks of their own still cover both.
    std::string report, error;
    EXPECT_TRUE(task.store().audit_s2b_generation(generation, report, &error)) << error;
    const std::string recount = s2b_counter_recount(task, generation);
    EXPECT_TRUE(s2b_recount_agrees(recount)) << recount;
    return s2b;
}

// Returns each column as text, with NULL turned into an empty string, so callers cannot tell the
// two apart. Callers that index [0][0] use COUNT queries, which always give one row.
std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // The statement stays null when preparing failed; the loop is then skipped and finalizing null
    // does nothing.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        out.push_back(row);
    }
    sqlite3_finalize(statement);
    return out;
}

// The rescued contents the relation set of `key` holds for its block.
std::vector<std::string> variants_of(ScanTask& task, const std::string& g, const WalOracle& o,
                                     const BlockKey& key) {
    const auto [spc, db, rel, fork, blk] = key;
    std::vector<std::string> pages;
    // The store keeps the 64-bit system id as two 32-bit halves: 0x100000007 is searched as
    // system_hi 1 and system_lo 7. Matching system id and timeline as well as the relation keeps
    // out blocks attributed to another cluster.
    for (const auto& row :
         rows(task.store().connection(),
              "SELECT v.content_id FROM scan_s2b_v2_block_variant v JOIN scan_s2b_v2_relation_set "
              "r ON "
              "r.id=v.relation_set_id WHERE r.scan_generation='" +
                  g + "' AND r.system_hi=" + std::to_string(o.system_id >> 32) +
                  " AND r.system_lo=" + std::to_string(o.system_id & 0xffffffffu) +
                  " AND r.timeline=" + std::to_string(o.timeline) +
                  " AND r.spc=" + std::to_string(spc) + " AND r.db=" + std::to_string(db) +
                  " AND r.rel=" + std::to_string(rel) + " AND r.fork=" + std::to_string(fork) +
                  " AND v.absolute_block=" + std::to_string(blk))) {
        RescuedPage page;
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(task.store().read_rescued_page(g, std::stoll(row[0]), page, bytes, &error))
            << error;
        pages.emplace_back(bytes.begin(), bytes.end());
    }
    return pages;
}

// What stages 1 and 2a recovered from an image. The tests use it to limit their demands on stage
// 2b to blocks whose evidence was really found.
struct Carved {
    std::set<std::string> relation_sha;
    // Start addresses of the WAL pages found, comparable with record positions rounded down to
    // 8192.
    std::set<uint64_t> wal_pages;
    std::set<uint64_t> record_ends;  // of the records stage 2a decoded
};
Carved carved(ScanTask& task, const std::string& g) {
    Carved c;
    for (const auto& r :
         rows(task.store().connection(), "SELECT sha256 FROM scan_artifact WHERE generation='" + g +
                                             "' AND candidate_kind='relation'")) {
        c.relation_sha.insert(r[0]);
    }
    // Duplicates count too: only the presence of an address matters, and the set folds repeats.
    for (const auto& r : rows(task.store().connection(),
                              "SELECT page_addr_hi,page_addr_lo FROM scan_wal_page_evidence WHERE "
                              "scan_generation='" +
                                  g + "' AND validation_state IN ('accepted','duplicate')")) {
        c.wal_pages.insert((std::stoull(r[0]) << 32) | std::stoull(r[1]));
    }
    for (const auto& r :
         rows(task.store().connection(),
              "SELECT end_hi,end_lo FROM scan_wal_record WHERE scan_generation='" + g + "'")) {
        c.record_ends.insert((std::stoull(r[0]) << 32) | std::stoull(r[1]));
    }
    return c;
}

// The oracle record whose end is the page's LSN and names `key`, when all its WAL pages were
// carved.
const std::set<BlockKey>* proven_record(const WalOracle& o, const Carved& c, const FileBlock& b) {
    // Both the LSN and the key must agree. A record ending at the page's LSN but naming other
    // blocks proves nothing about this one. The pointer returned refers into the oracle, which
    // must outlive it.
    const uint64_t lsn = lsn_of(b.bytes);
    const auto found = o.by_end.find(lsn);
    if (lsn == 0 || found == o.by_end.end() || found->second.second.count(b.key) == 0)
        return nullptr;
    // Visits each WAL page the record touches, from the page holding its start. A record from
    // 0x01001F00 to 0x01002100 needs pages 0x01000000 and 0x01002000; had it ended at exactly
    // 0x01002000, the second would not be needed, as the end is exclusive.
    for (uint64_t p = found->second.first & ~8191ULL; p < lsn; p += 8192) {
        if (c.wal_pages.count(p) == 0) return nullptr;
    }
    return &found->second.second;
}

// Image and placement file are both named after `name`, so two images in one folder need different
// names. The script's error output is merged into the captured text and shown when it fails.
fs::path make_ext4(const TempDir& dir, const fs::path& data, const std::string& name) {
    const fs::path image = dir / (name + ".img");
    const auto script = source_root() / "tools" / "scan" / "build_ext4_image.sh";
    const CommandResult made =
        run_command(shell_quote(script.string()) + " " + shell_quote(data.string()) + " " +
                    shell_quote(image.string()) + " 96M " +
                    shell_quote((dir / (name + ".placement")).string()) + " 2>&1");
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return image;
}

// Walks the real blocks and keeps those that were carved and that a fully carved record names.
// Each of them must be held byte for byte under the key its file path gives.
TEST(S2bImages, CleanImagePoolsEveryProvenBlock) {
    TempDir dir;
    const fs::path image = make_ext4(dir, pg16_data(kCluster), "clean");
    ScanTask task;
    std::string g;
    const S2bRescueResult r = scan(task, image, g);
    ASSERT_TRUE(r.ok) << r.error;
    const WalOracle o = wal_oracle(kCluster);
    const Carved c = carved(task, g);
    size_t proven = 0, multiple = 0, undecoded = 0;
    for (const FileBlock& b : relation_blocks(pg16_data(kCluster))) {
        const std::string sha = sha256_hex(b.bytes);
        // Matching by digest finds a block wherever it lay in the image; a block that was not
        // carved cannot be expected in the pool.
        if (c.relation_sha.count(sha) == 0) continue;
        const std::set<BlockKey>* keys = proven_record(o, c, b);
        if (keys == nullptr) continue;
        // Records whose carved pages stage 2a did not decode are its matter, counted apart.
        if (c.record_ends.count(lsn_of(b.bytes)) == 0) {
            ++undecoded;
            continue;
        }
        ++proven;
        const std::vector<std::string> variants = variants_of(task, g, o, b.key);
        // Searches instead of comparing the whole list, since a block may have more than one
        // variant.
        EXPECT_NE(std::find(variants.begin(), variants.end(), b.bytes), variants.end())
            << std::get<1>(b.key) << "/" << std::get<2>(b.key) << " fork " << std::get<3>(b.key)
            << " block " << std::get<4>(b.key);
        // When a record names several blocks, the LSN alone cannot tell which of them this page
        // is. The page must then be marked multiple and be assigned to every named block as an
        // alternative.
        if (keys->size() < 2) continue;
        ++multiple;
        for (const auto& s : rows(
                 task.store().connection(),
                 "SELECT id,assignment_state FROM scan_s2b_v2_page_source WHERE scan_generation='" +
                     g + "' AND artifact_sha256='" + sha + "'")) {
            EXPECT_EQ(s[1], "multiple");
            std::set<BlockKey> kept;
            for (const auto& a : rows(task.store().connection(),
                                      "SELECT spc,db,rel,fork,absolute_block,assignment_kind FROM "
                                      "scan_s2b_v2_page_assignment WHERE page_source_id=" +
                                          s[0])) {
                kept.insert({static_cast<uint32_t>(std::stoul(a[0])),
                             static_cast<uint32_t>(std::stoul(a[1])),
                             static_cast<uint32_t>(std::stoul(a[2])),
                             static_cast<uint32_t>(std::stoul(a[3])),
                             static_cast<uint32_t>(std::stoul(a[4]))});
                EXPECT_EQ(a[5], "alternative");
            }
            // Every block the oracle names must be among the assignments; additional ones are not
            // refused here.
            for (const BlockKey& k : *keys) EXPECT_EQ(kept.count(k), 1u);
        }
    }
    // The loop skips blocks at several points, so this lower bound keeps the test from passing on
    // an almost empty selection.
    EXPECT_GT(proven, 500u);
    // Keeps the excused blocks below a twentieth of the proven ones: with 600 proven, at most 29
    // may be undecoded.
    EXPECT_LT(undecoded, proven / 20) << undecoded;
    std::printf("proven blocks %zu, of records stage 2a did not decode %zu\n", proven, undecoded);
    EXPECT_GT(multiple, 0u);
    // The unlogged table's pages carry LSN 0: in the pool, never attributed.
    size_t unlogged = 0;
    for (const FileBlock& b : relation_blocks(pg16_data(kCluster), "base/16384/16408")) {
        for (const auto& s :
             rows(task.store().connection(),
                  "SELECT assignment_state,reason_token FROM scan_s2b_v2_page_source WHERE "
                  "scan_generation='" +
                      g + "' AND artifact_sha256='" + sha256_hex(b.bytes) + "'")) {
            EXPECT_EQ(s[0], "none");
            EXPECT_EQ(s[1], "page_lsn_zero");
            ++unlogged;
        }
    }
    // Without a matching source the loop above would have checked nothing.
    EXPECT_GE(unlogged, 1u);
}

// Scans two images of the same data directory, one with a table's file deleted. Deleting in ext4
// drops the file's entry but does not wipe its blocks, so the rescue must give the same result for
// both.
TEST(S2bImages, RemovedTableKeepsItsVariants) {
    TempDir dir;
    const fs::path clean = make_ext4(dir, pg16_data(kCluster), "clean");
    const fs::path removed = make_ext4(dir, pg16_data(kCluster), "deleted");
    const std::string file = "base/16384/16401";  // table "hot"
    // The data directory is the root of the image's file system, so the path relative to it only
    // needs a leading slash. The -w option opens the image for writing.
    const CommandResult rm = run_command("debugfs -w -R " + shell_quote("rm /" + file) + " " +
                                         shell_quote(removed.string()) + " 2>&1");
    ASSERT_EQ(rm.exit_code, 0) << rm.output;
    ScanTask clean_task, removed_task;
    std::string cg, rg;
    ASSERT_TRUE(scan(clean_task, clean, cg).ok);
    ASSERT_TRUE(scan(removed_task, removed, rg).ok);
    const WalOracle o = wal_oracle(kCluster);
    size_t checked = 0;
    // The expected blocks come from the data directory, where the file still exists.
    for (const FileBlock& b : relation_blocks(pg16_data(kCluster), file)) {
        const std::vector<std::string> before = variants_of(clean_task, cg, o, b.key);
        const std::vector<std::string> after = variants_of(removed_task, rg, o, b.key);
        // Two empty lists also agree here; the count after the loop makes sure that some page was
        // really compared.
        EXPECT_EQ(after, before) << std::get<4>(b.key);
        for (const std::string& page : after) {
            EXPECT_EQ(page, b.bytes);
            ++checked;
        }
    }
    EXPECT_GE(checked, 1u);
}

// Asks only that the stages finish and find pages on a cluster that was not shut down cleanly; no
// block is compared with an oracle.
TEST(S2bImages, ClusterStoppedWithoutCheckpointPublishes) {
    TempDir dir;
    const fs::path image = make_ext4(dir, pg16_data("immediate_stop"), "crash");
    ScanTask task;
    std::string g;
    const S2bRescueResult r = scan(task, image, g);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.candidate_count, 0u);
}

TEST(S2bImages, DuplicateAndTornCopies) {
    const fs::path data = pg16_data(kCluster);
    const std::string file = "base/16384/1247";  // pg_type
    const WalOracle o = wal_oracle(kCluster);
    const std::vector<FileBlock> blocks = relation_blocks(data, file);
    ASSERT_GE(blocks.size(), 3u);
    // The torn block: one whose LSN ends a record naming it, its tuple area changed.
    Carved all;
    // Pretends that every WAL page of every oracle record was carved, so proven_record tests only
    // the LSN and the key. This runs before the image exists, when nothing has been scanned yet.
    for (const auto& [end, record] : o.by_end)
        for (uint64_t p = record.first & ~8191ULL; p < end; p += 8192) all.wal_pages.insert(p);
    // The value blocks.size() stands for "none found"; the loop ends at the first block that
    // qualifies.
    size_t n = blocks.size();
    for (size_t i = 0; i < blocks.size() && n == blocks.size(); ++i)
        if (proven_record(o, all, blocks[i]) != nullptr) n = i;
    ASSERT_LT(n, blocks.size());
    std::string torn = blocks[n].bytes;
    // XOR with a nonzero value changes every byte in the range. The LSN in the first 8 bytes
    // stays, so the damaged page still points to the same record and becomes a rival variant of
    // the same block.
    for (size_t i = 7000; i < 8000; ++i) torn[i] = static_cast<char>(torn[i] ^ 0x5a);

    // The fixed seed gives the same noise on every run.
    std::mt19937_64 generator(9);
    std::string image(64ULL << 20, '\0');
    for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t v = generator();
        std::memcpy(&image[i], &v, 8);
    }
    const std::string segment = read_binary(data / "pg_wal" / "000000010000000000000001");
    // Positions count 512-byte sectors, and the odd gaps vary the alignment against the 16 sectors
    // of a page. Modulo 16 the segment starts at 3, the first copy at 3 + 5 = 8, the second at 8 +
    // 3 = 11 and the torn page at 11 + 4 = 15.
    uint64_t sector = 3;
    // Replacing as many bytes as are inserted overwrites the noise in place and keeps the image's
    // size.
    image.replace(sector * 512, segment.size(), segment);
    sector += segment.size() / 512 + 5;
    const std::string relation = read_binary(data / file);
    for (int copy = 0; copy < 2; ++copy) {
        image.replace(sector * 512, relation.size(), relation);
        sector += relation.size() / 512 + 3 + static_cast<uint64_t>(copy);
    }
    image.replace(sector * 512, torn.size(), torn);
    TempDir dir;
    write_file(dir / "noise.img", image);

    ScanTask task;
    std::string g;
    const S2bRescueResult r = scan(task, dir / "noise.img", g);
    ASSERT_TRUE(r.ok) << r.error;
    sqlite3* db = task.store().connection();
    for (const FileBlock& b : blocks) {
        const auto sources =
            rows(db,
                 "SELECT COUNT(*),COUNT(DISTINCT content_id) FROM scan_s2b_v2_page_source WHERE "
                 "artifact_sha256='" +
                     sha256_hex(b.bytes) + "'");
        // Two occurrences must share one stored content. The torn page has another digest and is
        // not counted here.
        EXPECT_EQ(sources[0][0], "2") << std::get<4>(b.key);
        EXPECT_EQ(sources[0][1], "1") << std::get<4>(b.key);
    }
    // With 3 blocks there are 2 * 3 + 1 = 7 occurrences and 3 + 1 = 4 contents, a difference of 3.
    EXPECT_EQ(r.valid_page_occurrences - r.unique_contents, blocks.size());
    const BlockKey key = blocks[n].key;
    const std::vector<std::string> variants = variants_of(task, g, o, key);
    // Three copies of this block lie in the image, but the two intact ones are the same content
    // and make a single variant.
    ASSERT_EQ(variants.size(), 2u);
    EXPECT_NE(std::find(variants.begin(), variants.end(), blocks[n].bytes), variants.end());
    EXPECT_NE(std::find(variants.begin(), variants.end(), torn), variants.end());
    // Used as a scalar in the queries below, so it should match just one set: the table's main
    // fork.
    const std::string set = "(SELECT id FROM scan_s2b_v2_relation_set WHERE scan_generation='" + g +
                            "' AND db=16384 AND rel=1247 AND fork=0)";
    // The index serves as the block number because all blocks come from one file, in order from 0.
    const std::string block_text = std::to_string(n);
    // One overlay branch for each of the two variants, both on top of the base that leaves the
    // disputed block out.
    EXPECT_EQ(rows(db,
                   "SELECT COUNT(*) FROM scan_s2b_v2_branch o JOIN scan_s2b_v2_branch p ON "
                   "p.id=o.parent_branch_id "
                   "WHERE o.relation_set_id=" +
                       set + " AND o.kind='single_block_overlay' AND o.overlay_block=" +
                       block_text + " AND p.kind='rescue_nonconflict_base'")[0][0],
              "2");
    // The base must list the disputed block as missing instead of choosing a variant. Start and
    // end are equal because the range includes its end.
    EXPECT_EQ(rows(db,
                   "SELECT COUNT(*) FROM scan_s2b_v2_missing_range m JOIN scan_s2b_v2_branch b ON "
                   "b.id=m.branch_id "
                   "WHERE b.relation_set_id=" +
                       set + " AND b.kind='rescue_nonconflict_base' AND m.start_block=" +
                       block_text + " AND m.end_block=" + block_text +
                       " AND m.reason_token='variant_unresolved'")[0][0],
              "1");
    // Gaps are recorded on the base, not repeated on overlays. The query spans all relation sets,
    // not only this one.
    EXPECT_EQ(rows(db,
                   "SELECT COUNT(*) FROM scan_s2b_v2_missing_range m JOIN scan_s2b_v2_branch b ON "
                   "b.id=m.branch_id "
                   "WHERE b.kind='single_block_overlay'")[0][0],
              "0");
}

}  // namespace
}  // namespace zediz::internal
