// Stage S1 and S2a over the disk images of tools/pg16/build_scan_images.sh (CTest fixture
// scan_images), made of the clusters scan_source (fast stop) and scan_source_crash (immediate
// stop): a WAL premise on the server's own pages; every page of every relation file and every
// WAL page the oracle's records occupy found at its sector on clean.img and crash.img, every
// other artifact inside some file; the removed table's pages carved from deleted.img's free
// space; and the S2a evidence of clean.img held record by record, block by block and page by
// page against the server's pg_walinspect oracles and an independent recount.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pgformat/page_header.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2a_wal_windows.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Scans disk images whose contents are known in advance and checks what the stages found against
// three sources: the placement listing that tells where each file block lies, the cluster's own
// files, and the oracle tables written by the server. Placement and page_sector turn a page of a
// file into a sector, and artifacts_of gives the carved artifact at that sector, so the two can be
// compared byte by byte. The fixture's scan runs S1 in a fresh task and also checks that the image
// was left untouched. The S2a test builds on such a scan and joins records, block references and
// pages by LSN.
fs::path images() { return fixture_root() / "scan"; }

// Indexed by the resource manager number stored in scan_wal_record, so the order is part of the
// data: 0 is XLOG and 10 is Heap. An entry moved or inserted would shift all names after it.
const char* const kRmgrNames[] = {"XLOG",     "Transaction",   "Storage",   "CLOG",
                                  "Database", "Tablespace",    "MultiXact", "RelMap",
                                  "Standby",  "Heap2",         "Heap",      "Btree",
                                  "Hash",     "Gin",           "Gist",      "Sequence",
                                  "SPGist",   "BRIN",          "CommitTs",  "ReplicationOrigin",
                                  "Generic",  "LogicalMessage"};

// An empty cell in the middle is kept, but one after a final separator is dropped: "a||b" gives
// three cells and "a|b|" two. Callers therefore check the number of cells before they index.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, separator);) out.push_back(cell);
    return out;
}

// file -> (4 KiB file block -> file-system block), from the image's placement listing.
using Placement = std::map<std::string, std::map<uint64_t, uint64_t>>;
// A line holds the file name, a tab and then pairs separated by blanks; the pair 6:1000 says that
// block 6 of the file lies in file-system block 1000.
Placement placement(const std::string& image) {
    Placement out;
    std::ifstream in(images() / (image + ".placement"));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        // The entry is made before the tab is looked at, so a file without any blocks is still
        // listed, with an empty map.
        auto& map = out[line.substr(0, tab)];
        if (tab == std::string::npos) continue;
        std::istringstream pairs(line.substr(tab + 1));
        for (std::string pair; pairs >> pair;) {
            const size_t colon = pair.find(':');
            map[std::stoull(pair.substr(0, colon))] = std::stoull(pair.substr(colon + 1));
        }
    }
    return out;
}

// The sector where page k of a file lies whole (its two file-system blocks adjacent), or 0.
uint64_t page_sector(const std::map<uint64_t, uint64_t>& blocks, uint64_t k) {
    // A page is 8 KiB and a block 4 KiB, so page k covers blocks 2k and 2k + 1: page 3 needs
    // blocks 6 and 7. If they lie at 1000 and 1001, the page starts at sector 1000 * 8 = 8000.
    const auto first = blocks.find(2 * k), second = blocks.find(2 * k + 1);
    // A hole in the file or two blocks lying apart means that no run of sectors holds the page
    // whole, so callers skip it.
    if (first == blocks.end() || second == blocks.end() || second->second != first->second + 1)
        return 0;
    return first->second * 8;
}

// Marks pages that were allocated but never filled; they have no header for a scan to recognise.
// An empty view counts as zero too.
bool all_zero(std::string_view bytes) {
    return bytes.find_first_not_of('\0') == std::string_view::npos;
}

