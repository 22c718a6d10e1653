// Stage S1 over disk images of a real stopped PostgreSQL 16 cluster: an ext4 file system made
// of its data directory (tools/scan/build_ext4_image.sh, whose debugfs listing says where each
// file's blocks lie), the same disk as VMDKs of every layout qemu-img writes, a truncated
// sparse copy, sparse disks whose grain directory (or one of its entries) lies past the end
// of the file, and random bytes holding a relation file and a WAL segment at odd sectors.
// Every artifact is held against sha256sum and against the bytes of the file it came from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pgformat/page_header.h"
#include "scan/s1_stage.h"
#include "sources/path_reads.h"
#include "sources/source_open.h"
#include "support/pg16_fixtures.h"
#include "support/scan_sources.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The image, the expected file bytes and the oracle tables must come from this one cluster, or a
// page would be held against bytes of different data.
constexpr char kCluster[] = "fresh";

// What two scans of the same disk must agree on. Generation and path are left out, because they
// differ from run to run even when the artifacts are the same.
struct Artifact {
    uint32_t ordinal = 0;
    uint64_t sector = 0;
    std::string kind;
    std::string sha256;
    bool operator==(const Artifact& o) const {
        return ordinal == o.ordinal && sector == o.sector && kind == o.kind && sha256 == o.sha256;
    }
};

// The sealed artifacts of a generation, by sector; every stored digest checked with one
// sha256sum over all the files.
std::map<uint64_t, Artifact> artifacts_of(ScanTask& task, const std::string& generation) {
    // The sector alone is the key, which is enough because the callers here scan a single source.
    // A second row at a sector would replace the first, and the size check against the stage's
    // counters in the clean-image test would then fail.
    std::map<uint64_t, Artifact> out;
    std::istringstream rows(
        task.cli("SELECT s.ordinal,a.virtual_sector,a.candidate_kind,a.sha256,a.relative_path FROM "
                 "scan_artifact a JOIN "
                 "scan_source s ON s.id=a.source_id WHERE a.generation='" +
                 generation + "' ORDER BY a.id"));
    std::string line;
    std::map<std::string, std::string> digest_of;
    while (std::getline(rows, line)) {
        // The CLI prints a row per line with '|' between cells, in the order of the SELECT:
        // ordinal, sector, kind, digest, path.
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '|');) f.push_back(cell);
        EXPECT_EQ(f.size(), 5u) << line;
        // A row with another number of cells is already a test failure; skipping it keeps the
        // fixed indexes f[0] to f[4] inside the vector.
        if (f.size() != 5) continue;
        Artifact a{static_cast<uint32_t>(std::stoul(f[0])), std::stoull(f[1]), f[2], f[3]};
        out[a.sector] = a;
        std::string path = f[4];
        // Stored paths use backslashes (scan_inventory\G\artifacts\name), so they must be turned
        // round before they can be joined to a folder on this platform.
        for (char& c : path) c = c == '\\' ? '/' : c;
        // Keyed by the full path, because that is how sha256sum prints the names that are looked
        // up below.
        digest_of[(task.folder() / path).string()] = f[3];
    }
    // A run without artifacts may have no artifacts folder, and find would then exit with an
    // error, so an empty result skips the check.
    if (!digest_of.empty()) {
        const auto folder = task.folder() / "scan_inventory" / generation / "artifacts";
        const CommandResult sums =
            run_command("find " + shell_quote(folder.string()) + " -type f -exec sha256sum {} +");
        EXPECT_EQ(sums.exit_code, 0);
        std::istringstream lines(sums.output);
        size_t checked = 0;
        while (std::getline(lines, line)) {
            // A sha256sum line is 64 hex digits, two separator characters and the path, so the
            // path starts at offset 66.
            const std::string file = line.substr(66);
            // For a file that has no row, operator[] gives an empty digest, so a stray file fails
            // here.
            EXPECT_EQ(digest_of[file], line.substr(0, 64)) << file;
            ++checked;
        }
        // Catches the opposite case, a row whose file is gone: three rows with two files on disk
        // give 2 against 3.
        EXPECT_EQ(checked, digest_of.size());
    }
    return out;
}

