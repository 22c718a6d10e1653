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