struct Artifact {
    std::string kind;
    std::string path;  // below the task folder
};
// Keyed by the sector where the artifact starts, which is how the tests get from an expected page
// to what was carved there.
std::map<uint64_t, Artifact> artifacts_of(ScanTask& task, const std::string& generation) {
    std::map<uint64_t, Artifact> out;
    std::istringstream rows(task.cli(
        "SELECT virtual_sector,candidate_kind,relative_path FROM scan_artifact WHERE generation='" +
        generation + "'"));
    for (std::string line; std::getline(rows, line);) {
        const auto f = split(line, '|');
        if (f.size() != 3) continue;
        std::string path = f[2];
        // Stored paths may use backslashes; they become slashes so that the path can be appended
        // to the task folder.
        for (char& c : path) c = c == '\\' ? '/' : c;
        out[std::stoull(f[0])] = {f[1], path};
    }
    return out;
}

struct Stamp {
    std::string sha256;
    struct stat st {};
};
// Hash and file status together show whether a scan wrote to its source image. Reading moves at
// most the access time, which expect_unchanged leaves out.
Stamp stamp(const fs::path& path) {
    Stamp s;
    s.sha256 = sha256sum_of(path);
    ::stat(path.c_str(), &s.st);
    return s;
}
void expect_unchanged(const Stamp& before, const fs::path& path) {
    const Stamp after = stamp(path);
    EXPECT_EQ(after.sha256, before.sha256);
    EXPECT_EQ(after.st.st_size, before.st.st_size);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    // The change time also moves when a file is rewritten and its modification time set back,
    // which hash, size and modification time would not reveal.
    EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
    EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec);
}

// Takes main files, forks and further segments, such as base/5/16384, base/5/16384_vm and
// global/1262.1, but no other file of those folders, such as PG_VERSION, because regex_match needs
// the whole name to fit.
const std::regex kRelationFile(R"((base/[0-9]+|global)/[0-9]+(_fsm|_vm|_init)?(\.[0-9]+)?)");
// The three groups are timeline, high half of the LSN and segment number within that half; the
// second and third give the address of the segment's first byte.
const std::regex kWalFile(R"(pg_wal/([0-9A-F]{8})([0-9A-F]{8})([0-9A-F]{8}))");

// Returns the first column of the row named scan, which is also the name of that database's oracle
// folder, or an empty string if there is no such row.
std::string scan_database(const std::string& cluster) {
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv"))
        if (*r[1] == "scan") return *r[0];
    return "";
}

// The file path of a relation of database "scan" from the oracle.
std::string relation_path(const std::string& cluster, const std::string& name) {
    // Names are looked up in column 2 and paths in column 6; the first match wins. An unknown name
    // gives an empty path, which the callers assert against before they open anything.
    const fs::path file =
        pg16_cluster(cluster) / "oracle" / scan_database(cluster) / "relations.tsv";
    for (const TsvRow& r : read_tsv(file))
        if (*r[2] == name) return *r[6];
    return "";
}

// Column 1 is the end of a record. A page carries the end of the last record that changed it as
// its LSN, so this set is what page LSNs are looked up in.
std::set<uint64_t> oracle_record_ends(const std::string& cluster) {
    std::set<uint64_t> out;
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "wal_records.tsv"))
        out.insert(parse_lsn(*r[1]));
    return out;
}

// Checks the premise of the S2a evidence without any scan: on the server's own files, a page LSN
// equals the end of some record exactly. If this fails, the image tests cannot hold either.
TEST(ScanSourceClusters, CatalogPagesCarryTheEndOfAnOracleRecord) {
    for (const char* cluster : {"scan_source", "scan_source_crash"}) {
        SCOPED_TRACE(cluster);
        const std::set<uint64_t> ends = oracle_record_ends(cluster);
        ASSERT_FALSE(ends.empty());
        for (const char* catalog : {"pg_namespace", "pg_attribute", "pg_database", "pg_class"}) {
            SCOPED_TRACE(catalog);
            const std::string path = relation_path(cluster, catalog);
            ASSERT_FALSE(path.empty());
            const std::string bytes = read_binary(pg16_data(cluster) / path);
            ASSERT_GE(bytes.size(), 8192u);
            // Takes whole pages only. An all-zero page would read as LSN 0 and fail, so the test
            // also relies on these catalogs having none.
            for (size_t k = 0; (k + 1) * 8192 <= bytes.size(); ++k) {
                const uint64_t lsn =
                    page_lsn(reinterpret_cast<const uint8_t*>(bytes.data() + k * 8192), 8192);
                EXPECT_EQ(ends.count(lsn), 1u) << "block " << k << " lsn " << std::hex << lsn;
            }
        }
    }
}