// Cuts from each key up to the next comma and leaves that comma in place, so
// "generation":"s1_1_2","sources":1 becomes ,"sources":1. The result is no longer valid JSON,
// which does no harm because both sides of a comparison are cut alike. It relies on neither value
// holding a comma and on another key following each of them.
std::string without_run_fields(std::string report) {
    for (const std::string key : {"\"generation\":\"", "\"elapsed_ms\":"}) {
        const size_t at = report.find(key);
        if (at == std::string::npos) continue;
        const size_t end = report.find(',', at);
        report.erase(at, end - at);
    }
    return report;
}

// Contents and file times together, so that a rewrite with identical bytes is noticed as well.
struct FileStamp {
    std::string sha256;
    struct stat st {};
};
FileStamp stamp(const std::filesystem::path& path) {
    FileStamp s;
    s.sha256 = sha256sum_of(path);
    ::stat(path.c_str(), &s.st);
    return s;
}
// Access time is left out because hashing the file reads it and may move that time. Change time is
// compared too, since a program that writes and then sets the modification time back still moves
// it.
void expect_unchanged(const FileStamp& before, const std::filesystem::path& path) {
    const FileStamp after = stamp(path);
    EXPECT_EQ(after.sha256, before.sha256);
    EXPECT_EQ(after.st.st_size, before.st.st_size);
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec);
    EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
}

