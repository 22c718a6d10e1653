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