class ScanSourceImages : public ::testing::Test {
  protected:
    struct Scan {
        // Owns the task folder in which the artifact files lie; it has to live as long as
        // artifacts are read through this Scan.
        std::unique_ptr<ScanTask> task;
        S1ScanResult result;
        std::map<uint64_t, Artifact> artifacts;
    };
    // Runs S1 over one image in a new task and returns task, result and artifact index together.
    // The stamps around the run show that the image was only read.
    static Scan scan(const std::string& image) {
        Scan s;
        s.task = std::make_unique<ScanTask>();
        const Stamp before = stamp(images() / image);
        s.result =
            run_scan_stage_s1_on_paths(s.task->store(), {(images() / image).string()}, {}, {});
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed scan is only
        // recorded and control still reaches the caller.
        EXPECT_TRUE(s.result.ok) << s.result.error;
        s.artifacts = artifacts_of(*s.task, s.result.generation);
        expect_unchanged(before, images() / image);
        return s;
    }
    // Throws if no artifact starts at the sector, so callers check with count first or take the
    // sector from the index itself.
    static std::string artifact_bytes(const Scan& s, uint64_t sector) {
        return read_binary(s.task->folder() / s.artifacts.at(sector).path);
    }
};

TEST_F(ScanSourceImages, EveryPageAtItsSectorAndEveryOtherArtifactInsideAFile) {
    for (const auto& [image, cluster] :
         {std::pair{"clean", "scan_source"}, std::pair{"crash", "scan_source_crash"}}) {
        SCOPED_TRACE(image);
        const Scan s = scan(std::string(image) + ".img");
        // Picks up a failure recorded inside scan, or during the image before, and stops before
        // missing artifacts cause a flood of further ones.
        if (::testing::Test::HasFailure()) return;
        std::set<uint64_t> wal_used;
        for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "wal_records.tsv")) {
            // Collects the WAL pages a record touches, from the one holding its first byte. A
            // record from 0x1001FF0 to 0x1004010 uses pages 0x1000000, 0x1002000 and 0x1004000;
            // one ending exactly at 0x1002000 does not use the page that starts there.
            for (uint64_t at = parse_lsn(*r[0]) & ~8191ULL; at < parse_lsn(*r[1]); at += 8192)
                wal_used.insert(at);
        }
        std::map<uint64_t, std::string> file_of_block;  // file-system block -> file
        size_t relation_pages = 0, wal_pages = 0;
        for (const auto& [file, blocks] : placement(image)) {
            // Filled for every file in the listing, before relation and WAL files are singled out,
            // because the check of the remaining artifacts needs to know all blocks that hold file
            // data.
            for (const auto& [l, p] : blocks) file_of_block[p] = file;
            std::smatch m;
            const bool relation = std::regex_match(file, kRelationFile);
            const bool wal = std::regex_match(file, m, kWalFile);
            if (!relation && !wal) continue;
            // For 000000010000000000000001 this is (0 << 32) + 1 * 0x1000000 = 0x1000000, so page
            // k of the file has the address 0x1000000 + k * 8192.
            const uint64_t segment = wal ? (std::stoull(m[2].str(), nullptr, 16) << 32) +
                                               std::stoull(m[3].str(), nullptr, 16) * 0x1000000ULL
                                         : 0;
            const std::string bytes = read_binary(pg16_data(cluster) / file);
            for (uint64_t k = 0; (k + 1) * 8192 <= bytes.size(); ++k) {
                const std::string_view page(bytes.data() + k * 8192, 8192);
                // Demands only pages that hold something: a relation page that is not all zero, or
                // a WAL page that some oracle record occupies.
                if (relation ? all_zero(page) : wal_used.count(segment + k * 8192) == 0) continue;
                const uint64_t sector = page_sector(blocks, k);
                if (sector == 0) continue;
                SCOPED_TRACE(file + " block " + std::to_string(k));
                // Has to stop the test here, since the next lines look the sector up with at.
                ASSERT_EQ(s.artifacts.count(sector), 1u);
                EXPECT_EQ(s.artifacts.at(sector).kind, relation ? "relation" : "wal");
                EXPECT_EQ(artifact_bytes(s, sector), page);
                (relation ? relation_pages : wal_pages) += 1;
            }
        }
        // Without a lower bound the loops above would also pass if the listing were empty or every
        // page were skipped.
        EXPECT_GT(relation_pages, 200u);
        EXPECT_GT(wal_pages, 100u);
        // Any other artifact starts inside a file's data: a window across two blocks, an image
        // inside a WAL record or a header passing by chance, never free space or metadata.
        for (const auto& [sector, a] : s.artifacts) {
            // An artifact may start in the middle of a block: sectors 8000 to 8007 all belong to
            // file-system block 1000.
            EXPECT_EQ(file_of_block.count(sector / 8), 1u) << sector;
        }
        std::string state, report, error;
        ASSERT_TRUE(s.task->store().verify_s1_inventory(s.result.generation, state, report, &error))
            << error;
        EXPECT_EQ(state, "complete");
        // The stored report must be the one that can be built again from the returned result, so
        // the two cannot drift apart.
        EXPECT_EQ(report, build_s1_report_json(s.result, "complete"));
        EXPECT_EQ(s.result.gap_sectors, 0u);
    }
}

