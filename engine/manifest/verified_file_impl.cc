// The one implementation of VerifiedFile: a copy opened once and kept open, whose identity
// is checked before and after every read, and whose generation is checked to be still active
// at every read.
//
// Thread-safety: read_at may run on many threads at once on one lease. The generation check
// keeps its statements prepared per lease; a mutex of the lease serialises their reset,
// binding and stepping, and every statement is reset before the mutex is released so no read
// transaction stays open between reads.
//
// The generation check answers from its last positive answer while the store's database
// provably did not change since: no commit by another connection (`PRAGMA data_version`, which
// opens a read transaction of its own to see them), no change or commit by the store's own
// connection (`sqlite3_total_changes64` and the pager's data version), no store cache drop
// announced, and no transaction open on the connection (whose changes could still roll back).
// The key is taken under the connection's mutex before the statement runs, so a change that
// lands in between only makes the next check run the statement again. Any movement, or any
// failure to take the key, runs the statement.
//
// The identity a lease holds is wider than the one the manifest records: besides the file,
// its size, mtime and link count it keeps the status-change time (ctime, ns) and the mode
// bits taken when the copy was opened for the grant. A writer that rewrites the copy in place,
// keeps its size and sets the mtime back (utimensat) cannot set the ctime back, and a chmod
// that would let a writer in changes both; either fails the next read as "artifact_mutated".

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "foundation/sha256.h"
#include "manifest/copy_io.h"
#include "manifest/native_file_identity.h"
#include "manifest/verified_lease.h"
#include "workstore/sql_helpers.h"
#include "workstore/store_cache_drops.h"

namespace zediz::internal {
namespace {

constexpr std::size_t kLeaseReadChunk = 1048576;

// What a lease compares at every read: the recorded identity plus ctime and mode bits,
// kept in memory only (the manifest's identity text and fields are unchanged). The identity
// text is a one-to-one rendering of the device and inode numbers, so the reads compare those
// numbers instead of formatting the text again.
struct LeaseIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time_ns = 0;
    std::uint32_t link_count = 0;
    std::uint32_t mode = 0;
    bool is_directory = false;

    friend bool operator==(const LeaseIdentity&, const LeaseIdentity&) = default;
};

// The identity of a status already taken; false for a link.
bool lease_identity_of_status(const CopyFileStatus& status, LeaseIdentity& out) {
    if (status.is_symlink) return false;
    out.device = status.device;
    out.inode = status.inode;
    out.size = status.is_directory ? 0 : status.size;
    out.last_write_time = status.mtime_ns;
    out.change_time_ns = status.ctime_ns;
    out.link_count = status.link_count;
    out.mode = status.mode;
    out.is_directory = status.is_directory;
    return true;
}

// One status call on the open copy; false when it fails or names a link.
bool lease_identity_of_handle(int fd, LeaseIdentity& out) {
    CopyFileStatus status;
    return copy_io_status(fd, status) && lease_identity_of_status(status, out);
}

// Store cache drops announced by any work store since the first lease was made; a change
// makes every lease's next generation check run its statement.
std::atomic<std::uint64_t> store_cache_drops{0};

void count_store_cache_drop(std::uint64_t /*store_token*/) {
    store_cache_drops.fetch_add(1, std::memory_order_acq_rel);
}

void listen_for_drops_once() {
    static const bool listening = [] {
        listen_for_store_cache_drops(&count_store_cache_drop);
        return true;
    }();
    (void)listening;
}

// Holds a connection's mutex (serialized mode: recursive, also taken by every call on the
// connection) for a scope, so that the calls within it see the connection as one thread does.
class ConnectionHold {
  public:
    explicit ConnectionHold(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
        if (mutex_ != nullptr) sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionHold() {
        if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
    }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;
    bool held() const { return mutex_ != nullptr; }

  private:
    sqlite3_mutex* mutex_;
};

// The state of the store's database under which a positive generation check was answered.
struct DatabaseMoment {
    std::uint64_t drops = 0;
    std::int64_t own_changes = 0;
    std::int64_t data_version = 0;
    unsigned int pager_version = 0;

