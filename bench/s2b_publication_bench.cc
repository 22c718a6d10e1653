// Publication and audit of a rescue generation of 100,000 page sources: each source is one
// relation-kind candidate with one WAL link, one sole assignment and one block of one
// relation set (so every block has one variant, both bases hold every block), over 4,096
// distinct page contents in one pack file. Reports page sources per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/sha256.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr int64_t kSources = 100000;
// Source i holds content i % 4,096, so 24 full rounds cover 98,304 sources; the first 1,696
// contents then occur a 25th time.
constexpr int64_t kContents = 4096;
// Has to divide kSources: 100,000 / 32 gives exactly 3,125 records. With a remainder, the last
// block references would name a record id past the last record built.
constexpr int64_t kRefsPerRecord = 32;
constexpr uint64_t kSystemId = 7000000000000000001ULL;
// The high 32-bit half is 1 and the low half 0, so small offsets added to it change the low half
// only.
constexpr uint64_t kLsnBase = 0x0000000100000000ULL;

// Packs v into eight bytes, highest byte first, by shifting 56 bits, then 48, down to 0. be64(16)
// is seven zero bytes followed by 0x10.
std::string be64(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
    return out;
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// Holds a task folder that has passed stages 1 and 2a, plus the stage 2b row and collections that
// the benchmarks hand to the store. Everything is built in the constructor, so the timed loops
// meet only publication or audit.
struct World {
    std::filesystem::path folder;
    std::unique_ptr<WorkStore> store;
    S2bGenerationRow row;
    S2bRescueCollections collections;

    World() {
        char pattern[] = "/tmp/varnholt_s2b_bench_XXXXXX";
        folder = mkdtemp(pattern);
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        if (!store->open()) throw std::runtime_error("open");
        sqlite3* db = store->connection();
        // The 13 is the length of "native_create", hashed ahead of the text itself. The digest is
        // stored with the task and with the generation, and again in the stage 2b row below, so
        // all three have to come from this one value.
        const std::string identity = sha256_hex("ZeDIZ.task.pg_identity.v1" + be64(16) + be64(13) + "native_create");
        exec(db, "INSERT INTO task_pg_identity VALUES(1,16,'native_create',1,'" + identity + "')");
        store->begin_scan_generation("G1");
        exec(db, "INSERT INTO scan_generation_version VALUES('G1',16,'" + identity + "')");
        ScanSourceRow source{0, 1, "/images/disk0.img", "raw", 1ULL << 32, 0, 1ULL << 32};
        int64_t source_id = 0;
        store->insert_scan_source("G1", source, source_id);

        // Contents: distinct pages whose pd_lsn is their index; one pack file.
        std::string pack;
        std::vector<std::string> content_sha(kContents);
        for (int64_t c = 0; c < kContents; ++c) {
            std::string page(8192, static_cast<char>(c));
            const uint64_t lsn = kLsnBase + static_cast<uint64_t>(c);
            // Writes the LSN as two 32-bit halves, high half first, each with its lowest byte
            // first. For c = 258 the LSN is 0x100000102, so bytes 0 to 3 are 01 00 00 00 and bytes
            // 4 to 7 are 02 01 00 00.
            for (int i = 0; i < 4; ++i) {
                page[i] = static_cast<char>((lsn >> 32) >> (8 * i));
                page[4 + i] = static_cast<char>(static_cast<uint32_t>(lsn) >> (8 * i));
            }
            // The fill byte keeps only the low eight bits of c, so contents 0 and 256 share it;
            // this byte carries the upper bits.
            page[8] = static_cast<char>(c >> 8);
            content_sha[c] = sha256_hex(page);
            RescuedPage content;
            content.id = c + 1;
            content.sha256 = content_sha[c];
            content.pack_id = 1;
            // Offsets follow the order in which pages are appended to the pack below, so content
            // id c + 1 starts at byte c * 8192. Reordering either one breaks the match between row
            // and file.
            content.pack_offset = c * 8192;
            content.pd_lsn = lsn;
            // Covers the first 24 bytes, the size of PostgreSQL's fixed page header.
            content.header_fingerprint = sha256_hex(page.substr(0, 24));
            collections.contents.push_back(content);
            pack += page;
        }
        const std::string pack_path = "scan_s2b_v2/G1/packs/ZeDIZ_pages_000000.pack";
        std::filesystem::create_directories(folder / "scan_s2b_v2" / "G1" / "packs");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything can read the pack. The digest in the next row is taken from
        // the same bytes in memory.
        std::ofstream(folder / pack_path, std::ios::binary).write(pack.data(), static_cast<std::streamsize>(pack.size()));
        collections.packs.push_back({1, 0, pack_path, kContents, kContents * 8192, sha256_hex(pack), "complete"});

        // Stage 1: artifacts and candidates written in one transaction (bench set-up only).
        exec(db, "BEGIN");
        for (int64_t i = 0; i < kSources; ++i) {
            const std::string sha = content_sha[i % kContents];
            const std::string n = std::to_string(i + 1);
            // Pages sit 16 sectors apart, which is 8,192 bytes in 512-byte sectors, so they lie
            // back to back without overlap. The sector also makes each artifact name unique.
            exec(db, "INSERT INTO scan_artifact VALUES(" + n + ",'G1'," + std::to_string(source_id) + "," +
                         std::to_string(i * 16) + ",'relation','scan_inventory/G1/artifacts/ZeDIZ_p_0_" +
                         std::to_string(i * 16) + "_r.page',8192,'" + sha + "','sealed')");
            // The candidate takes the same id as its artifact, n = i + 1. The evidence and the
            // stage 2b rows rely on this and use i + 1 for both.
            exec(db, "INSERT INTO scan_candidate VALUES(" + n + ",'G1'," + std::to_string(source_id) + "," + n + "," +
                         std::to_string(i * 16) + ",'relation','awaiting_evidence')");
            exec(db, "INSERT INTO rescue_pool VALUES(" + n + ",'awaiting_evidence')");
        }
        exec(db, "COMMIT");
        store->finish_scan_generation("G1", "complete", "{\"stage\":\"s1\"}");
        std::string inventory;
        // Computed once all stage 1 rows are in place. The value goes to the stage 2a publication
        // and into the stage 2b row, so changing stage 1 rows after this point would leave both
        // with an outdated fingerprint.
        store->compute_s1_inventory_fingerprint("G1", inventory, nullptr);

        // Stage 2a: records of 32 block references each; source i links to block reference i.
        S2aEvidenceBundle evidence;
        const int64_t records = kSources / kRefsPerRecord;
        // A single island spans all records: 3,125 records of 64 bytes end at kLsnBase + 200,000,
        // which is also the end of the last record built below.
        evidence.islands.push_back({1, kSystemId, 1, kLsnBase, kLsnBase + 64 * records, static_cast<int32_t>(records)});
        for (int64_t r = 0; r < records; ++r) {
            WalRecordEvidence record;
            record.local_id = r + 1;
            record.island_id = 1;
            record.system_id = kSystemId;
            record.timeline = 1;
            // Each record starts where the one before it ends, so the island has no gaps.
            record.start = kLsnBase + 64 * r;
            record.end = kLsnBase + 64 * (r + 1);
            record.artifact_ids = {1};
            evidence.records.push_back(record);
        }
        for (int64_t i = 0; i < kSources; ++i) {
            WalBlockRefEvidence ref;
            ref.local_id = i + 1;
            // Source 33 shows the mapping: record 33 / 32 + 1 = 2, block id 33 % 32 = 1, and end
            // kLsnBase + 128, which is the end given to record 2 above.
            ref.record_id = i / kRefsPerRecord + 1;
            ref.system_id = kSystemId;
            ref.timeline = 1;
            ref.end = kLsnBase + 64 * (i / kRefsPerRecord + 1);
            ref.block_id = static_cast<uint8_t>(i % kRefsPerRecord);
            ref.tablespace_oid = 1663;
            ref.database_oid = 5;
            ref.relation_number = 16384;
            ref.block_number = static_cast<uint32_t>(i);
            evidence.block_refs.push_back(ref);
            // Candidate and block reference have the same number, so each candidate gets exactly
            // one link, and the link carries the end of the referenced record.
            evidence.relation_links.push_back({i + 1, i + 1, ref.end});
            evidence.rescue_evidence.push_back({i + 1, ref.end, 1, "endrecptr_match"});
        }
        // The record pages name artifact 1, a relation artifact here: the store keeps ids only.
        std::string report = "{\"stage\":\"s2a\"}";
        std::string error;
        if (!store->publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, evidence, report, nullptr,
                                           &error)) {
            throw std::runtime_error("s2a: " + error);
        }

        // Stage 2b.
        S2bRelationSetRow set;
        set.id = 1;
        set.system_id = kSystemId;
        set.timeline = 1;
        set.spc = 1663;
        set.db = 5;
        set.rel = 16384;
        // Blocks run from 0 to 99,999 without a hole, so the highest block is one less than the
        // count.
        set.observed_max_block = kSources - 1;
        set.assigned_block_count = kSources;
        set.state = "rescue_candidate";
        set.reason_token = "wal_block_refs";
        collections.relation_sets.push_back(set);
        for (int64_t i = 0; i < kSources; ++i) {
            S2bPageSourceRow s;
            s.id = i + 1;
            s.candidate_id = i + 1;
            s.artifact_id = i + 1;
            s.source_id = source_id;
            s.virtual_sector = i * 16;
            s.content_id = i % kContents + 1;
            s.artifact_sha256 = content_sha[i % kContents];
            // Borrows the digest of the next content as a well-formed value without hashing again.
            // The modulo wraps content 4,095 round to content 0.
            s.lineage_fingerprint = content_sha[(i + 1) % kContents];
            s.assignment_state = "single";
            s.reason_token = "wal_assigned";
            collections.page_sources.push_back(s);
            // Repeats the formula behind ref.end in the stage 2a evidence. The two have to change
            // together, or assignments would carry an LSN that their block reference does not
            // have.
            const uint64_t end = kLsnBase + 64 * (i / kRefsPerRecord + 1);
            collections.assignments.push_back(
                {i + 1, i + 1, end, kSystemId, 1, 1663, 5, 16384, 0, static_cast<uint32_t>(i), "sole"});
            collections.assignment_refs.push_back({i + 1, i + 1});
            S2bBlockVariantRow v;
            v.id = i + 1;
            v.relation_set_id = 1;
            v.absolute_block = static_cast<uint32_t>(i);
            v.content_id = s.content_id;
            // With one assignment per block, the lowest and highest LSN are the same value.
            v.min_lsn = v.max_lsn = end;
            v.assignment_count = v.source_count = 1;
            v.structural_state = "confirmed_candidate";
            collections.block_variants.push_back(v);
            collections.variant_assignments.push_back({i + 1, i + 1});
            // Each variant enters both branches, which gives 200,000 branch pages. The leading 1
            // and 2 are the ids of the two branch rows added after this loop.
            collections.branch_pages.push_back({1, static_cast<uint32_t>(i), i + 1, "base"});
            collections.branch_pages.push_back({2, static_cast<uint32_t>(i), i + 1, "base"});
        }
        for (int64_t b = 1; b <= 2; ++b) {
            S2bBranchRow branch;
            branch.id = b;
            branch.relation_set_id = 1;
            branch.kind = b == 1 ? "confirmed_candidate_base" : "rescue_nonconflict_base";
            branch.branch_key = b == 1 ? "base:confirmed" : "base:rescue";
            // Uses two different content digests so that the branches have distinct fingerprints.
            branch.branch_fingerprint = content_sha[b];
            collections.branches.push_back(branch);
        }
        row.schema_version = 2;
        row.pg_major = 16;
        row.algorithm_version = "zediz16.s2b.rescue_first.v2";
        row.task_identity_fingerprint = identity;
        row.inventory_fingerprint = inventory;
        // Needs the stage 2a generation published above, since the fingerprint is computed from
        // what the store holds for "G1".
        store->compute_s2a_evidence_fingerprint("G1", row.s2a_evidence_fingerprint, nullptr);
        row.materialization_generation = "ZeDIZ_v2_bench";
        row.report_json =
            "{\"schema_version\":2,\"pg_major\":16,\"mode\":\"rescue_first\",\"old_lsn_retained\":true,"
            "\"cartesian_expansion\":false,\"bootable_pgdata\":false,\"tuple_decode\":false,"
            "\"final_confirmation\":false,\"catalog_built\":false,\"recovery_run\":false,"
            "\"preview_available\":false,\"sql_available\":false,\"fpi_materialized\":false,"
            "\"page_repair_performed\":false,\"rmgr_redo_applied\":false}";
        // These totals restate the collections and have to follow any change to them. The saving,
        // for instance, is (100,000 - 4,096) * 8,192 = 785,645,568 bytes.
        row.valid_page_occurrences = kSources;
        row.unique_contents = kContents;
        row.dedup_saved_bytes = (kSources - kContents) * 8192;
        row.pack_count = 1;
        row.pack_bytes = kContents * 8192;
        row.assignment_count = kSources;
        row.relation_sets = 1;
        row.confirmed_candidate_pages = kSources;
        row.rescue_nonconflict_pages = kSources;
    }
    ~World() {
        // The store goes first, so that it no longer uses the database when the folder is deleted.
        // The error_code overload keeps a failed deletion from throwing out of the destructor.
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// Built on the first call and shared by both benchmarks. Each calls it before its timed loop, so
// the set-up is not measured.
World& world() {
    static World w;
    return w;
}

void BM_PublishS2bGeneration(benchmark::State& state) {
    World& w = world();
    int64_t round = 0;
    for (auto _ : state) {
        // Another algorithm text each round, so that every round replaces the stored generation.
        S2bGenerationRow row = w.row;
        // The suffix counts up from 0, giving texts that end in ".0", ".1" and ".2" over the three
        // iterations.
        row.algorithm_version += "." + std::to_string(round++);
        std::string error;
        if (!w.store->publish_s2b_generation("G1", row, w.collections, nullptr, &error)) {
            // SkipWithError only marks the run as failed and does not leave the loop body, hence
            // the break.
            state.SkipWithError(error.c_str());
            break;
        }
    }
    // The counter is multiplied by the iteration count and divided by the measured time: three
    // rounds in six seconds would give 50,000 sources per second.
    state.counters["sources_per_second"] =
        benchmark::Counter(static_cast<double>(kSources), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PublishS2bGeneration)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AuditS2bGeneration(benchmark::State& state) {
    World& w = world();
    std::string error;
    // Publishes outside the timed loop, so the audit has a generation to read even when a filter
    // leaves out the publication benchmark.
    if (!w.store->publish_s2b_generation("G1", w.row, w.collections, nullptr, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        std::string report;
        if (!w.store->audit_s2b_generation("G1", report, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["sources_per_second"] =
        benchmark::Counter(static_cast<double>(kSources), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AuditS2bGeneration)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zediz::internal

BENCHMARK_MAIN();
