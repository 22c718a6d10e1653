/*
 * Builds a small, fully known scan history in a fresh task database, from page files on disk up to
 * the rescue rows that refer to them. A ScanTask opens the store and locks the identity;
 * build_scan_world then seals six artifacts and prepares WAL evidence, build_published_scan_world
 * publishes that evidence, and build_rescue_world derives packs, variants and branches from it.
 * The steps must run in that order on an unused task, because ids are predicted from insertion
 * order and later rows look up earlier ones. Lists, ids and counters are written by hand and must
 * be changed together.
 */
#include "support/scan_store_fixtures.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace zediz::testing {

// Shifts by 56 first and by 0 last, so the highest byte leads: 16 becomes seven zero bytes and
// 0x10.
std::string be64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
    return out;
}
// The length prefix counts bytes and keeps neighbouring texts apart: without it "a","bc" and
// "ab","c" would encode alike.
std::string ltext(std::string_view text) { return be64(text.size()) + std::string(text); }
// The cast keeps the two's complement bits, so -1 is encoded as 0x01 followed by eight 0xFF bytes.
std::string cint(int64_t value) { return std::string(1, '\x01') + be64(static_cast<uint64_t>(value)); }
std::string ctext(std::string_view text) { return std::string(1, '\x02') + ltext(text); }
// The count constructor is needed here, since a string built from the literal "\0" would be empty.
std::string cnull() { return std::string(1, '\0'); }

std::string sha256sum_bytes(std::string_view bytes) {
    static std::atomic<int> counter{0};
    TempDir dir;
    const auto path = dir / ("bytes" + std::to_string(counter++));
    write_file(path, bytes);
    return sha256sum_of(path);
}

// The store is opened before the CLI insert because nothing here creates the tables the insert
// needs. A constructor cannot use gtest's fatal assertions, hence the exception. The fingerprint
// covers the same version 16 and origin text that the row stores, so a change to one must be made
// in both.
ScanTask::ScanTask() {
    store_ = std::make_unique<zediz::internal::WorkStore>(db_path());
    if (!store_->open()) throw std::runtime_error("task.db did not open");
    identity_ = sha256sum_bytes("ZeDIZ.task.pg_identity.v1" + be64(16) + ltext("native_create"));
    cli("INSERT INTO task_pg_identity(singleton,pg_major_version,selection_origin,locked,identity_fingerprint) "
        "VALUES(1,16,'native_create',1,'" + identity_ + "');");
}

// Runs as a separate process with its own connection, so it sees only what the store has
// committed. SQL errors come back as text in the result, because stderr is merged into it.
std::string ScanTask::cli(const std::string& sql) const {
    return run_command("sqlite3 " + shell_quote(db_path()) + " " + shell_quote(sql) + " 2>&1").output;
}

std::string ScanTask::dump() const { return cli(".dump"); }

