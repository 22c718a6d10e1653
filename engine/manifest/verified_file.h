#pragma once
// Read leases on proven copies. No stage opens a copy in the task folder by itself: it asks
// the work store for a VerifiedFile, granted only after the copy matched its manifest row
// (native identity, size, SHA-256 of the whole content) and the row's generation was found
// active, complete and proven. Every read checks again that the generation is still active
// and that the file still has the identity it had when it was hashed.
//
// Thread-safety: read_at, size and manifest_id may be called from any number of threads at
// once on one lease (positional reads, no shared file position; the lease check runs on the
// work store's serialized SQLite connection). A lease uses its work store's connection: the
// store must outlive every lease it granted.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

// Statistics shared by a work store and every lease it grants; atomic additions only, and
// no decision depends on them.
struct VerifiedLeaseCounters {
    std::atomic<std::uint64_t> cache_hits{0};
    std::atomic<std::uint64_t> verifications{0};
    std::atomic<std::uint64_t> leases_granted{0};
    std::atomic<std::uint64_t> verified_bytes{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> read_bytes{0};
};

class VerifiedFile {
  public:
    virtual ~VerifiedFile() = default;
    // Reads exactly `length` bytes at `offset` into `bytes`. On failure `bytes` is empty and
    // `error` (when given) holds one of "verified read outside artifact", "stale_generation",
    // "artifact_mutated", "verified read failed".
    virtual bool read_at(std::int64_t offset, std::int32_t length, std::vector<std::uint8_t>& bytes,
                         std::string* error) = 0;
    // The verified size of the copy in bytes.
    virtual std::int64_t size() const = 0;
    // Id of the relation_file_manifest or direct_auxiliary_manifest row of the lease.
    virtual std::int64_t manifest_id() const = 0;

    // Token of the work store that granted the lease (WorkStore::token; 0 for a lease made
    // elsewhere). Caches kept over the lease above the store go when that store announces a
    // drop. Set once by the granting store before the lease is handed out.
    std::uint64_t store_token() const { return store_token_; }
    void set_store_token(std::uint64_t token) { store_token_ = token; }

  private:
    std::uint64_t store_token_ = 0;
};

}  // namespace zediz::internal
