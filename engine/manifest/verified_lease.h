#pragma once
// Granting a lease: the verification of one immutable copy against its manifest row.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "manifest/immutable_copy.h"
#include "manifest/verified_file.h"

struct sqlite3;

namespace zediz::internal {

// Opens the copy at `copy_path` (never following a final link), checks its native identity
// against the recorded size and identity text, hashes it whole in 1 MiB reads, checks that
// the identity did not change and the digest equals `expected_sha256` byte for byte, and that
// the generation is still active and complete. Returns the lease, or empty with one of the
// tokens "invalid verified-file manifest", "cancelled", "verified-file native identity
// mismatch", "verified-file hash read failed", "verified-file sha256 or post-hash identity
// mismatch", "stale_generation" in `error` (when given). `db` is not owned and must outlive
// the lease. The callbacks are consumed.
std::shared_ptr<VerifiedFile> verify_immutable_artifact(
    sqlite3* db, std::int64_t manifest_id, const std::filesystem::path& copy_path,
    std::int64_t expected_size, const std::string& expected_identity_text,
    const std::string& expected_sha256, const std::string& source_identity,
    const std::string& source_generation, const std::string& materialization_generation,
    bool auxiliary, std::shared_ptr<VerifiedLeaseCounters> counters, ProgressCallback progress,
    CancelCallback cancel, std::string* error);

}  // namespace zediz::internal
