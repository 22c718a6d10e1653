#pragma once
// Transaction-status evidence for tuples read from the proven direct copy of a cleanly shut
// down PostgreSQL 16 data directory: the stored snapshot proof of the task's active
// data-directory generation, the checkpoint's transaction ids re-read from the proven copy of
// global/pg_control, and the pg_xact segment files that cover every id the control file still
// retains.
//
// pg_xact (PostgreSQL's commit log), 2 bits per transaction id:
//   4 ids per byte, 8192-byte pages of 32768 ids, 32 pages per segment file (1048576 ids)
//   segment = xid >> 20
//   byte    = (((xid >> 15) << 13) & 0x3FFFF) + ((xid >> 2) & 0x1FFF)
//   status  = (byte >> ((xid & 3) * 2)) & 3   (0 in progress, 1 committed, 2 aborted,
//                                              3 sub-committed)
//
// It also answers who updated a tuple whose xmax is a multixact, from the proven copies of
// pg_multixact/offsets and pg_multixact/members (pgformat/multixact.h holds their layout).
//
// Ownership and threads: a snapshot is built whole or not at all and belongs to its handle;
// the work store it reads through must outlive it. After the build only the lease caches
// change, under `xact_lease_mutex` (held to find, open and insert a lease, never while a
// file is read), so one snapshot may serve any number of reading threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "manifest/catalog_snapshot_proof.h"

namespace zediz::internal {

class WorkStore;
class VerifiedFile;
struct FilenodePageRecord;

enum class XidRetention : std::uint8_t {
    retained = 0,  // in [oldest_full_xid, next_full_xid): pg_xact holds its status
    older = 1,     // before oldest_full_xid
    outside = 2,   // 0, 1 or 2, not yet assigned, or bounds that cannot place it
};

enum class XactStatus : std::uint8_t {
    in_progress = 0,
    committed = 1,
    aborted = 2,
    sub_committed = 3,
};

struct CatalogVisibilitySnapshot {
    WorkStore* store = nullptr;  // not owned; leases are opened through it lazily
    CatalogSnapshotProof proof;
    std::uint64_t next_full_xid = 0;    // epoch in the high 32 bits
    std::uint64_t oldest_full_xid = 0;  // next_full_xid minus the retained distance
    std::uint32_t next_xid = 0;
    std::uint32_t oldest_xid = 0;
    std::uint32_t next_multi = 0;
    std::uint32_t next_multi_offset = 0;
    std::uint32_t oldest_multi = 0;
    std::map<std::uint32_t, std::string> xact_segments;  // segment number -> relative path
    mutable std::mutex xact_lease_mutex;
    // Segment number -> its lease; added on first use, never evicted.
    mutable std::unordered_map<std::uint32_t, std::shared_ptr<VerifiedFile>> xact_lease_cache;
    // Segment number -> relative path of the proven multixact files ("pg_multixact/offsets/
    // 0000", members segments may have five digits); files of other names are not used.
    std::map<std::uint32_t, std::string> multixact_offset_segments;
    std::map<std::uint32_t, std::string> multixact_member_segments;
    // Relative path -> its lease, like xact_lease_cache and under the same mutex.
    mutable std::map<std::string, std::shared_ptr<VerifiedFile>> multixact_lease_cache;

    // The proof held by `snapshot`; for a null snapshot one process-wide empty proof, so a
    // comparison with it never matches a page. Never null.
    static const CatalogSnapshotProof& generation_proof(const CatalogVisibilitySnapshot* snapshot);

    // The pg_xact status of a retained id. False with a token in `error`:
    // "xid_outside_retained_pg_xact", "pg_xact_segment_missing", the lease's own text or
    // "pg_xact_lease_failed", "pg_xact_entry_outside_segment", the read's own text or
    // "pg_xact_read_failed". A failed lease is not cached. Thread-safe.
    bool read_xact_status(std::uint32_t xid, XactStatus& status, std::string* error) const;

    // True when the multixact id precedes next_multi and is not before oldest_multi.
    bool multixact_in_retained_range(std::uint32_t multi) const;

    // The one updating member of a multixact of the retained range (pgformat's
    // find_multixact_updater over the leased files). False with its token in `reason`, or
    // "multixact_outside_retained_range"; a missing or short file is "..._unreadable".
    // Thread-safe.
    bool find_multixact_updater(std::uint32_t multi, std::uint32_t& updater,
                                std::string* reason) const;
};

using CatalogVisibilitySnapshotHandle = std::unique_ptr<CatalogVisibilitySnapshot>;

// Builds the snapshot of the task's active data-directory generation (reads only). Empty on
// failure with one token in `error` (the proof loader's and the lease's texts pass through);
// `error` is emptied on success.
CatalogVisibilitySnapshotHandle build_catalog_visibility_snapshot(WorkStore& store,
                                                                  std::string* error);

// Where a 32-bit transaction id lies relative to the snapshot's retained range.
XidRetention classify_xid_retention(const CatalogVisibilitySnapshot& snapshot, std::uint32_t xid);

// The same judgement on bare bounds, for callers and tests without a snapshot.
XidRetention classify_xid_retention(std::uint64_t next_full_xid, std::uint64_t oldest_full_xid,
                                    std::uint32_t xid);

// True when the bound page is a physical page of exactly the proven direct copy of the
// snapshot (leased manifest file, same source, generation and WAL identity). False for null.
bool direct_proof_covers_page(const CatalogVisibilitySnapshot* snapshot,
                              const FilenodePageRecord& page);

// True when `path` is `prefix` followed by exactly four upper-case hexadecimal digits;
// `segment` receives their value.
bool parse_xact_segment_path(std::string_view path, std::string_view prefix,
                             std::uint32_t& segment);

}  // namespace zediz::internal