// An empty view counts as zero too. The tests use this to pass over relation pages of zeros, which
// the scan does not turn into artifacts.
bool all_zero(std::string_view bytes) {
    return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Builds the image and scans it once for the whole suite, as both are slow. The tests share the
// image, the task and its result and must only read them, since a change by one test would reach
// the others whatever their order.
class ScanImages : public ::testing::Test {
  protected:
    // A failed ASSERT leaves this function early with clean_ still null. The tests that use clean_
    // therefore assert clean_result_.ok before they dereference it.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto script = source_root() / "tools" / "scan" / "build_ext4_image.sh";
        const CommandResult made = run_command(shell_quote(script.string()) + " " +
                                               shell_quote(pg16_data(kCluster).string()) + " " +
                                               shell_quote(image().string()) + " 96M " +
                                               shell_quote(placement_file().string()) + " 2>&1");
        ASSERT_EQ(made.exit_code, 0) << made.output;
        clean_ = new ScanTask;
        // The scan has to follow the build script, which makes the image. The two empty arguments
        // are the progress and cancel callbacks.
        clean_result_ = run_scan_stage_s1_on_paths(clean_->store(), {image().string()}, {}, {});
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds after a setup that stopped half
        // way.
        delete clean_;
        delete dir_;
    }
    // Both paths hang on dir_, so they can be asked for only between suite setup and teardown.
    static std::filesystem::path image() { return *dir_ / "clean.img"; }
    static std::filesystem::path placement_file() { return *dir_ / "clean.placement"; }

    // file -> (file block -> fs block) of its stored blocks, from the debugfs listing.
    static std::map<std::string, std::map<uint64_t, uint64_t>> placement() {
        // A line is a file name, a tab and pairs parted by blanks. For example "global/1262", a
        // tab and "0:5000 1:5001" give {0: 5000, 1: 5001} under that name.
        std::map<std::string, std::map<uint64_t, uint64_t>> out;
        std::ifstream in(placement_file());
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            // The entry is made before the tab is looked for, so a file without stored blocks is
            // still listed, with an empty map.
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

    // Static because gtest makes a new fixture object for each test, while these must last for the
    // whole suite.
    static TempDir* dir_;
    static ScanTask* clean_;
    static S1ScanResult clean_result_;
};
TempDir* ScanImages::dir_ = nullptr;
ScanTask* ScanImages::clean_ = nullptr;
S1ScanResult ScanImages::clean_result_;

TEST_F(ScanImages, CleanImageHoldsEveryPageAtItsSector) {
    ASSERT_TRUE(clean_result_.ok) << clean_result_.error;
    const FileStamp before = stamp(image());
    const auto found = artifacts_of(*clean_, clean_result_.generation);
    ASSERT_FALSE(found.empty());

    // Takes names such as base/5/1259_vm or base/16384/16385.1 and leaves out others in the same
    // folders, such as global/pg_control, which are not made of relation pages.
    const std::regex relation_file(R"((base/[0-9]+|global)/[0-9]+(_fsm|_vm|_init)?(\.[0-9]+)?)");
    // Three groups of eight hex digits: the timeline, then the high and the low part of the
    // segment's number. The last two groups give the segment's start below.
    const std::regex wal_file(R"(pg_wal/([0-9A-F]{8})([0-9A-F]{8})([0-9A-F]{8}))");
    std::set<uint64_t> wal_pages_used;  // segment offsets of pages a record of the oracle occupies
    for (const TsvRow& r : read_tsv(pg16_cluster(kCluster) / "oracle" / "wal_records.tsv")) {
        const uint64_t start = parse_lsn(*r[0]), end = parse_lsn(*r[1]);
        // Rounds the start down to its page and walks to the exclusive end. A record from
        // 0x1001FF0 to 0x1002040 marks pages 0x1000000 and 0x1002000; one that ends exactly at
        // 0x1002000 marks the first alone. The values are absolute positions in the log, so pages
        // of different segments cannot be confused.
        for (uint64_t at = start & ~8191ULL; at < end; at += 8192) wal_pages_used.insert(at);
    }
    const auto artifact_dir =
        clean_->folder() / "scan_inventory" / clean_result_.generation / "artifacts";
    size_t relation_pages = 0, wal_pages = 0;
    for (const auto& [file, blocks] : placement()) {
        std::smatch m;
        const bool relation = std::regex_match(file, relation_file);
        const bool wal = std::regex_match(file, m, wal_file);
        if (!relation && !wal) continue;
        // The middle group counts units of 4 GiB and the last one segments of 16 MiB, so
        // 000000010000000000000001 starts at 0x1000000. The sum is compared with the log positions
        // collected above.
        const uint64_t segment_start = wal ? (std::stoull(m[2].str(), nullptr, 16) << 32) +
                                                 std::stoull(m[3].str(), nullptr, 16) * 0x1000000ULL
                                           : 0;
        const std::string bytes = read_binary(pg16_data(kCluster) / file);
        // Walks whole pages only; a shorter tail, as in an empty or odd-sized file, gives no page
        // to look for.
        for (size_t k = 0; (k + 1) * 8192 <= bytes.size(); ++k) {
            // The file system's blocks are 4 KiB and a page is 8 KiB, so page k is file blocks 2k
            // and 2k+1. They must be neighbours on the disk as well for one 16-sector window to
            // cover the page.
            const auto first = blocks.find(2 * k), second = blocks.find(2 * k + 1);
            // A half in a hole, or halves apart: no window holds the page whole.
            if (first == blocks.end() || second == blocks.end() ||
                second->second != first->second + 1)
                continue;
            const std::string_view page(bytes.data() + k * 8192, 8192);
            // Pages of zeros, and WAL pages on which the oracle has no record, are passed over:
            // the test neither demands an artifact for them nor forbids one.
            if (relation ? all_zero(page) : wal_pages_used.count(segment_start + k * 8192) == 0)
                continue;
            // Eight sectors to a 4 KiB block, so block 5000 starts at sector 40000. No offset is
            // added because the file system begins at the first byte of the image.
            const uint64_t sector = first->second * 8;
            SCOPED_TRACE(file + " block " + std::to_string(k));
            const auto hit = found.find(sector);
            // Must be an ASSERT, because the lines below dereference hit.
            ASSERT_NE(hit, found.end());
            EXPECT_EQ(hit->second.kind, relation ? "relation" : "wal");
            // Compares the bytes themselves with the cluster's file, where artifacts_of only
            // showed that file and stored digest agree. The 0 in the name is the ordinal of the
            // single source.
            EXPECT_EQ(read_binary(artifact_dir / ("ZeDIZ_p_0_" + std::to_string(sector) + "_" +
                                                  (relation ? "r" : "w") + ".page")),
                      page);
            (relation ? relation_pages : wal_pages) += 1;
        }
    }
    // These floors keep the test from passing on nothing, as it would if the listing were empty or
    // the patterns matched no file.
    EXPECT_GT(relation_pages, 100u);
    EXPECT_GT(wal_pages, 10u);
    // The total is held against the stage's own counters and not against the two counts above,
    // because the loop passes over pages that the scan may well have found.
    EXPECT_EQ(found.size(), static_cast<size_t>(clean_result_.relation_candidates +
                                                clean_result_.wal_candidates));

    std::string state, report, error;
    ASSERT_TRUE(
        clean_->store().verify_s1_inventory(clean_result_.generation, state, report, &error))
        << error;
    EXPECT_EQ(state, "complete");
    // The report read back from the store must be the one that the returned result builds, byte
    // for byte.
    EXPECT_EQ(report, build_s1_report_json(clean_result_, "complete"));
    EXPECT_EQ(clean_result_.gap_sectors, 0u);
    // 32,783 sectors of 512 bytes: a chunk of 32,768 windows needs 15 sectors more than it has
    // windows, so that the last window is whole.
    EXPECT_EQ(clean_result_.peak_scan_buffer_bytes, 16784896u);
    expect_unchanged(before, image());
}

TEST_F(ScanImages, EveryVmdkLayoutGivesTheSameArtifactsAndReport) {
    if (!have_qemu_img()) GTEST_SKIP() << "qemu-img missing";
    ASSERT_TRUE(clean_result_.ok);
    const auto expected = artifacts_of(*clean_, clean_result_.generation);
    for (const std::string layout :
         {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
        SCOPED_TRACE(layout);
        // A folder for each layout, because the flat and split layouts write extent files beside
        // disk.vmdk.
        TempDir vmdk_dir;
        const auto disk = vmdk_dir / "disk.vmdk";
        ASSERT_TRUE(qemu_img("convert -f raw -O vmdk -o subformat=" + layout + " " +
                             shell_quote(image().string()) + " " + shell_quote(disk.string())));
        const FileStamp before = stamp(disk);
        ScanTask task;
        const S1ScanResult result =
            run_scan_stage_s1_on_paths(task.store(), {disk.string()}, {}, {});
        ASSERT_TRUE(result.ok) << result.error;
        // Equal maps mean the same sectors, kinds and digests; the comparison works across tasks
        // because Artifact carries no generation.
        EXPECT_TRUE(artifacts_of(task, result.generation) == expected);
        // The reports hold read calls and requested bytes too, so a layout must also lead to the
        // same pattern of sector reads as the raw image.
        EXPECT_EQ(without_run_fields(result.report_json),
                  without_run_fields(clean_result_.report_json));
        expect_unchanged(before, disk);
    }
}

TEST_F(ScanImages, TruncatedSparseDiskFinishesDegradedWithOneGapPerUnreadableSector) {
    if (!have_qemu_img()) GTEST_SKIP() << "qemu-img missing";
    ASSERT_TRUE(clean_result_.ok);
    const auto intact = artifacts_of(*clean_, clean_result_.generation);
    TempDir vmdk_dir;
    const auto disk = vmdk_dir / "cut.vmdk";
    ASSERT_TRUE(qemu_img("convert -f raw -O vmdk -o subformat=monolithicSparse " +
                         shell_quote(image().string()) + " " + shell_quote(disk.string())));
    // Grains stored in the lost half can no longer be read, while the disk must still open, as the
    // check of result.ok demands.
    std::filesystem::resize_file(disk, std::filesystem::file_size(disk) / 2);
    ScanTask task;
    const S1ScanResult result = run_scan_stage_s1_on_paths(task.store(), {disk.string()}, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.degraded_sources, 1);
    EXPECT_GT(result.gap_sectors, 0u);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_gap"),
              static_cast<int64_t>(result.gap_sectors));
    // With the row count above, this proves one row per unreadable sector: a longer gap or a
    // repeated start would make the distinct count smaller.
    EXPECT_EQ(task.count("SELECT COUNT(DISTINCT start_sector) FROM scan_gap WHERE sector_count=1"),
              static_cast<int64_t>(result.gap_sectors));

    // Each gap is a sector a single-sector read refuses; every other sector reads.
    std::set<uint64_t> gaps;
    std::istringstream rows(task.cli("SELECT start_sector FROM scan_gap"));
    for (std::string line; std::getline(rows, line);) gaps.insert(std::stoull(line));
    std::string error;
    auto stream = open_scan_source(ScanSourceSpec{0, disk.string(), 0, 0}, &error);
    ASSERT_TRUE(stream) << error;
    std::vector<uint8_t> bytes;
    for (uint64_t s = 0; s < stream->sector_count(); ++s) {
        // Checks both directions in one line: a sector without a gap must read and a sector with
        // one must not. ASSERT stops at the first mismatch instead of reporting a long run of
        // them.
        ASSERT_EQ(stream->read_sectors(s, 1, bytes, nullptr), gaps.count(s) == 0) << s;
    }
    // Artifacts of wholly readable windows are the intact disk's, and there are no others.
    const auto found = artifacts_of(task, result.generation);
    for (const auto& [sector, a] : found)
        EXPECT_TRUE(intact.count(sector) != 0 && intact.at(sector) == a) << sector;
    for (const auto& [sector, a] : intact) {
        // The window at a sector covers that sector and the 15 after it. For an artifact at 1000,
        // a gap at 1015 excuses its absence and a gap at 1016 does not; lower_bound finds the
        // nearest gap that could matter.
        const auto g = gaps.lower_bound(sector);
        if (g != gaps.end() && *g < sector + 16) continue;
        EXPECT_EQ(found.count(sector), 1u) << sector;
    }
}

// The relation file that build_scan_images.sh put into the sparse disks gd_far and gde_far
// (heap_rows of the scan_source cluster), at 1 MiB and at 32 MiB + 128 KiB.
std::string scan_source_heap_rows() {
    std::string db;
    // Relation files lie in the oracle under the database's identifier, so the name has to be
    // turned into it first.
    for (const TsvRow& r : read_tsv(pg16_cluster("scan_source") / "oracle" / "databases.tsv"))
        if (*r[1] == "scan") db = *r[0];
    for (const TsvRow& r :
         read_tsv(pg16_cluster("scan_source") / "oracle" / db / "relations.tsv")) {
        // Columns 1 and 2 are schema and relation name; column 6 is the file's path below the data
        // directory.
        if (*r[2] == "heap_rows" && *r[1] == "public")
            return read_binary(pg16_data("scan_source") / *r[6]);
    }
    // An empty string means that the table was not found; the caller's size check turns that into
    // a test failure.
    return {};
}

// A disk whose grain directory lies past the end of its file cannot give one byte: the
// source is refused before anything is read or carved, with the reader's sentence.
TEST(SparseDiskImages, ADirectoryPastTheEndRefusesTheSource) {
    const auto disk = fixture_root() / "scan" / "vmdk" / "gd_far" / "disk.vmdk";
    const FileStamp before = stamp(disk);
    ScanTask task;
    const S1ScanResult result = run_scan_stage_s1_on_paths(task.store(), {disk.string()}, {}, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "sparse VMDK grain directory lies outside the file");
    // The generation is begun before the source is opened, so a refused source leaves a row
    // behind, marked failed.
    EXPECT_EQ(task.cli("SELECT state FROM scan_generation"), "failed\n");
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_source"), 0);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_artifact"), 0);
    EXPECT_EQ(result.sectors_scanned, 0u);
    const auto artifacts = task.folder() / "scan_inventory" / result.generation / "artifacts";
    // Either outcome will do, no folder or an empty one, as long as no artifact file is left.
    EXPECT_TRUE(!std::filesystem::exists(artifacts) || std::filesystem::is_empty(artifacts));
    std::vector<uint8_t> bytes;
    // The plain range reader must refuse this disk as well, even for its first sector.
    EXPECT_FALSE(read_path_range(disk.string(), 0, 512, bytes));
    expect_unchanged(before, disk);
}