TEST_F(ScanSourceImages, TheRemovedTablesPagesAreCarvedFromFreeSpace) {
    // The removed files no longer have blocks in the file system of deleted.img, so their former
    // places come from the listing of clean.img. This holds only as long as both images share one
    // layout.
    const Placement clean = placement("clean");
    std::vector<std::string> removed;
    std::ifstream in(images() / "deleted.removed");
    for (std::string line; std::getline(in, line);) removed.push_back(line);
    ASSERT_FALSE(removed.empty());
    const Scan s = scan("deleted.img");
    size_t carved = 0;
    for (const std::string& file : removed) {
        SCOPED_TRACE(file);
        // The expected bytes come from the cluster's data folder, where the removed table still
        // exists.
        const std::string bytes = read_binary(pg16_data("scan_source") / file);
        for (uint64_t k = 0; (k + 1) * 8192 <= bytes.size(); ++k) {
            const std::string_view page(bytes.data() + k * 8192, 8192);
            const uint64_t sector = page_sector(clean.at(file), k);
            if (all_zero(page) || sector == 0) continue;
            ASSERT_EQ(s.artifacts.count(sector), 1u) << "block " << k;
            EXPECT_EQ(artifact_bytes(s, sector), page);
            ++carved;
        }
    }
    // Keeps the test from passing when every page was skipped as zero or split.
    EXPECT_GT(carved, 10u);
}