// Returns -1 when the statement does not prepare or yields no row, which keeps a failure apart
// from a real count of 0. Finalizing a null statement does nothing, so one exit path serves both
// cases.
int64_t ScanTask::count(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(store_->connection(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
}

// The version row repeats the major version and fingerprint of the task's identity row. A failed
// ASSERT_TRUE skips that row but does not stop the caller.
void ScanTask::begin(const std::string& generation) {
    ASSERT_TRUE(store_->begin_scan_generation(generation));
    cli("INSERT INTO scan_generation_version(scan_generation,pg_major,task_identity_fingerprint) VALUES('" +
        generation + "',16,'" + identity_ + "');");
}

// The ordinal also goes into the path, so sources with different ordinals have different paths.
int64_t ScanTask::add_source(const std::string& generation, uint32_t ordinal) {
    zediz::internal::ScanSourceRow source;
    source.ordinal = ordinal;
    source.source_kind = 1;
    source.source_path = "/images/disk" + std::to_string(ordinal) + ".img";
    source.source_format = "raw";
    source.capacity_sectors = 1 << 20;
    source.sector_count = 1 << 20;
    int64_t id = 0;
    EXPECT_TRUE(store_->insert_scan_source(generation, source, id));
    return id;
}

// Writes the file first and takes the digest from disk, so the sealed row describes bytes that are
// really there. Ordinal 0, sector 16 and kind "relation" give the name ZeDIZ_p_0_16_r.page; any
// other kind gets the letter w. The ordinal serves only the name, while the row is tied to
// source_id, so the caller must pass a matching pair. Repeating the same generation, ordinal,
// sector and kind writes to the same file again.
std::string ScanTask::seal(const std::string& generation, int64_t source_id, uint32_t ordinal, int64_t sector,
                           const std::string& kind, std::string_view bytes) {
    const std::string name = "ZeDIZ_p_" + std::to_string(ordinal) + "_" + std::to_string(sector) + "_" +
                             (kind == "relation" ? "r" : "w") + ".page";
    const auto folder_path = folder() / "scan_inventory" / generation / "artifacts";
    std::filesystem::create_directories(folder_path);
    write_file(folder_path / name, bytes);
    zediz::internal::ScanArtifactRow row;
    row.source_id = source_id;
    row.virtual_sector = sector;
    row.candidate_kind = kind;
    row.relative_path = "scan_inventory/" + generation + "/artifacts/" + name;
    row.byte_size = static_cast<int64_t>(bytes.size());
    row.sha256 = sha256sum_of(folder_path / name);
    EXPECT_TRUE(store_->seal_scan_artifact(generation, row));
    return row.relative_path;
}

void ScanTask::finish(const std::string& generation, const std::string& state) {
    ASSERT_TRUE(store_->finish_scan_generation(generation, state, "{\"stage\":\"s1\"}"));
}

}  // namespace zediz::testing

namespace zediz::testing {

// PostgreSQL keeps pd_lsn as two 32-bit halves, the high one first, each little-endian here. For
// kLsn1, 0x101000028, the page starts with 01 00 00 00 28 00 00 01. The fill covers the rest, page
// header fields included.
std::string relation_page(uint64_t lsn, char fill) {
    std::string page(8192, fill);
    const uint32_t high = static_cast<uint32_t>(lsn >> 32);
    const uint32_t low = static_cast<uint32_t>(lsn);
    for (int i = 0; i < 4; ++i) {
        page[i] = static_cast<char>(high >> (8 * i));
        page[4 + i] = static_cast<char>(low >> (8 * i));
    }
    return page;
}

ScanWorld build_scan_world(ScanTask& task) {
    using namespace zediz::internal;
    ScanWorld w;
    task.begin(w.generation);
    w.source_id = task.add_source(w.generation, 0);
    // The WAL page is sealed first so that it gets candidate id 1 and the relation pages get 2 to
    // 6. These ids are assumed and not read back, so another seal before this point would break
    // every link below.
    task.seal(w.generation, w.source_id, 0, 0, "wal", std::string(8192, 'W'));
    w.wal_candidate = 1;
    // Entries 0 and 4 share LSN and fill, which makes those two pages byte for byte equal. Entries
    // 1 and 2 differ in both and later become the two versions of block 8.
    const uint64_t lsns[5] = {ScanWorld::kLsn1, ScanWorld::kLsn1, ScanWorld::kLsn2, ScanWorld::kLsn1,
                              ScanWorld::kLsn1};
    const char fills[5] = {'a', 'b', 'c', 'd', 'a'};
    for (int i = 0; i < 5; ++i) {
        w.relation_pages[i] = relation_page(lsns[i], fills[i]);
        w.relation_sha256[i] = sha256sum_bytes(w.relation_pages[i]);
        task.seal(w.generation, w.source_id, 0, w.relation_sectors[i], "relation", w.relation_pages[i]);
        w.relation_candidates[i] = 2 + i;
    }
    task.finish(w.generation);
    task.store().compute_s1_inventory_fingerprint(w.generation, w.inventory_fingerprint, nullptr);

    WalPageEvidence page;
    page.artifact_id = w.wal_candidate;
    page.identity_resolved = true;
    page.system_id = ScanWorld::kSystemId;
    page.timeline = 1;
    page.page_addr = (1ULL << 32) | 0x01000000ULL;
    page.remaining_bytes = 0;
    page.long_header = false;
    page.validation_state = "accepted";
    page.reason_token = "wal_page_valid";
    w.bundle.page_evidence.push_back(page);

    // The island runs from the start of the first record to the end of the second, and its last
    // value is their number.
    WalIslandEvidence island{1, ScanWorld::kSystemId, 1, ScanWorld::kLsn1 - 0x28, ScanWorld::kLsn2, 2};
    w.bundle.islands.push_back(island);
    WalRecordEvidence r1;
    r1.local_id = 1;
    r1.island_id = 1;
    r1.system_id = ScanWorld::kSystemId;
    r1.timeline = 1;
    r1.start = ScanWorld::kLsn1 - 0x28;
    r1.end = ScanWorld::kLsn1;
    r1.prev = ScanWorld::kLsn1 - 0x60;
    // A length of 0x26 is 38 bytes, which rounds up to 40 at 8-byte alignment; that is the 0x28
    // between start and end.
    r1.total_length = 0x26;
    r1.transaction_id = 740;
    r1.resource_manager = 10;
    r1.info = 0x00;
    r1.stored_crc = 0xdeadbeef;
    r1.artifact_ids = {w.wal_candidate};
    // The copy keeps the system id, timeline and artifact; prev then points at the first record's
    // start, which chains the two.
    WalRecordEvidence r2 = r1;
    r2.local_id = 2;
    r2.start = ScanWorld::kLsn1;
    r2.end = ScanWorld::kLsn2;
    r2.prev = r1.start;
    r2.transaction_id = 741;
    w.bundle.records = {r1, r2};

    // Record 1 refers to blocks 7, 8 and 9 under block ids 0, 1 and 2, and record 2 refers to
    // block 8 again. Each end must equal both the end of its record and the LSN of the linked
    // page, as PostgreSQL stamps a page with the end of the record that changed it.
    const int64_t records_of_refs[4] = {1, 1, 2, 1};
    const uint8_t block_ids[4] = {0, 1, 0, 2};
    const uint64_t ends[4] = {ScanWorld::kLsn1, ScanWorld::kLsn1, ScanWorld::kLsn2, ScanWorld::kLsn1};
    for (int i = 0; i < 4; ++i) {
        WalBlockRefEvidence ref;
        ref.local_id = i + 1;
        ref.record_id = records_of_refs[i];
        ref.system_id = ScanWorld::kSystemId;
        ref.timeline = 1;
        ref.end = ends[i];
        ref.block_id = block_ids[i];
        ref.tablespace_oid = 1663;
        ref.database_oid = 5;
        ref.relation_number = 16384;
        ref.fork = 0;
        ref.block_number = w.relation_blocks[i];
        ref.has_data = true;
        w.bundle.block_refs.push_back(ref);
        w.bundle.relation_links.push_back({w.relation_candidates[i], i + 1, ends[i]});
    }
    // The fifth page has no match even though its LSN is also kLsn1, because no block reference is
    // linked to it.
    for (int i = 0; i < 5; ++i) {
        w.bundle.rescue_evidence.push_back(
            {w.relation_candidates[i], lsns[i], i < 4 ? 1 : 0, i < 4 ? "endrecptr_match" : "no_wal_match"});
    }
    return w;
}

// Uses EXPECT_TRUE, so the world is returned even when publishing failed and the test is already
// marked as failed.
ScanWorld build_published_scan_world(ScanTask& task) {
    ScanWorld w = build_scan_world(task);
    std::string report = "{\"stage\":\"s2a\"}";
    std::string error;
    EXPECT_TRUE(task.store().publish_s2a_generation(w.generation, "zediz16.s2a.wal_evidence.v2",
                                                    w.inventory_fingerprint, w.bundle, report, nullptr, &error))
        << error;
    return w;
}

}  // namespace zediz::testing

namespace zediz::testing {

// The schema version 2 and major version 16 are repeated in the row that build_rescue_world fills,
// so both places must change together.
std::string s2b_report_json() {
    return "{\"schema_version\":2,\"pg_major\":16,\"mode\":\"rescue_first\",\"old_lsn_retained\":true,"
           "\"cartesian_expansion\":false,\"bootable_pgdata\":false,\"tuple_decode\":false,"
           "\"final_confirmation\":false,\"catalog_built\":false,\"recovery_run\":false,"
           "\"preview_available\":false,\"sql_available\":false,\"fpi_materialized\":false,"
           "\"page_repair_performed\":false,\"rmgr_redo_applied\":false}";
}

// Needs a scan world that is already published in the same task, since it reads block reference
// rows and the evidence fingerprint from the store. Local ids start at 1, and for the first four
// pages the source, content, assignment and variant ids are all i + 1.
RescueWorld build_rescue_world(ScanTask& task, const ScanWorld& scan) {
    using namespace zediz::internal;
    RescueWorld r;
    r.pack_relative_path = "scan_s2b_v2/" + scan.generation + "/packs/ZeDIZ_pages_000000.pack";
    r.pack_path = task.folder() / r.pack_relative_path;
    std::filesystem::create_directories(r.pack_path.parent_path());
    std::string pack;
    // Only the four distinct pages go into the pack, back to back, so page i starts at i * 8192;
    // the third one is at 16384.
    for (int i = 0; i < 4; ++i) {
        r.pages[i] = scan.relation_pages[i];
        r.page_sha256[i] = sha256sum_bytes(r.pages[i]);
        pack += r.pages[i];
    }
    write_file(r.pack_path, pack);
    S2bRescueCollections& c = r.collections;
    c.packs.push_back({1, 0, r.pack_relative_path, 4, 4 * 8192, sha256sum_of(r.pack_path), "complete"});
    const uint64_t lsns[4] = {ScanWorld::kLsn1, ScanWorld::kLsn1, ScanWorld::kLsn2, ScanWorld::kLsn1};
    for (int i = 0; i < 4; ++i) {
        RescuedPage content;
        content.id = i + 1;
        content.sha256 = r.page_sha256[i];
        content.pack_id = 1;
        content.pack_offset = i * 8192;
        content.pd_lsn = lsns[i];
        // The first 24 bytes are the fixed part of a PostgreSQL page header, before the line
        // pointers.
        content.header_fingerprint = sha256sum_bytes(r.pages[i].substr(0, 24));
        c.contents.push_back(content);
    }
    for (int i = 0; i < 5; ++i) {
        S2bPageSourceRow source;
        source.id = i + 1;
        source.candidate_id = scan.relation_candidates[i];
        source.artifact_id = scan.relation_candidates[i];
        source.source_id = scan.source_id;
        source.virtual_sector = scan.relation_sectors[i];
        // The fifth source points at content 1, whose bytes it repeats, instead of adding a fifth
        // content.
        source.content_id = i < 4 ? i + 1 : 1;
        source.artifact_sha256 = scan.relation_sha256[i];
        source.lineage_fingerprint = sha256sum_bytes("lineage" + std::to_string(i));
        source.assignment_state = i < 4 ? "single" : "none";
        source.reason_token = i < 4 ? "wal_assigned" : "no_wal_match";
        c.page_sources.push_back(source);
    }
    for (int i = 0; i < 4; ++i) {
        S2bAssignmentRow a;
        a.id = i + 1;
        a.page_source_id = i + 1;
        a.record_end = lsns[i];
        a.system_id = ScanWorld::kSystemId;
        a.timeline = 1;
        a.spc = 1663;
        a.db = 5;
        a.rel = 16384;
        a.fork = 0;
        a.absolute_block = scan.relation_blocks[i];
        a.assignment_kind = "sole";
        // The reference must carry the database's row id and not the local id. The lookup filters
        // by local_id alone, so the task may hold only one generation with block references; a
        // missing row would give -1.
        c.assignments.push_back(a);
        const int64_t block_ref_row =
            task.count("SELECT id FROM scan_wal_block_ref WHERE local_id=" + std::to_string(i + 1));
        c.assignment_refs.push_back({i + 1, block_ref_row});
    }
    S2bRelationSetRow set;
    set.id = 1;
    set.system_id = ScanWorld::kSystemId;
    set.timeline = 1;
    set.spc = 1663;
    set.db = 5;
    set.rel = 16384;
    set.observed_min_block = 7;
    set.observed_max_block = 9;
    // Counts distinct blocks, so four assignments to 7, 8, 8 and 9 make 3.
    set.assigned_block_count = 3;
    set.state = "rescue_candidate";
    set.reason_token = "wal_block_refs";
    c.relation_sets.push_back(set);
    // The first range covers blocks 0 to 6, below the lowest observed block. The second covers
    // block 8 alone, where two variants compete and the base branches therefore have no page.
    c.missing_ranges.push_back({1, false, 0, 0, 6, "no_assignment"});
    c.missing_ranges.push_back({1, true, 1, 8, 8, "variant_unresolved"});
    // Variants 2 and 3 both belong to block 8 and conflict; the variants of blocks 7 and 9 stand
    // alone.
    const char* states[4] = {"confirmed_candidate", "rescue_conflict", "rescue_conflict", "confirmed_candidate"};
    for (int i = 0; i < 4; ++i) {
        S2bBlockVariantRow v;
        v.id = i + 1;
        v.relation_set_id = 1;
        v.absolute_block = scan.relation_blocks[i];
        v.content_id = i + 1;
        v.min_lsn = lsns[i];
        v.max_lsn = lsns[i];
        v.assignment_count = 1;
        v.source_count = 1;
        v.structural_state = states[i];
        c.block_variants.push_back(v);
        c.variant_assignments.push_back({i + 1, i + 1});
    }
    const auto branch = [&](int64_t id, const char* kind, const std::string& key) {
        S2bBranchRow b;
        b.id = id;
        b.relation_set_id = 1;
        b.kind = kind;
        b.branch_key = key;
        b.branch_fingerprint = sha256sum_bytes(key);
        return b;
    };
    c.branches.push_back(branch(1, "confirmed_candidate_base", "base:confirmed"));
    c.branches.push_back(branch(2, "rescue_nonconflict_base", "base:rescue"));
    // Each variant of block 8 gets its own overlay on branch 2: variant 2 makes branch 3 with the
    // key "overlay:8:2", variant 3 makes branch 4.
    for (int v = 2; v <= 3; ++v) {
        S2bBranchRow b = branch(v + 1, "single_block_overlay", "overlay:8:" + std::to_string(v));
        b.has_parent = true;
        b.parent_branch_id = 2;
        b.has_overlay_block = true;
        b.overlay_block = 8;
        b.has_overlay_variant = true;
        b.overlay_variant_id = v;
        c.branches.push_back(b);
    }
    // Both bases hold blocks 7 and 9 and leave out block 8. An overlay lists only its own page and
    // names its base through parent_branch_id.
    c.branch_pages = {{1, 7, 1, "base"}, {1, 9, 4, "base"}, {2, 7, 1, "base"},
                      {2, 9, 4, "base"}, {3, 8, 2, "overlay"}, {4, 8, 3, "overlay"}};
    // The first two rows differ only in the case of one letter, so they stay distinct only where
    // text is compared with case.
    c.observations = {{"variant", 2, "conflict_variant", 1, "{}"},
                      {"Variant", 2, "conflict_variant", 1, "{}"},
                      {"generation", 0, "pool_size", 5, ""}};

    S2bGenerationRow& row = r.row;
    row.schema_version = 2;
    row.pg_major = 16;
    row.algorithm_version = "zediz16.s2b.rescue_first.v2";
    row.task_identity_fingerprint = task.identity_fingerprint();
    row.inventory_fingerprint = scan.inventory_fingerprint;
    task.store().compute_s2a_evidence_fingerprint(scan.generation, row.s2a_evidence_fingerprint, nullptr);
    row.materialization_generation = "ZeDIZ_v2_1_1";
    row.report_json = s2b_report_json();
    // These counters are constants that must agree with the lists above. Five sources share four
    // contents, which saves (5 - 4) * 8192 = 8192 bytes; one source has no assignment, and block 8
    // is the single conflict block with two variants and two overlays.
    row.valid_page_occurrences = 5;
    row.unique_contents = 4;
    row.dedup_saved_bytes = 8192;
    row.pack_count = 1;
    row.pack_bytes = 4 * 8192;
    row.assignment_count = 4;
    row.unattributed_sources = 1;
    row.relation_sets = 1;
    row.missing_ranges = 2;
    row.confirmed_candidate_pages = 2;
    row.rescue_nonconflict_pages = 2;
    row.conflict_blocks = 1;
    row.conflict_variants = 2;
    row.overlay_count = 2;
    return r;
}

template <typename T>
static std::vector<T> reverse_of(std::vector<T> list) {
    return std::vector<T>(list.rbegin(), list.rend());
}

// Reverses each list by name, so a list added to the collections must be added here too or it will
// be empty in the copy.
zediz::internal::S2bRescueCollections reversed(const zediz::internal::S2bRescueCollections& c) {
    zediz::internal::S2bRescueCollections r;
    r.packs = reverse_of(c.packs);
    r.contents = reverse_of(c.contents);
    r.page_sources = reverse_of(c.page_sources);
    r.assignments = reverse_of(c.assignments);
    r.assignment_refs = reverse_of(c.assignment_refs);
    r.relation_sets = reverse_of(c.relation_sets);
    r.missing_ranges = reverse_of(c.missing_ranges);
    r.block_variants = reverse_of(c.block_variants);
    r.variant_assignments = reverse_of(c.variant_assignments);
    r.branches = reverse_of(c.branches);
    r.branch_pages = reverse_of(c.branch_pages);
    r.observations = reverse_of(c.observations);
    return r;
}

}  // namespace zediz::testing