// One unreadable grain table (its directory entry names a sector far past the end): exactly
// its 2,048 sectors are gaps, each saying why, the source is degraded, and the pages the
// other table maps are still carved.
TEST(SparseDiskImages, AnUnreadableGrainTableGivesGapsOfItsSectorsOnly) {
    const auto disk = fixture_root() / "scan" / "vmdk" / "gde_far" / "disk.vmdk";
    const FileStamp before = stamp(disk);
    const std::string relation = scan_source_heap_rows();
    // Also stops the test when the helper found no relation, which would leave the loop below with
    // nothing to check.
    ASSERT_GE(relation.size(), 2u * 8192);
    ScanTask task;
    const S1ScanResult result = run_scan_stage_s1_on_paths(task.store(), {disk.string()}, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.degraded_sources, 1);
    EXPECT_EQ(result.gap_sectors, 2048u);
    // The second table starts at 32 MiB, sector 65536, and 2,048 sectors from there end at 67583.
    // The relation's second copy begins 128 KiB further on, at sector 65792, so it lies within the
    // gaps.
    EXPECT_EQ(task.cli("SELECT MIN(start_sector)||' '||MAX(start_sector)||' '||COUNT(*)||' '||"
                       "SUM(sector_count) FROM scan_gap"),
              "65536 67583 2048 2048\n");
    EXPECT_EQ(task.cli("SELECT DISTINCT error_token FROM scan_gap"),
              "vmdk_sparse_grain_table_unreadable\n");
    const auto found = artifacts_of(task, result.generation);
    size_t pages = 0;
    for (size_t i = 0; i * 8192 < relation.size(); ++i) {
        const std::string_view page(relation.data() + i * 8192, 8192);
        if (all_zero(page)) continue;
        // The first copy lies at 1 MiB, which is sector 2048, and a page takes 16 sectors, so page
        // 2 is looked for at 2080.
        const auto hit = found.find(2048 + 16 * i);
        ASSERT_NE(hit, found.end()) << i;
        EXPECT_EQ(hit->second.sha256, sha256sum_bytes(page));
        ++pages;
    }
    EXPECT_EQ(found.size(), pages);  // nothing of the second copy, nothing else
    expect_unchanged(before, disk);
}