// Works in both directions: what was published must be in the oracle, and what the oracle has on
// intact pages must have been published. Block references and page evidence are then judged on the
// published records only.
TEST_F(ScanSourceImages, WalEvidenceOfTheCleanImageEqualsTheServersOracles) {
    const Scan s = scan("clean.img");
    const S2aEvidenceResult r = run_scan_stage_s2a(s.task->store(), s.result.generation, {}, {});
    ASSERT_TRUE(r.ok) << r.error;
    const fs::path oracle = pg16_cluster("scan_source") / "oracle";

    // Published records, each the oracle's row.
    std::map<uint64_t, TsvRow> records;  // by start
    for (const TsvRow& row : read_tsv(oracle / "wal_records.tsv"))
        records[parse_lsn(*row[0])] = row;
    std::map<uint64_t, uint64_t> end_of;  // published start -> end
    // LSNs are stored as two 32-bit halves and joined by multiplying the high one by 2^32: halves
    // 0 and 0x1000028 give 16777256. The column order here fixes the indexes f[0] to f[5] below.
    std::istringstream rows(s.task->cli(
        "SELECT start_hi*4294967296+start_lo,end_hi*4294967296+end_lo,prev_hi*4294967296+prev_lo,"
        "transaction_id,resource_manager,total_length FROM scan_wal_record"));
    for (std::string line; std::getline(rows, line);) {
        const auto f = split(line, '|');
        ASSERT_EQ(f.size(), 6u);
        const uint64_t start = std::stoull(f[0]);
        SCOPED_TRACE(start);
        // A start unknown to the server would be a record invented by the decoder, for instance
        // from stale or torn bytes.
        ASSERT_EQ(records.count(start), 1u);
        const TsvRow& o = records.at(start);
        EXPECT_EQ(std::stoull(f[1]), parse_lsn(*o[1]));
        EXPECT_EQ(std::stoull(f[2]), parse_lsn(*o[2]));
        EXPECT_EQ(f[3], *o[3]);
        EXPECT_EQ(kRmgrNames[std::stoul(f[4])], *o[4]);
        EXPECT_EQ(f[5], *o[6]);
        end_of[start] = std::stoull(f[1]);
    }
    // Every record whose pages were carved intact (every copy the server's page) is
    // published. A WAL page torn across two file-system blocks that lie apart keeps its
    // header and is accepted, but its records break there.
    std::map<uint64_t, bool> intact;  // page address -> every copy equals the server's page
    // Only this segment serves as reference; a carved page with an address outside it counts as
    // not intact.
    const std::string segment =
        read_binary(pg16_data("scan_source") / "pg_wal" / "000000010000000000000001");
    for (const auto& [sector, a] : s.artifacts) {
        if (a.kind != "wal") continue;
        const std::string bytes = artifact_bytes(s, sector);
        uint64_t address = 0;
        // Bytes 8 to 15 of a WAL page header hold the page's own address, lowest byte first, so
        // the loop starts with the highest one.
        for (int i = 7; i >= 0; --i) address = (address << 8) | static_cast<uint8_t>(bytes[8 + i]);
        const uint64_t offset = address - 0x1000000;
        // The order of the tests matters. An address below 0x1000000 would make the unsigned
        // offset wrap, and compare throws when the offset lies beyond the end of the segment.
        const bool same = address >= 0x1000000 && offset + 8192 <= segment.size() &&
                          segment.compare(offset, 8192, bytes) == 0;
        const auto found = intact.find(address);
        // One bad copy spoils the address for good, whatever the order of the copies: equal then
        // torn and torn then equal both end as false.
        intact[address] = same && (found == intact.end() || found->second);
    }
    std::set<uint64_t> accepted;
    for (const auto& [address, same] : intact)
        if (same) accepted.insert(address);
    size_t whole = 0;
    for (const auto& [start, o] : records) {
        bool carved = true;
        // One missing page is enough to release a record from the check, even if its first page is
        // there.
        for (uint64_t at = start & ~8191ULL; at < parse_lsn(*o[1]); at += 8192)
            carved &= accepted.count(at) != 0;
        if (!carved) continue;
        ++whole;
        EXPECT_EQ(end_of.count(start), 1u) << std::hex << start;
    }
    // At least nine tenths of the oracle's records must have been testable, or the loop above
    // would prove little.
    EXPECT_GT(whole, records.size() * 9 / 10);

    // Block references: the oracle's rows of the published records, joined on start_lsn.
    using Ref = std::tuple<uint64_t, std::string, std::string, std::string, std::string,
                           std::string, std::string>;
    // Multisets, so that a reference published twice does not hide behind a single expected one.
    std::multiset<Ref> expected, published;
    std::multimap<uint64_t, Ref> refs_by_end;  // of published records, from the oracle
    for (const TsvRow& b : read_tsv(oracle / "wal_blocks.tsv")) {
        const uint64_t start = parse_lsn(*b[0]);
        // A record lost to a torn page has no published references, so its oracle rows must not be
        // expected.
        if (end_of.count(start) == 0) continue;
        const Ref ref{start, *b[1], *b[2], *b[3], *b[4], *b[5], *b[6]};
        expected.insert(ref);
        // Keyed by the end of the record because that is the value a page carries as its LSN. A
        // record that touches two blocks adds two entries under one key.
        refs_by_end.emplace(end_of.at(start), ref);
    }
    std::istringstream blocks(s.task->cli(
        "SELECT r.start_hi*4294967296+r.start_lo,b.block_id,b.tablespace_oid,b.database_oid,"
        "b.relation_number,b.fork,b.block_number FROM scan_wal_block_ref b JOIN scan_wal_record r "
        "ON r.id=b.record_id"));
    for (std::string line; std::getline(blocks, line);) {
        const auto f = split(line, '|');
        ASSERT_EQ(f.size(), 7u);
        published.insert(Ref{std::stoull(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    EXPECT_EQ(published.size(), expected.size());
    // The sizes are compared first for a short message; EXPECT_TRUE keeps a mismatch from printing
    // both sets in full.
    EXPECT_TRUE(published == expected);

    // Each relation page's links and reason, recounted from its bytes and the oracle.
    std::istringstream evidence(s.task->cli(
        "SELECT a.virtual_sector,e.candidate_count,e.reason_token FROM scan_rescue_evidence e JOIN "
        "scan_candidate c ON c.id=e.candidate_id JOIN scan_artifact a ON a.id=c.artifact_id"));
    std::map<uint64_t, std::pair<int64_t, std::string>> reason_at;
    for (std::string line; std::getline(evidence, line);) {
        const auto f = split(line, '|');
        ASSERT_EQ(f.size(), 3u);
        const uint64_t sector = std::stoull(f[0]);
        const std::string bytes = artifact_bytes(s, sector);
        const uint64_t lsn = page_lsn(reinterpret_cast<const uint8_t*>(bytes.data()), 8192);
        // Counts all references of the record ending at the page's LSN, whichever block they name.
        // LSN 0 means that no record can be named, so it is not looked up.
        const int64_t count = lsn == 0 ? 0 : static_cast<int64_t>(refs_by_end.count(lsn));
        // The reason follows from LSN and count alone: a record that changed one block gives the
        // single reference token, one that changed two blocks gives the multiple one for either
        // page.
        const char* reason = lsn == 0     ? "page_lsn_zero"
                             : count == 0 ? "endrecptr_not_found"
                             : count == 1 ? "endrecptr_single_ref_pending"
                                          : "endrecptr_multiple_refs";
        EXPECT_EQ(std::stoll(f[1]), count) << sector;
        EXPECT_EQ(f[2], reason) << sector;
        reason_at[sector] = {count, f[2]};
    }
    // The map holds one entry per sector, so a relation candidate without evidence or with two
    // rows would make the numbers differ.
    EXPECT_EQ(reason_at.size(), static_cast<size_t>(r.relation_candidates));
    EXPECT_GT(r.matched_relation_candidates, 100);

    // The unlogged table's pages were never WAL-logged.
    const std::string unlogged = relation_path("scan_source", "scratch");
    ASSERT_FALSE(unlogged.empty());
    const auto blocks_of = placement("clean").at(unlogged);
    size_t checked = 0;
    // The bound is generous: k runs up to the number of mapped blocks, twice the pages of a file
    // without holes, and page_sector returns 0 for those past the end.
    for (uint64_t k = 0; 2 * k + 1 < 2 * blocks_of.size(); ++k) {
        const uint64_t sector = page_sector(blocks_of, k);
        // Pages that are split or were not carved as relation candidates have no evidence to
        // check.
        if (sector == 0 || reason_at.count(sector) == 0) continue;
        EXPECT_EQ(reason_at.at(sector).second, "page_lsn_zero") << k;
        ++checked;
    }
    EXPECT_GT(checked, 0u);

    // Pieces of one page and whole windows give the same evidence and report.
    std::string fingerprint, error;
    // Taken before the reruns replace the evidence, as the value they have to reproduce.
    ASSERT_TRUE(
        s.task->store().compute_s2a_evidence_fingerprint(s.result.generation, fingerprint, &error))
        << error;
    for (size_t piece : {size_t{1}, size_t{0}}) {
        SCOPED_TRACE(piece);
        // The stored generation is relabelled before each rerun so that it no longer passes as
        // current; a run that merely took it over would compare the evidence with itself.
        s.task->cli("UPDATE scan_s2_generation SET algorithm_version='older';");
        set_s2a_decode_piece_pages(piece);
        const S2aEvidenceResult again =
            run_scan_stage_s2a(s.task->store(), s.result.generation, {}, {});
        // The piece size is shared by the whole process, so it is put back before the ASSERT,
        // which may leave the test early and would otherwise pass the setting on to later tests.
        set_s2a_decode_piece_pages(kS2aDecodePiecePages);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.report_json, r.report_json);
        std::string now;
        ASSERT_TRUE(
            s.task->store().compute_s2a_evidence_fingerprint(s.result.generation, now, &error))
            << error;
        EXPECT_EQ(now, fingerprint);
    }
}

}  // namespace
}  // namespace zediz::internal
