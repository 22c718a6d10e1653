// Stage S1 over in-memory sector streams that fail chosen reads, and the artifact writer's
// names and refusals. Pages are real: heap pages and WAL pages cut from the fresh fixture
// cluster and placed at chosen sectors of random bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/test_hooks.h"
#include "scan/s1_artifact_batch.h"
#include "scan/s1_artifact_files.h"
#include "scan/s1_stage.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Sectors of a byte string; a read fails when it covers a bad sector, or when it asks for more
// than `largest_good_read` sectors.
class FaultyStream final : public SectorStream {
  public:
    // The list of reads is held by a shared pointer, so a test can copy it before the stage takes
    // the stream over and look at it after the stream is gone.
    explicit FaultyStream(std::string bytes)
        : reads(std::make_shared<std::vector<uint32_t>>()), bytes_(std::move(bytes)) {}
    // The division drops a tail shorter than a sector.
    uint64_t sector_count() const override { return bytes_.size() / kSectorBytes; }
    std::string format_name() const override { return "raw"; }
    // Works in a fixed order: note the request, refuse a bad range, refuse a planted fault, then
    // copy. A refused read is therefore counted too, and it leaves the caller's buffer as it was.
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& out,
                      std::string* error) override {
        reads->push_back(count);
        if (!sector_range_inside(first, count, sector_count())) {
            set_error_token(error, "scan_read_range_invalid");
            return false;
        }
        // Size and position are separate faults. A limit of 16 makes chunk reads fail while reads
        // of a single window pass; a bad sector fails any read that covers it, however small.
        bool bad = count > largest_good_read;
        for (uint64_t s = first; s < first + count && !bad; ++s) bad = bad_sectors.count(s) != 0;
        if (bad) {
            set_error_token(error, "scan_sector_read_failed");
            return false;
        }
        // assign replaces what the buffer held, so after a good read its size is exactly count
        // sectors.
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(first * kSectorBytes),
                   bytes_.begin() + static_cast<std::ptrdiff_t>((first + count) * kSectorBytes));
        return true;
    }
    std::set<uint64_t> bad_sectors;
    // The default is no limit. Tests set this and bad_sectors after construction, before handing
    // the stream over.
    uint32_t largest_good_read = UINT32_MAX;
    // Every read's sector count, kept past the stream's life.
    std::shared_ptr<std::vector<uint32_t>> reads;

  private:
    std::string bytes_;
};