    friend bool operator==(const DatabaseMoment&, const DatabaseMoment&) = default;
};

bool set_error(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

class VerifiedFileImpl final : public VerifiedFile {
  public:
    VerifiedFileImpl(sqlite3* db, std::int64_t manifest_id, std::int64_t size,
                     std::string source_identity, std::string source_generation,
                     std::string materialization_generation, bool auxiliary,
                     std::shared_ptr<VerifiedLeaseCounters> counters)
        : db_(db),
          manifest_id_(manifest_id),
          size_(size),
          source_identity_(std::move(source_identity)),
          source_generation_(std::move(source_generation)),
          materialization_generation_(std::move(materialization_generation)),
          auxiliary_(auxiliary),
          counters_(std::move(counters)) {
        listen_for_drops_once();
    }

    bool read_at(std::int64_t offset, std::int32_t length, std::vector<std::uint8_t>& bytes,
                 std::string* error) override {
        if (offset < 0 || length < 0 || offset > size_ || size_ - offset < length) {
            bytes.clear();
            return set_error(error, "verified read outside artifact");
        }
        if (!lease_still_valid()) {
            bytes.clear();
            return set_error(error, "stale_generation");
        }
        if (!identity_unchanged()) {
            bytes.clear();
            return set_error(error, "artifact_mutated");
        }
        bytes.assign(static_cast<std::size_t>(length), 0);
        if (length > 0 && !read_exact(static_cast<std::uint64_t>(offset), bytes.data(),
                                      static_cast<std::size_t>(length))) {
            bytes.clear();
            return set_error(error, "verified read failed");
        }
        if (!identity_unchanged()) {
            bytes.clear();
            return set_error(error, "artifact_mutated");
        }
        if (!lease_still_valid()) {
            bytes.clear();
            return set_error(error, "stale_generation");
        }
        return true;
    }

    std::int64_t size() const override { return size_; }
    std::int64_t manifest_id() const override { return manifest_id_; }

    // Opens the copy for positional reads and takes its identity; false when either fails.
    bool open(const std::filesystem::path& path) {
        fd_ = CopyFd(copy_io_open_read(path, false));
        CopyFileStatus status;
        return fd_.valid() && copy_io_status(fd_.get(), status) &&
               native_identity_of_status(status, recorded_identity_) &&
               lease_identity_of_status(status, identity_);
    }
    // The identity in the manifest's form, taken when the copy was opened.
    const NativeFileIdentity& identity() const { return recorded_identity_; }
    int fd() const { return fd_.get(); }

    bool identity_unchanged() const {
        LeaseIdentity now;
        return lease_identity_of_handle(fd_.get(), now) && now == identity_;
    }

    // Exactly `length` bytes at `offset`, in reads of at most 1 MiB; no shared file position.
    bool read_exact(std::uint64_t offset, std::uint8_t* destination, std::size_t length) {
        counters_->reads.fetch_add(1, std::memory_order_relaxed);
        std::size_t done = 0;
        while (done < length) {
            const std::size_t want = std::min(length - done, kLeaseReadChunk);
            const long long n = copy_io_pread(fd_.get(), destination + done, want, offset + done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        counters_->read_bytes.fetch_add(length, std::memory_order_relaxed);
        return true;
    }

    // True while the lease's manifest row belongs to a generation that is still active,
    // complete and enumerated (and, for a relation lease, still names the same
    // materialization generation). A failed preparation is not kept: the next check prepares
    // again.
    bool lease_still_valid() const {
        const std::lock_guard<std::mutex> hold(validity_mutex_);
        const ConnectionHold connection(db_);
        DatabaseMoment now;
        const bool keyed = connection.held() && database_moment(now);
        if (keyed && memo_held_ && now == memo_) return true;
        memo_held_ = false;
        if (!validity_statement_ && !validity_statement_.prepare(db_, validity_sql())) return false;
        sqlite3_stmt* const st = validity_statement_.get();
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        sqlite3_bind_int64(st, 1, manifest_id_);
        bind_text(st, 2, source_identity_);
        bind_text(st, 3, source_generation_);
        if (!auxiliary_) bind_text(st, 4, materialization_generation_);
        const bool valid = sqlite3_step(st) == SQLITE_ROW;
        sqlite3_reset(st);
        if (valid && keyed) {
            memo_ = now;
            memo_held_ = true;
        }
        return valid;
    }

    VerifiedLeaseCounters& counters() { return *counters_; }

  private:
    // The database's state now, outside any transaction; false when a transaction is open on
    // the connection or a value cannot be taken. Caller holds validity_mutex_ and the
    // connection's mutex.
    bool database_moment(DatabaseMoment& out) const {
        if (sqlite3_get_autocommit(db_) == 0) return false;
        out.drops = store_cache_drops.load(std::memory_order_acquire);
        out.own_changes = sqlite3_total_changes64(db_);
        if (!version_statement_ && !version_statement_.prepare(db_, "PRAGMA main.data_version"))
            return false;
        sqlite3_stmt* const st = version_statement_.get();
        sqlite3_reset(st);
        const bool stepped = sqlite3_step(st) == SQLITE_ROW;
        if (stepped) out.data_version = sqlite3_column_int64(st, 0);
        sqlite3_reset(st);
        return stepped && sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION,
                                               &out.pager_version) == SQLITE_OK;
    }

    const char* validity_sql() const {
        return auxiliary_
                   ? "SELECT 1 FROM direct_auxiliary_manifest a JOIN "
                     "relation_manifest_generation g ON g.source_identity=a.source_identity AND "
                     "g.generation=a.source_generation "
                     "WHERE a.id=?1 AND g.source_identity=?2 AND g.generation=?3 AND g.active=1 "
                     "AND g.state='complete' AND g.enumeration_complete=1 LIMIT 1"
                   : "SELECT 1 FROM relation_file_manifest m JOIN relation_manifest_generation g "
                     "ON g.source_identity=m.source_identity AND g.generation=m.source_generation "
                     "WHERE m.id=?1 AND g.source_identity=?2 AND g.generation=?3 AND "
                     "m.materialization_generation=?4 AND g.active=1 AND g.state='complete' AND "
                     "g.enumeration_complete=1 LIMIT 1";
    }

    sqlite3* db_;
    std::int64_t manifest_id_;
    std::int64_t size_;
    std::string source_identity_;
    std::string source_generation_;
    std::string materialization_generation_;
    bool auxiliary_;
    std::shared_ptr<VerifiedLeaseCounters> counters_;
    LeaseIdentity identity_;
    NativeFileIdentity recorded_identity_;
    CopyFd fd_;
    mutable std::mutex validity_mutex_;
    // Guarded by validity_mutex_: the statements and the last positive answer's moment.
    mutable StatementGuard validity_statement_;
    mutable StatementGuard version_statement_;
    mutable DatabaseMoment memo_;
    mutable bool memo_held_ = false;
};

struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

std::shared_ptr<VerifiedFile> verify_immutable_artifact(
    sqlite3* db, std::int64_t manifest_id, const std::filesystem::path& copy_path,
    std::int64_t expected_size, const std::string& expected_identity_text,
    const std::string& expected_sha256, const std::string& source_identity,
    const std::string& source_generation, const std::string& materialization_generation,
    bool auxiliary, std::shared_ptr<VerifiedLeaseCounters> counters, ProgressCallback progress,
    CancelCallback cancel, std::string* error) {
    if (db == nullptr || manifest_id <= 0 || expected_size < 0 || expected_identity_text.empty() ||
        expected_sha256.size() != 64 || !counters) {
        set_error(error, "invalid verified-file manifest");
        return nullptr;
    }
    auto lease = std::make_shared<VerifiedFileImpl>(db, manifest_id, expected_size, source_identity,
                                                    source_generation, materialization_generation,
                                                    auxiliary, std::move(counters));
    if (cancel && cancel()) {
        set_error(error, "cancelled");
        return nullptr;
    }
    if (!lease->open(copy_path) || lease->identity().is_directory ||
        lease->identity().link_count != 1 ||
        lease->identity().size != static_cast<std::uint64_t>(expected_size) ||
        lease->identity().identity_text != expected_identity_text) {
        set_error(error, "verified-file native identity mismatch");
        return nullptr;
    }
    VerifiedLeaseCounters& stats = lease->counters();
    stats.verifications.fetch_add(1, std::memory_order_relaxed);
    if (progress) progress(0.0, "verifying immutable artifact");

    std::unique_ptr<std::uint8_t, AlignedFree> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(32, kLeaseReadChunk)));
    if (!buffer) {
        set_error(error, "verified-file hash read failed");
        return nullptr;
    }
    Sha256 hash;
    const auto size = static_cast<std::uint64_t>(expected_size);
    std::uint64_t done = 0;
    while (done < size) {
        if (cancel && cancel()) {
            set_error(error, "cancelled");
            return nullptr;
        }
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(kLeaseReadChunk, size - done));
        if (!lease->read_exact(done, buffer.get(), piece)) {
            set_error(error, "verified-file hash read failed");
            return nullptr;
        }
        hash.update(buffer.get(), piece);
        done += piece;
        stats.verified_bytes.fetch_add(piece, std::memory_order_relaxed);
        if (progress) {
            progress(static_cast<double>(done) * 100.0 / static_cast<double>(size),
                     "verifying immutable artifact");
        }
        if (cancel && cancel()) {
            set_error(error, "cancelled");
            return nullptr;
        }
    }
    if (size == 0 && progress) progress(100.0, "verifying immutable artifact");

    if (!lease->identity_unchanged() || hash.finish_hex() != expected_sha256) {
        set_error(error, "verified-file sha256 or post-hash identity mismatch");
        return nullptr;
    }
    if (!lease->lease_still_valid()) {
        set_error(error, "stale_generation");
        return nullptr;
    }
    stats.leases_granted.fetch_add(1, std::memory_order_relaxed);
    return lease;
}

}  // namespace zediz::internal