TEST_F(ScanImages, PagesInRandomBytesAtOddSectorsAndATornPage) {
    const auto data = pg16_data(kCluster);
    const std::string relation = read_binary(data / "global" / "1260");  // pg_authid
    const std::string other = read_binary(data / "global" / "1262");     // pg_database
    const std::string segment = read_binary(data / "pg_wal" / "000000010000000000000001");
    ASSERT_GE(relation.size(), 8192u);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 generator(20261226);
    std::string image(64ULL << 20, '\0');
    for (size_t i = 0; i < image.size(); i += 8) {
        const uint64_t v = generator();
        std::memcpy(&image[i], &v, 8);
    }
    // Sectors 7 and 8195 are multiples of neither 8 nor 16, so a scan that stepped by file system
    // blocks or pages would miss both copies. Replacing equal lengths keeps the image's size and
    // the later offsets right.
    image.replace(7 * 512, relation.size(), relation);
    image.replace(8195 * 512, relation.size(), relation);
    // The first half brings a valid page header and the second half belongs to another table. The
    // scan is expected to keep such a page as it stands, with the digest of the mixed bytes.
    const std::string torn = relation.substr(0, 4096) + other.substr(4096, 4096);
    image.replace(20001 * 512, 8192, torn);
    constexpr uint64_t kWalSector = 40001;
    image.replace(kWalSector * 512, segment.size(), segment);
    TempDir dir;
    write_file(dir / "noise.img", image);
    const FileStamp before = stamp(dir / "noise.img");

    ScanTask task;
    const S1ScanResult result =
        run_scan_stage_s1_on_paths(task.store(), {(dir / "noise.img").string()}, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    const auto found = artifacts_of(task, result.generation);
    const auto sha_of = [](std::string_view bytes) { return sha256sum_bytes(bytes); };
    for (uint64_t start : {7ULL, 8195ULL}) {
        for (size_t i = 0; i * 8192 < relation.size(); ++i) {
            const std::string_view page(relation.data() + i * 8192, 8192);
            if (all_zero(page)) continue;
            const auto hit = found.find(start + 16 * i);
            ASSERT_NE(hit, found.end()) << start + 16 * i;
            EXPECT_EQ(hit->second.kind, "relation");
            EXPECT_EQ(hit->second.sha256, sha_of(page));
        }
    }
    ASSERT_EQ(found.count(20001), 1u);
    EXPECT_EQ(found.at(20001).sha256, sha_of(torn));
    size_t wal_pages = 0;
    for (size_t i = 0; i * 8192 < segment.size(); ++i) {
        const auto page = reinterpret_cast<const uint8_t*>(segment.data() + i * 8192);
        // Here the classifier decides which pages of the segment are expected, where the
        // clean-image test asks the oracle; other blocks of the segment are passed over.
        if (classify_block(page, 8192) != BlockKind::wal_page) continue;
        // Checked first because at() throws for a sector that is not there.
        ASSERT_EQ(found.count(kWalSector + 16 * i), 1u);
        EXPECT_EQ(found.at(kWalSector + 16 * i).kind, "wal");
        ++wal_pages;
    }
    EXPECT_GT(wal_pages, 10u);
    expect_unchanged(before, dir / "noise.img");
}

}  // namespace
}  // namespace zediz::internal
