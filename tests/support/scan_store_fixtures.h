#pragma once
// Helpers for the scan-store tests: a task folder with an open task.db whose PostgreSQL
// identity is locked (rows written with the sqlite3 CLI, the fingerprint taken with
// sha256sum), stage-1 generations with real artifact files, and the canonical byte rules
// rebuilt here independently of the engine, so that expected fingerprints come from
// sha256sum over bytes the test wrote itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::testing {

// Canonical encodings: 8 bytes big-endian; length-prefixed text; typed values of a query row.
std::string be64(uint64_t value);
std::string ltext(std::string_view text);
std::string cint(int64_t value);          // 0x01 + be64
std::string ctext(std::string_view text);  // 0x02 + ltext
std::string cnull();                       // 0x00
// sha256sum of the bytes (written to a temporary file first).
std::string sha256sum_bytes(std::string_view bytes);

class ScanTask {
public:
    ScanTask();
    zediz::internal::WorkStore& store() { return *store_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::string db_path() const { return (dir_.path() / "task.db").string(); }
    const std::string& identity_fingerprint() const { return identity_; }

    // Runs SQL with the sqlite3 CLI on task.db and returns its output.
    std::string cli(const std::string& sql) const;
    // The sqlite3 CLI's .dump of task.db.
    std::string dump() const;
    // A single integer from the store's own connection.
    int64_t count(const std::string& sql);

    // Begins a generation and records its version row under the task identity.
    void begin(const std::string& generation);
    int64_t add_source(const std::string& generation, uint32_t ordinal);
    // Writes the artifact file under scan_inventory/<generation>/artifacts and seals it.
    // Returns the relative path.
    std::string seal(const std::string& generation, int64_t source_id, uint32_t ordinal, int64_t sector,
                     const std::string& kind, std::string_view bytes);
    void finish(const std::string& generation, const std::string& state = "complete");

private:
    TempDir dir_;
    std::unique_ptr<zediz::internal::WorkStore> store_;
    std::string identity_;
};

}  // namespace zediz::testing

#include "workstore/s2a_evidence_records.h"

namespace zediz::testing {

// A complete stage-1 generation "G1" of one WAL artifact and five relation artifacts and the
// stage-2a evidence that links four of them to WAL block references of one relation fork
// (blocks 7, 8, 8, 9; the fifth page repeats the first one's bytes and has no link).
struct ScanWorld {
    static constexpr uint64_t kSystemId = 7000000000000000001ULL;
    static constexpr uint64_t kLsn1 = (1ULL << 32) | 0x01000028ULL;
    static constexpr uint64_t kLsn2 = (1ULL << 32) | 0x01000100ULL;

    std::string generation = "G1";
    int64_t source_id = 0;
    int64_t wal_candidate = 0;
    int64_t relation_candidates[5] = {};  // candidate id == artifact id in a fresh task.db
    std::string relation_pages[5];
    std::string relation_sha256[5];
    int64_t relation_sectors[5] = {16, 32, 48, 64, 80};
    uint32_t relation_blocks[4] = {7, 8, 8, 9};
    std::string inventory_fingerprint;
    zediz::internal::S2aEvidenceBundle bundle;
};

// An 8192-byte page whose pd_lsn is `lsn` and whose other bytes are `fill`.
std::string relation_page(uint64_t lsn, char fill);

// Builds the stage-1 generation in `task` and the stage-2a bundle (not yet published).
ScanWorld build_scan_world(ScanTask& task);
// build_scan_world, then publishes the stage-2a bundle; fails the test when that fails.
ScanWorld build_published_scan_world(ScanTask& task);

}  // namespace zediz::testing

#include "workstore/s2b_rescue_records.h"

namespace zediz::testing {

// The fifteen report members the rescue audit requires, as one JSON object.
std::string s2b_report_json();

// The rescue generation of a published ScanWorld: one pack file (written to the task folder)
// of four distinct pages, five page sources (the fifth repeats the first page and has no
// assignment), one relation set with blocks 7, 8 (two variants) and 9, its confirmed and
// rescue bases, two overlays at block 8, two missing ranges and three observations.
struct RescueWorld {
    std::string pack_relative_path;
    std::filesystem::path pack_path;
    std::string pages[4];
    std::string page_sha256[4];
    zediz::internal::S2bGenerationRow row;
    zediz::internal::S2bRescueCollections collections;
};
RescueWorld build_rescue_world(ScanTask& task, const ScanWorld& scan);

// The same collections with every list in reverse order (local ids unchanged).
zediz::internal::S2bRescueCollections reversed(const zediz::internal::S2bRescueCollections& collections);

}  // namespace zediz::testing