// The same seed gives the same bytes, so whatever the scan makes of the noise is repeatable.
std::string noise(size_t sectors, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(sectors * kSectorBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A heap page and a WAL page of the fresh cluster.
struct RealPages {
    std::string heap;
    std::string wal;
    RealPages() {
        const auto data = pg16_data("fresh");
        // The first page of a shared catalog's file, with its header in the first bytes.
        heap = read_binary(data / "global" / "1262").substr(0, 8192);
        // Takes the segment's second page. The first page of a WAL segment carries the long
        // header, so this one has the short form that the pages after it share.
        wal = read_binary(data / "pg_wal" / "000000010000000000000001").substr(8192, 8192);
    }
};

// Holds what a test looks at after a run. The callbacks made by run_stage write into it by
// reference while the stage runs, and its task keeps the store and files alive for the checks that
// follow.
struct StageRun {
    ScanTask task;
    S1ScanResult result;
    std::vector<double> percentages;
    std::vector<std::string> texts;
    int cancel_polls = 0;
};

// Runs the stage over one stream per entry of `streams` (ownership taken in order).
void run_stage(StageRun& run, std::vector<std::unique_ptr<FaultyStream>>& streams,
               int cancel_after_polls = -1, bool with_progress = true) {
    std::vector<ScanSourceSpec> specs(streams.size());
    // The paths are mere labels, since the opener below ignores the spec and hands streams out in
    // the order of the calls. Stream i thus belongs to source i only as long as the stage opens
    // its sources in order, once each.
    for (size_t i = 0; i < specs.size(); ++i) specs[i].path = "stream" + std::to_string(i);
    size_t next = 0;
    const ScanSourceOpener opener = [&](const ScanSourceSpec&,
                                        std::string* error) -> std::unique_ptr<SectorStream> {
        // A null entry plays a source that cannot be opened. The position does not advance past
        // it, so a further call would be refused in the same way.
        if (next >= streams.size() || !streams[next]) {
            *error = "scan_source_not_found";
            return nullptr;
        }
        // Ownership goes to the stage, which leaves a null pointer in the vector; a test must take
        // what it needs from the stream beforehand.
        return std::move(streams[next++]);
    };
    // Stays empty when no progress is wanted, so the stage also gets run without a callback.
    ProgressCallback progress;
    if (with_progress) {
        progress = [&](double p, const char* text) {
            run.percentages.push_back(p);
            // The text is copied into a std::string, so the pointer need not outlive the call.
            run.texts.push_back(text);
        };
    }
    CancelCallback cancel;
    // The poll after the allowed number is the first to say yes: with 3, polls one to three go on
    // and the fourth cancels; with 0 the very first does. A negative number passes no callback at
    // all.
    if (cancel_after_polls >= 0) cancel = [&] { return ++run.cancel_polls > cancel_after_polls; };
    run.result = run_scan_stage_s1_with_opener(run.task.store(), specs, opener, progress, cancel);
}

// The CLI ends its row with a line break, which is why callers compare with "complete\n" and the
// like.
std::string state_of(StageRun& run) {
    return run.task.cli("SELECT state FROM scan_generation WHERE generation='" +
                        run.result.generation + "'");
}

TEST(S1Stage, WindowCountsReadsAndChunks) {
    struct Case {
        uint64_t sectors;
        uint64_t windows;
        std::vector<uint32_t> reads;
    };
    // A window is 16 sectors and one starts at each sector with 15 more behind it, so n sectors
    // give n - 15 windows and 15 sectors give none. A chunk of 32,768 windows reads 32,783
    // sectors. With 32,784 sectors one window is left over, and the second read fetches its
    // sectors 32768 to 32783, 15 of which the first read already had.
    const Case cases[] = {
        {15, 0, {}},
        {16, 1, {16}},
        {32783, 32768, {32783}},
        {32784, 32769, {32783, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> streams;
        streams.push_back(std::make_unique<FaultyStream>(std::string(c.sectors * 512, '\0')));
        // Must be copied before run_stage, which moves the stream away.
        const auto reads = streams[0]->reads;
        run_stage(run, streams);
        EXPECT_TRUE(run.result.ok) << run.result.error;
        EXPECT_EQ(run.result.sectors_scanned, c.windows);
        // Logical bytes count window starts, not the bytes read. In the last case they are 32,769
        // sectors, while the reads ask for 32,799 because the chunks overlap.
        EXPECT_EQ(run.result.logical_bytes_scanned, c.windows * 512);
        EXPECT_EQ(*reads, c.reads);
        EXPECT_EQ(run.result.read_calls, c.reads.size());
        uint64_t requested = 0;
        for (uint32_t r : c.reads) requested += r * 512ULL;
        EXPECT_EQ(run.result.requested_read_bytes, requested);
        // The first read is the largest in these cases, so it sets the peak; a source too short
        // for a window needs no buffer.
        EXPECT_EQ(run.result.peak_scan_buffer_bytes, c.reads.empty() ? 0 : c.reads[0] * 512ULL);
        EXPECT_EQ(run.task.count("SELECT COUNT(*) FROM scan_source"), 1);
        EXPECT_EQ(state_of(run), "complete\n");
        // A source without a single window must still end with the final progress report.
        ASSERT_FALSE(run.texts.empty());
        EXPECT_EQ(run.texts.back(), "scan ready");
        EXPECT_EQ(run.percentages.back(), 100.0);
    }
}

TEST(S1Stage, PagesAtAnySectorBecomeArtifactsEvenWhenTheChunkReadFails) {
    const RealPages pages;
    // 4,096 sectors fit into one chunk, so a fault anywhere among them fails the single large read
    // and sends the stage to its window reads.
    std::string image = noise(4096, 7);
    // Replaces 16 sectors by a page of equal length, so nothing behind it moves.
    const auto put = [&](uint64_t sector, const std::string& page) {
        image.replace(sector * 512, 8192, page);
    };
    put(7, pages.heap);
    put(300, pages.heap);  // an identical copy elsewhere is its own artifact
    put(1001, pages.wal);
    std::string other_major = pages.wal;
    // The mark is stored with its low byte first, so changing byte 0 alters the version part and
    // keeps the high byte 0xD1.
    other_major[0] = '\x10';  // 0xD110: a WAL page of another major version
    put(2000, other_major);

    struct Case {
        const char* name;
        uint32_t largest_good_read;
        std::set<uint64_t> bad;
        bool degraded;
        std::set<uint64_t> gaps;
    };
    // In the second case the 4,096-sector read is refused but reads of 16 pass: the source counts
    // as degraded though nothing is lost. A bad sector 3000 spoils the windows that start at 2985
    // to 3000, and still must give one gap, not sixteen. The planted pages end before sector 2016,
    // so the faults cannot touch them and the artifacts are the same in all four cases.
    const Case cases[] = {
        {"all reads succeed", UINT32_MAX, {}, false, {}},
        {"chunk read fails, window reads succeed", 16, {}, true, {}},
        {"one unreadable sector inside 16 windows", UINT32_MAX, {3000}, true, {3000}},
        {"two neighbouring unreadable sectors stay two gaps",
         UINT32_MAX,
         {3000, 3001},
         true,
         {3000, 3001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> streams;
        streams.push_back(std::make_unique<FaultyStream>(image));
        streams[0]->largest_good_read = c.largest_good_read;
        streams[0]->bad_sectors = c.bad;
        run_stage(run, streams);
        ASSERT_TRUE(run.result.ok) << run.result.error;
        EXPECT_EQ(run.result.relation_candidates, 2);
        EXPECT_EQ(run.result.wal_candidates, 1);
        // The page of the other version is counted here, yet it becomes neither an artifact nor a
        // gap.
        EXPECT_EQ(run.result.known_non_pg16_wal_pages, 1);
        EXPECT_EQ(run.result.degraded_sources, c.degraded ? 1 : 0);
        EXPECT_EQ(run.result.gap_sectors, c.gaps.size());
        // Windows that could not be read count as scanned too, so the number is the same with and
        // without faults.
        EXPECT_EQ(run.result.sectors_scanned, 4096u - 15u);
        // The set is ordered, so its lines come out as ORDER BY start_sector returns them.
        std::string expected_gaps;
        for (uint64_t s : c.gaps)
            expected_gaps += std::to_string(s) + "|1|scan_sector_read_failed\n";
        EXPECT_EQ(
            run.task.cli(
                "SELECT start_sector,sector_count,error_token FROM scan_gap ORDER BY start_sector"),
            expected_gaps);
        const std::string g = run.result.generation;
        // Ordering by id and not by sector shows that rows are stored in the order of the scan.
        EXPECT_EQ(run.task.cli("SELECT virtual_sector,candidate_kind,relative_path FROM "
                               "scan_artifact ORDER BY id"),
                  "7|relation|scan_inventory\\" + g + "\\artifacts\\ZeDIZ_p_0_7_r.page\n" +
                      "300|relation|scan_inventory\\" + g + "\\artifacts\\ZeDIZ_p_0_300_r.page\n" +
                      "1001|wal|scan_inventory\\" + g + "\\artifacts\\ZeDIZ_p_0_1001_w.page\n");
        const auto folder = run.task.folder() / "scan_inventory" / g / "artifacts";
        EXPECT_EQ(sha256sum_of(folder / "ZeDIZ_p_0_7_r.page"), sha256sum_bytes(pages.heap));
        EXPECT_EQ(sha256sum_of(folder / "ZeDIZ_p_0_1001_w.page"), sha256sum_bytes(pages.wal));
        // Same digest as the page at sector 7 and still a row of its own, so equal contents are
        // not merged.
        EXPECT_EQ(run.task.cli("SELECT sha256 FROM scan_artifact WHERE virtual_sector=300"),
                  sha256sum_bytes(pages.heap) + "\n");
        std::string state, report, error;
        ASSERT_TRUE(run.task.store().verify_s1_inventory(g, state, report, &error)) << error;
        EXPECT_EQ(state, "complete");
        // The stored report, the returned one and one built anew from the result must be the same
        // text.
        EXPECT_EQ(report, run.result.report_json);
        EXPECT_EQ(report, build_s1_report_json(run.result, "complete"));
    }
}

TEST(S1Stage, ReportHasItsKeysInOrder) {
    // Each counter gets a different number, so two swapped fields would show in the text. The
    // report's "artifacts" has no field here: it is the sum of relation and WAL candidates, 8 + 9
    // = 17.
    S1ScanResult r;
    r.generation = "s1_1_2";
    r.sources = 1;
    r.sectors_scanned = 2;
    r.logical_bytes_scanned = 3;
    r.requested_read_bytes = 4;
    r.read_calls = 5;
    r.peak_scan_buffer_bytes = 6;
    r.elapsed_ms = 7;
    r.relation_candidates = 8;
    r.wal_candidates = 9;
    r.known_non_pg16_wal_pages = 10;
    r.gap_sectors = 11;
    r.degraded_sources = 12;
    EXPECT_EQ(
        build_s1_report_json(r, "cancelled"),
        "{\"mode\":\"scan_v2_s1\",\"state\":\"cancelled\",\"generation\":\"s1_1_2\",\"sources\":1,"
        "\"sectors_scanned\":2,\"logical_bytes_scanned\":3,\"requested_read_bytes\":4,\"read_"
        "calls\":5,"
        "\"peak_scan_buffer_bytes\":6,\"elapsed_ms\":7,\"relation_candidates\":8,\"wal_"
        "candidates\":9,"
        "\"known_non_pg16_wal_pages\":10,\"artifacts\":17,\"gap_sectors\":11,\"degraded_sources\":"
        "12,"
        "\"catalog_built\":false,\"base_built\":false,\"recovery_run\":false}");
}

TEST(S1Stage, GenerationIdsDiffer) {
    // Two calls straight after each other must differ, so the id cannot rest on a coarse clock
    // alone.
    const std::string a = make_s1_generation_id();
    const std::string b = make_s1_generation_id();
    EXPECT_NE(a, b);
    // rfind with position 0 finds the prefix only at the very start of the string.
    EXPECT_EQ(a.rfind("s1_", 0), 0u);
}

TEST(S1Stage, RefusalsAndTheirGenerations) {
    {
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> none;
        run_stage(run, none);
        EXPECT_EQ(run.result.error, "scan_sources_required");
        EXPECT_TRUE(run.result.report_json.empty());
        // An empty list is refused before a generation is begun, so there is no row and no report,
        // unlike in the two blocks below.
        EXPECT_EQ(run.task.count("SELECT COUNT(*) FROM scan_generation"), 0);
    }
    {
        // The second source cannot be opened: the first is registered, nothing is scanned.
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> streams;
        streams.push_back(std::make_unique<FaultyStream>(std::string(64 * 512, '\0')));
        // run_stage's opener answers this null entry with scan_source_not_found.
        streams.push_back(nullptr);
        run_stage(run, streams);
        EXPECT_FALSE(run.result.ok);
        EXPECT_EQ(run.result.error, "scan_source_not_found");
        EXPECT_EQ(state_of(run), "failed\n");
        // One row although two sources were asked for: sources are registered as they open, and
        // scanning waits until the whole list is open.
        EXPECT_EQ(run.task.count("SELECT COUNT(*) FROM scan_source"), 1);
        EXPECT_EQ(run.result.sectors_scanned, 0u);
        EXPECT_EQ(run.result.elapsed_ms, 0u);
        EXPECT_EQ(run.result.report_json, build_s1_report_json(run.result, "failed"));
        // Progress belongs to the scan, which was not reached.
        EXPECT_TRUE(run.percentages.empty());
    }
    {
        // No task identity: the generation is begun and finished failed.
        TempDir dir;
        // A bare store on a new file, without the setup that ScanTask gives the other tests.
        WorkStore store((dir / "task.db").string());
        ASSERT_TRUE(store.open());
        // This opener would succeed, so the refusal must come from the store and not from the
        // source.
        const ScanSourceOpener opener = [](const ScanSourceSpec&,
                                           std::string*) -> std::unique_ptr<SectorStream> {
            return std::make_unique<FaultyStream>(std::string(64 * 512, '\0'));
        };
        const S1ScanResult result =
            run_scan_stage_s1_with_opener(store, {ScanSourceSpec{}}, opener, {}, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "scan_inventory_identity_mismatch");
        // Both columns are read in one row, so the stored report is shown to carry the failed
        // state as well.
        EXPECT_EQ(
            sqlite_cli((dir / "task.db").string(), "SELECT state,report_json FROM scan_generation"),
            "failed|" + build_s1_report_json(result, "failed") + "\n");
    }
}

TEST(S1Stage, RealSourcesRefusedWithTheirTokens) {
    TempDir dir;
    write_file(dir / "small.img", std::string(64 * 512, '\0'));
    struct Case {
        const char* name;
        ScanSourceSpec spec;
        const char* token;
    };
    // The file has 64 sectors, numbered 0 to 63. Start 64 is the first one outside, and 60 sectors
    // from sector 10 would end at 70. The last two numbers of a spec are the start sector and the
    // count.
    const Case cases[] = {
        {"missing file", {1, (dir / "none.img").string(), 0, 0}, "scan_source_not_found"},
        {"start past the end",
         {1, (dir / "small.img").string(), 64, 0},
         "scan_sector_range_out_of_bounds"},
        {"count past the end",
         {1, (dir / "small.img").string(), 10, 60},
         "scan_sector_range_out_of_bounds"},
        {"folder", {1, dir.path().string(), 0, 0}, "scan_source_directory_rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new task for each case, so that the query for the state, which has no WHERE, sees a
        // single generation.
        ScanTask task;
        const S1ScanResult result = run_scan_stage_s1(task.store(), {c.spec}, {}, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.token);
        EXPECT_EQ(task.cli("SELECT state FROM scan_generation"), "failed\n");
    }
}

// The pages found before the cancel are sealed: pages at sectors 2, 10 and 3000, and 6000
// (never reached).
TEST(S1Stage, CancelIsSeenWithinTwoThousandFortyEightWindows) {
    const RealPages pages;
    struct Case {
        const char* name;
        int polls_before_yes;
        uint32_t largest_good_read;
        uint64_t scanned;
        int32_t sealed;
    };
    // In the second case the fourth poll says yes, at window 4096, so 4,096 windows are done and
    // the pages at 2, 10 and 3000 are sealed. In the third, the chunk poll and the polls before
    // windows 0 to 3 use up the five, and the sixth stops the run before window 4: four windows
    // done, with the page at sector 2 among them.
    const Case cases[] = {
        {"before the first chunk", 0, UINT32_MAX, 0, 0},
        {"inside a chunk", 3, UINT32_MAX, 2 * 2048,
         3},  // chunk poll, then polls at windows 0, 2048, 4096
        {"in the window fallback: before every window", 5, 16, 4, 1},
    };
    std::string image(40000 * 512, '\0');
    // The page at 10 overwrites the second half of the one at 2. The first keeps its header, so
    // both are expected as artifacts, though they overlap.
    for (const uint64_t sector : {2, 10, 3000, 6000}) image.replace(sector * 512, 8192, pages.heap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> streams;
        streams.push_back(std::make_unique<FaultyStream>(image));
        streams[0]->largest_good_read = c.largest_good_read;
        run_stage(run, streams, c.polls_before_yes);
        EXPECT_FALSE(run.result.ok);
        EXPECT_TRUE(run.result.cancelled);
        // A cancel is not an error: ok is false, cancelled is true and the error stays empty, so
        // callers can tell it from a failure.
        EXPECT_TRUE(run.result.error.empty());
        EXPECT_EQ(run.result.sectors_scanned, c.scanned);
        EXPECT_EQ(state_of(run), "cancelled\n");
        EXPECT_NE(run.result.report_json.find("\"state\":\"cancelled\""), std::string::npos);
        // The closing text "scan ready" must not be reported for a cancelled run.
        for (const std::string& text : run.texts) EXPECT_EQ(text, "sector scan");
        EXPECT_EQ(run.result.relation_candidates, c.sealed);
        // Counter, rows and files must agree, so artifacts still waiting in a batch at the cancel
        // are sealed before the stage returns.
        EXPECT_EQ(run.task.count("SELECT COUNT(*) FROM scan_artifact"), c.sealed);
        size_t files = 0;
        const auto folder =
            run.task.folder() / "scan_inventory" / run.result.generation / "artifacts";
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            // A temporary file left behind would show here by its name.
            EXPECT_EQ(e.path().extension(), ".page");
            ++files;
        }
        EXPECT_EQ(files, static_cast<size_t>(c.sealed));
    }
}

TEST(S1ArtifactFiles, NamesAndPaths) {
    EXPECT_EQ(scan_artifact_final_name(0, 0, "relation"), "ZeDIZ_p_0_0_r.page");
    EXPECT_EQ(scan_artifact_final_name(3, 123456789, "wal"), "ZeDIZ_p_3_123456789_w.page");
    EXPECT_EQ(scan_artifact_relative_path("G", "ZeDIZ_p_3_123456789_w.page"),
              "scan_inventory\\G\\artifacts\\ZeDIZ_p_3_123456789_w.page");
    const std::string a = scan_artifact_temporary_name(1, 2, "relation");
    // The same arguments as the line above, since two writes of one artifact must not share a
    // temporary file. The fixed prefix still tells source, sector and kind.
    const std::string b = scan_artifact_temporary_name(1, 2, "relation");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("ZeDIZ_tmp_1_2_r_", 0), 0u);
}

TEST(S1ArtifactFiles, FailedWritesLeaveNoFile) {
    const RealPages pages;
    // Points into pages.heap, so pages must live as long as the writes do.
    const auto bytes = reinterpret_cast<const uint8_t*>(pages.heap.data());
    ScanTask task;
    task.begin("G1");
    const int64_t source = task.add_source("G1", 0);
    S1ArtifactFolder folder;
    std::string error;
    ASSERT_TRUE(open_s1_artifact_folder(task.store(), "G1", folder, &error)) << error;
    // Lists temporary and final names alike, so a forgotten temporary file breaks the comparisons
    // below.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(task.folder() / "scan_inventory" /
                                                                 "G1" / "artifacts"))
            names.insert(e.path().filename().string());
        return names;
    };
    ASSERT_TRUE(write_scan_artifact(task.store(), folder, 0, source, 16, "relation", bytes, &error))
        << error;
    EXPECT_EQ(listing(), std::set<std::string>{"ZeDIZ_p_0_16_r.page"});

    // The same final name again: a collision, the temporary file goes.
    EXPECT_FALSE(
        write_scan_artifact(task.store(), folder, 0, source, 16, "relation", bytes, &error));
    EXPECT_EQ(error, "scan_artifact_collision");
    EXPECT_EQ(listing(), std::set<std::string>{"ZeDIZ_p_0_16_r.page"});

    // A refused seal (the generation is no longer collecting) removes the final file.
    task.finish("G1", "failed");
    EXPECT_FALSE(
        write_scan_artifact(task.store(), folder, 0, source, 32, "relation", bytes, &error));
    EXPECT_EQ(error, "scan_artifact_transaction_failed");
    EXPECT_EQ(listing(), std::set<std::string>{"ZeDIZ_p_0_16_r.page"});

    // A generation that is no safe leaf name never becomes a folder.
    S1ArtifactFolder bad;
    EXPECT_FALSE(open_s1_artifact_folder(task.store(), "../x", bad, &error));
    EXPECT_EQ(error, "path_containment_violation");
    // From inside scan_inventory, "../x" would lead to x directly below the task folder, so that
    // is where a stray folder would appear.
    EXPECT_FALSE(std::filesystem::exists(task.folder() / "x"));

    // A link in place of the generation's folder is refused, not followed.
    TempDir elsewhere;
    std::filesystem::create_directories(task.folder() / "scan_inventory");
    // The link leads to an existing, writable folder, so following it would succeed without
    // complaint; the folder being still empty afterwards shows that nothing was made through it.
    std::filesystem::create_directory_symlink(elsewhere.path(),
                                              task.folder() / "scan_inventory" / "G2");
    EXPECT_FALSE(open_s1_artifact_folder(task.store(), "G2", bad, &error));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Artifacts are sealed a batch at a time: every file of a batch is written, made durable,
// hashed, renamed and proved before any of them is sealed. A batch that fails leaves none of
// its files (neither temporary nor final name) and no row; the batch sealed before stays.
TEST(S1ArtifactBatch, AFailedBatchLeavesNoFileAndNoRowOfIt) {
    const RealPages pages;
    const auto bytes = reinterpret_cast<const uint8_t*>(pages.heap.data());
    ScanTask task;
    task.begin("G1");
    const int64_t source = task.add_source("G1", 0);
    S1ArtifactFolder folder;
    std::string error;
    ASSERT_TRUE(open_s1_artifact_folder(task.store(), "G1", folder, &error)) << error;
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(task.folder() / "scan_inventory" /
                                                                 "G1" / "artifacts"))
            names.insert(e.path().filename().string());
        return names;
    };
    S1ArtifactBatch batch(task.store(), folder);
    EXPECT_GE(batch.capacity(), 16u);
    // Sealing an empty batch succeeds and does nothing, so a caller need not ask for the size
    // first.
    EXPECT_TRUE(batch.seal(&error));  // nothing to seal
    for (uint64_t sector : {16, 48}) {
        ASSERT_TRUE(batch.add(0, source, sector, "relation", bytes, &error)) << error;
    }
    ASSERT_TRUE(batch.add(0, source, 64, "wal", bytes, &error)) << error;
    EXPECT_EQ(batch.size(), 3u);
    ASSERT_TRUE(batch.seal(&error)) << error;
    EXPECT_EQ(batch.sealed_relation(), 2);
    EXPECT_EQ(batch.sealed_wal(), 1);
    const std::set<std::string> sealed = {"ZeDIZ_p_0_16_r.page", "ZeDIZ_p_0_48_r.page",
                                          "ZeDIZ_p_0_64_w.page"};
    EXPECT_EQ(listing(), sealed);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_artifact"), 3);
    // Two rows for three artifacts: the relation pages enter this table and the WAL page does not.
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM rescue_pool"), 2);

    // One final name of the batch exists already: a collision, and the batch's other file,
    // renamed before it, goes too.
    ASSERT_TRUE(batch.add(0, source, 32, "relation", bytes, &error));
    // Sector 48 was sealed above, so its final name is taken, while 32 is free. Adding still
    // succeeds, because final names come into play at the seal.
    ASSERT_TRUE(batch.add(0, source, 48, "relation", bytes, &error));
    EXPECT_FALSE(batch.seal(&error));
    EXPECT_EQ(error, "scan_artifact_collision");
    // A failed seal empties the batch as well, so the same object takes new files below without
    // carrying over the failed ones.
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_EQ(listing(), sealed);

    // A refused seal (the generation is no longer collecting) removes every final file of it.
    task.finish("G1", "failed");
    // Adding works even though the generation is finished; its state is checked when the batch is
    // sealed.
    ASSERT_TRUE(batch.add(0, source, 80, "relation", bytes, &error));
    ASSERT_TRUE(batch.add(0, source, 96, "wal", bytes, &error));
    EXPECT_FALSE(batch.seal(&error));
    EXPECT_EQ(error, "scan_artifact_transaction_failed");
    EXPECT_EQ(listing(), sealed);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_artifact"), 3);

    // A batch dropped unsealed removes its files.
    {
        S1ArtifactBatch dropped(task.store(), folder);
        ASSERT_TRUE(dropped.add(0, source, 112, "relation", bytes, &error));
        // The three sealed files and one more: add puts the file on disk at once, under a
        // temporary name, and so a dropped batch has something to clean up.
        EXPECT_EQ(listing().size(), 4u);
    }
    // The inner block has ended, so the batch's destructor must have removed its file by now.
    EXPECT_EQ(listing(), sealed);
}

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS
// Each step failing in the stage's second batch (its second chunk: a page at sector 10 in the
// first, two pages in the second) fails the stage with its token and leaves the first batch
// sealed and nothing of the second.
TEST(S1ArtifactFiles, EachFailedStepLeavesNoFileOfItsBatchAndFailsTheStage) {
    const RealPages pages;
    struct Case {
        const char* point;
        int visit;  // the failing visit: the second batch's first step, or its second file's
        const char* token;
    };
    const Case cases[] = {
        {"durable_file.create", 2, "scan_artifact_part_open_failed"},
        {"durable_file.write", 2, "scan_artifact_part_write_failed"},
        {"durable_file.flush", 1, "scan_artifact_part_write_failed"},
        {"scan_artifact.hash", 2, "scan_artifact_part_hash_failed"},
        {"durable_file.rename", 2, "scan_artifact_rename_failed"},
        {"durable_file.folder_flush", 1, "scan_artifact_rename_failed"},
    };
    // The first chunk covers windows 0 to kS1ChunkWindows - 1, so this is the first window of the
    // second chunk. The 200 sectors behind it leave room for whole pages at offsets 10 and 100.
    constexpr uint64_t kSecond = kS1ChunkWindows;
    std::string image = noise(kSecond + 200, 3);
    for (const uint64_t sector : {uint64_t{10}, kSecond + 10, kSecond + 100})
        image.replace(sector * 512, 8192, pages.heap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        // Cleared before arming, so that visits counted in an earlier case or test do not shift
        // the failing one.
        reset_test_hooks();
        arm_test_hook_failure(c.point, c.visit);
        StageRun run;
        std::vector<std::unique_ptr<FaultyStream>> streams;
        streams.push_back(std::make_unique<FaultyStream>(image));
        run_stage(run, streams, -1, /*with_progress=*/false);
        // Disarmed before the checks, so that nothing after the run can trip over the planted
        // failure.
        reset_test_hooks();
        EXPECT_FALSE(run.result.ok);
        EXPECT_EQ(run.result.error, c.token);
        EXPECT_EQ(state_of(run), "failed\n");
        // Counts sealed pages, so the two pages found in the failed batch do not appear.
        EXPECT_EQ(run.result.relation_candidates, 1);
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(
                 run.task.folder() / "scan_inventory" / run.result.generation / "artifacts")) {
            names.insert(e.path().filename().string());
        }
        // One exact name covers both demands: the first batch's file is still there, and the
        // second left neither temporary nor final files.
        EXPECT_EQ(names, std::set<std::string>{"ZeDIZ_p_0_10_r.page"});
        EXPECT_EQ(run.task.count("SELECT COUNT(*) FROM scan_artifact"), 1);
    }
}
#endif

}  // namespace
}  // namespace zediz::internal
