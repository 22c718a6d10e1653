#include "support/scan_store_fixtures.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace zediz::testing {

std::string be64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (56 - 8 * i));
    return out;
}
std::string ltext(std::string_view text) { return be64(text.size()) + std::string(text); }
std::string cint(int64_t value) { return std::string(1, '\x01') + be64(static_cast<uint64_t>(value)); }
std::string ctext(std::string_view text) { return std::string(1, '\x02') + ltext(text); }
std::string cnull() { return std::string(1, '\0'); }

std::string sha256sum_bytes(std::string_view bytes) {
    static std::atomic<int> counter{0};
    TempDir dir;
    const auto path = dir / ("bytes" + std::to_string(counter++));
    write_file(path, bytes);
    return sha256sum_of(path);
}

ScanTask::ScanTask() {
    store_ = std::make_unique<zediz::internal::WorkStore>(db_path());
    if (!store_->open()) throw std::runtime_error("task.db did not open");
    identity_ = sha256sum_bytes("ZeDIZ.task.pg_identity.v1" + be64(16) + ltext("native_create"));
    cli("INSERT INTO task_pg_identity(singleton,pg_major_version,selection_origin,locked,identity_fingerprint) "
        "VALUES(1,16,'native_create',1,'" + identity_ + "');");
}

std::string ScanTask::cli(const std::string& sql) const {
    return run_command("sqlite3 " + shell_quote(db_path()) + " " + shell_quote(sql) + " 2>&1").output;
}

std::string ScanTask::dump() const { return cli(".dump"); }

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

void ScanTask::begin(const std::string& generation) {
    ASSERT_TRUE(store_->begin_scan_generation(generation));
    cli("INSERT INTO scan_generation_version(scan_generation,pg_major,task_identity_fingerprint) VALUES('" +
        generation + "',16,'" + identity_ + "');");
}

int64_t ScanTask::add_source(const std::string& generation, uint32_t ordinal) {
    zediz::internal::ScanSourceRow source;
    source.ordinal = ordinal;
    source.source_kind = 1;
    source.source_path = (folder() / ("disk" + std::to_string(ordinal) + ".img")).string();
    source.source_format = "raw";
    source.capacity_sectors = 1 << 20;
    source.sector_count = 1 << 20;
    int64_t id = 0;
    EXPECT_TRUE(store_->insert_scan_source(generation, source, id));
    return id;
}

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
    task.seal(w.generation, w.source_id, 0, 0, "wal", std::string(8192, 'W'));
    w.wal_candidate = 1;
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
    r1.total_length = 0x26;
    r1.transaction_id = 740;
    r1.resource_manager = 10;
    r1.info = 0x00;
    r1.stored_crc = 0xdeadbeef;
    r1.artifact_ids = {w.wal_candidate};
    WalRecordEvidence r2 = r1;
    r2.local_id = 2;
    r2.start = ScanWorld::kLsn1;
    r2.end = ScanWorld::kLsn2;
    r2.prev = r1.start;
    r2.transaction_id = 741;
    w.bundle.records = {r1, r2};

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
    for (int i = 0; i < 5; ++i) {
        w.bundle.rescue_evidence.push_back(
            {w.relation_candidates[i], lsns[i], i < 4 ? 1 : 0, i < 4 ? "endrecptr_match" : "no_wal_match"});
    }
    return w;
}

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
