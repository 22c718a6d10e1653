// Lease requests of the work store: find the manifest row of an active, complete, proven
// generation, locate its copy under the task folder, verify it once and cache the lease.
// lease_mutex is held from the cache lookup to the insertion, so a second request for the
// same copy waits and then finds the first one's lease.

#include <sqlite3.h>

#include <mutex>

#include "foundation/contained_paths.h"
#include "manifest/relation_manifest.h"
#include "manifest/verified_lease.h"
#include "pgformat/data_directory_layout.h"
#include "pgformat/relation_file_name.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Both lease methods report this text at 100 percent on a cache hit, where
// verify_immutable_artifact is not called at all.
constexpr const char* kAlreadyVerified = "immutable artifact already verified";

// Returns false whatever the token, and accepts a null `error`, so the lease methods can name a
// failure without testing whether the caller wants the text.
bool set_error(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

// The generation columns that every lease checks, in the order both queries read them.
struct LeaseGenerationColumns {
    // The zero defaults prove nothing: cluster_proof() needs a non-zero identifier, and
    // fragment_numbers() needs a proof scope that an unread object lacks.
    std::int64_t system_identifier = 0;
    std::int64_t timeline = 0;
    std::int64_t catalog_version_no = 0;
    std::int64_t database_state = 0;
    std::int64_t checkpoint_redo = 0;
    std::int64_t xlog_block_size = 0;
    std::int64_t xlog_segment_size = 0;
    std::string proof_scope;

    // Reads by position, with `first` as the index of system_identifier. The relation query
    // selects eight columns before it and passes 8, so columns 8 to 15 are read; the auxiliary
    // query passes 7 and columns 7 to 14 are read. A column added or moved in either query shifts
    // these offsets.
    void read(sqlite3_stmt* s, int first) {
        system_identifier = sqlite3_column_int64(s, first);
        timeline = sqlite3_column_int64(s, first + 1);
        catalog_version_no = sqlite3_column_int64(s, first + 2);
        database_state = sqlite3_column_int64(s, first + 3);
        checkpoint_redo = sqlite3_column_int64(s, first + 4);
        xlog_block_size = sqlite3_column_int64(s, first + 5);
        xlog_segment_size = sqlite3_column_int64(s, first + 6);
        proof_scope = column_text(s, first + 7);
    }

    // Accepts a generation that carries the numbers of a whole cluster. One zero among the
    // identifying numbers, or a block size other than 8192, is enough to fail it.
    bool cluster_proof() const {
        return system_identifier != 0 && timeline != 0 &&
               catalog_version_no == kPgCatalogVersionNo && database_state == 1 &&
               checkpoint_redo != 0 && xlog_block_size == 8192 && xlog_segment_size != 0 &&
               (proof_scope == "cluster_complete" || proof_scope == "cluster_extract");
    }

    // The fragment form without its file-specific condition.
    bool fragment_numbers(const std::string& source_generation) const {
        // The reverse of cluster_proof(): the seven numbers must all be zero, so no row satisfies
        // both forms. A mixed row, such as timeline 1 with scope "base_fragment", satisfies
        // neither and gets no lease. The 15 is the length of the prefix literal and has to change
        // with it.
        return system_identifier == 0 && timeline == 0 && catalog_version_no == 0 &&
               database_state == 0 && checkpoint_redo == 0 && xlog_block_size == 0 &&
               xlog_segment_size == 0 && proof_scope == "base_fragment" &&
               source_generation.size() >= 15 &&
               source_generation.compare(0, 15, "ZeDIZ.fragment.") == 0;
    }
};

// task folder / generation / relative path, resolved with the containment proof under the
// task folder: the stored texts come from task.db, which is outside input once a task folder
// is handed back, so a crafted row must not lead the open anywhere else.
bool locate_copy(const std::string& task_folder, const std::string& generation,
                 const std::string& relative_path, std::filesystem::path& out) {
    // Without a task folder there is no root to prove containment against, so the request stops
    // before any path is built.
    if (task_folder.empty()) return false;
    // The generation goes in as one component and is not split at slashes; only the relative path
    // is. Generation G with "base/5/16384" gives G, base, 5, 16384.
    std::vector<std::string> components{generation};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative_path.find('/', start);
        // For the last piece `slash` is npos, and npos minus `start` is still a huge count, which
        // substr cuts to the end of the text. An empty piece, as in "a//b", is passed on to the
        // resolver rather than dropped.
        components.push_back(relative_path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::filesystem::path resolved;
    std::string error;
    if (!resolve_contained_path(std::filesystem::path(task_folder), components, resolved, &error,
                                false)) {
        // The resolver's own text is dropped here; both callers report one fixed token for every
        // failure of this function.
        return false;
    }
    // `out` is written on success only, so a failed call leaves the caller's path as it was.
    out = std::move(resolved);
    return true;
}

}  // namespace

// Creates the counters on first use, under the same mutex as the lease methods, so whichever runs
// first makes the one object that later verifications share. The reference is used after the lock
// is released and stays valid while the store keeps that object.
const VerifiedLeaseCounters& WorkStore::verified_lease_counters() {
    std::lock_guard<std::mutex> lock(lease_mutex);
    if (!lease_counters) lease_counters = std::make_shared<VerifiedLeaseCounters>();
    return *lease_counters;
}

// Goes from the cache to the manifest row, then to the proof of its generation, the path of the
// copy and its verification, and caches the lease last. A failure at one of these steps returns
// null and caches nothing.
std::shared_ptr<VerifiedFile> WorkStore::open_relation_file_lease(std::int64_t manifest_id,
                                                                  std::string* error,
                                                                  ProgressCallback progress,
                                                                  CancelCallback cancel) {
    if (db == nullptr || manifest_id <= 0) {
        set_error(error, "invalid relation manifest id");
        return nullptr;
    }
    // Asked before the mutex is taken, so a request that is already cancelled does not wait behind
    // another thread's verification. Later cancellation is left to verify_immutable_artifact,
    // which receives the callback.
    if (cancel && cancel()) {
        set_error(error, "cancelled");
        return nullptr;
    }
    // One mutex serves relation leases, auxiliary leases and the counters, so requests for
    // different files also wait for each other. It is not recursive: nothing called from here on,
    // task_folder() and token() included, may lock it again.
    std::lock_guard<std::mutex> lock(lease_mutex);
    if (!lease_counters) lease_counters = std::make_shared<VerifiedLeaseCounters>();
    // An entry with a null pointer counts as a miss and is filled at the end. A hit returns before
    // any SQL runs.
    if (auto hit = relation_lease_cache.find(manifest_id);
        hit != relation_lease_cache.end() && hit->second) {
        lease_counters->cache_hits.fetch_add(1, std::memory_order_relaxed);
        if (progress) progress(100.0, kAlreadyVerified);
        return hit->second;
    }

    StatementGuard st;
    // The join admits rows of active, complete and fully enumerated generations only. A row whose
    // generation is still collecting looks the same as an unknown id: no row, and the same error
    // text.
    if (!st.prepare(
            db,
            "SELECT m.proof_kind,m.source_identity,m.source_generation,"
            "m.materialization_generation,m.relative_path,m.file_size,m.inode_identity,"
            "m.content_sha256,g.system_identifier,g.timeline,g.catalog_version_no,"
            "g.database_state,g.checkpoint_redo,g.xlog_block_size,g.xlog_segment_size,"
            "g.proof_scope,m.tablespace_oid,m.database_oid,m.relation_number,m.fork,"
            "m.segment_no FROM relation_file_manifest m JOIN relation_manifest_generation g "
            "ON g.source_identity=m.source_identity AND g.generation=m.source_generation "
            "WHERE m.id=? AND g.active=1 AND g.state='complete' AND "
            "g.enumeration_complete=1")) {
        set_error(error, "verified lease manifest query failed");
        return nullptr;
    }
    sqlite3_stmt* s = st.get();
    sqlite3_bind_int64(s, 1, manifest_id);
    if (sqlite3_step(s) != SQLITE_ROW) {
        set_error(error, "active direct generation proof is incomplete");
        return nullptr;
    }
    // The texts are copied into strings before the second sqlite3_step, because SQLite invalidates
    // a row's column pointers as soon as the statement moves on.
    const std::string proof_kind = column_text(s, 0);
    const std::string source_identity = column_text(s, 1);
    const std::string source_generation = column_text(s, 2);
    const std::string materialization_generation = column_text(s, 3);
    const std::string relative_path = column_text(s, 4);
    const std::int64_t file_size = sqlite3_column_int64(s, 5);
    const std::string inode_identity = column_text(s, 6);
    const std::string content_sha256 = column_text(s, 7);
    LeaseGenerationColumns generation;
    generation.read(s, 8);
    const std::int64_t tablespace_oid = sqlite3_column_int64(s, 16);
    const std::int64_t database_oid = sqlite3_column_int64(s, 17);
    const std::int64_t relation_number = sqlite3_column_int64(s, 18);
    const std::int64_t fork = sqlite3_column_int64(s, 19);
    const std::int64_t segment_no = sqlite3_column_int64(s, 20);
    // A second row would make the choice of copy ambiguous, so the lease is refused further down
    // instead of taking whichever row came first.
    const bool single = sqlite3_step(s) == SQLITE_DONE;
    // All values are in locals by now, so the statement is closed before the verification, which
    // works on the same connection.
    st.finalize_statement();

    // A fragment has no cluster numbers to vouch for it, so its row must agree with its own file
    // name. With "base/5/16384.1" the columns must say database 5, relation 16384 and segment 1,
    // in tablespace 1663, PostgreSQL's pg_default. The fork must agree too.
    bool proven = generation.cluster_proof();
    if (!proven && generation.fragment_numbers(source_generation) &&
        materialization_generation == source_generation && tablespace_oid == 1663 &&
        database_oid != 0 && relation_number != 0) {
        std::uint32_t path_database = 0;
        RelationFileName name;
        proven = parse_relation_file_path(relative_path, path_database, name) &&
                 path_database == database_oid && name.relfilenode == relation_number &&
                 static_cast<std::int64_t>(name.fork) == fork && name.segment == segment_no;
    }
    // A size of 0 passes, since a relation file may be empty; a negative one does not. 64 is the
    // length of a SHA-256 digest in hexadecimal.
    if (!single || proof_kind != "direct_file" || source_identity.empty() ||
        source_generation.empty() || relative_path.empty() || inode_identity.empty() ||
        file_size < 0 || content_sha256.size() != 64 || !proven) {
        set_error(error, "active direct generation proof is incomplete");
        return nullptr;
    }

    std::filesystem::path copy_path;
    // The folder below the task folder is named by the materialization generation, which for a
    // cluster proof is not required to equal the source generation.
    if (!locate_copy(task_folder(), materialization_generation, relative_path, copy_path)) {
        set_error(error, "verified-file native identity mismatch");
        return nullptr;
    }
    // The `false` here and the `true` in the auxiliary method go with the table the id comes from.
    // Both callbacks are moved into the call and must not be used after it.
    std::shared_ptr<VerifiedFile> lease = verify_immutable_artifact(
        db, manifest_id, copy_path, file_size, inode_identity, content_sha256, source_identity,
        source_generation, materialization_generation, false, lease_counters, std::move(progress),
        std::move(cancel), error);
    if (!lease) return nullptr;
    // The token is set before the lease enters the cache, so a later hit returns a lease that
    // already carries it.
    lease->set_store_token(token());
    // try_emplace leaves an existing slot alone. A slot holding a lease wins over the new one, so
    // holders share one object; a slot holding null is filled.
    auto [slot, inserted] = relation_lease_cache.try_emplace(manifest_id, lease);
    if (!inserted) {
        if (slot->second) return slot->second;
        slot->second = lease;
    }
    return lease;
}

// Looks a file up by path instead of id. The generation is known only once the row is read, so
// here the query and the proof come before the cache lookup.
std::shared_ptr<VerifiedFile> WorkStore::open_auxiliary_file_lease(
    const std::string& relative_path, const std::string& source_identity_pin,
    const std::string& source_generation_pin, std::string* error, ProgressCallback progress,
    CancelCallback cancel) {
    // The pins come as a pair or not at all: an identity with an empty generation makes the two
    // empty() results differ and is refused.
    if (db == nullptr || relative_path.empty() ||
        source_identity_pin.empty() != source_generation_pin.empty()) {
        set_error(error, "invalid auxiliary path");
        return nullptr;
    }
    if (cancel && cancel()) {
        set_error(error, "cancelled");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(lease_mutex);
    if (!lease_counters) lease_counters = std::make_shared<VerifiedLeaseCounters>();
    const bool pinned = !source_identity_pin.empty();
    StatementGuard st;
    // The two texts differ only in the pin conditions and select the same columns in the same
    // order, so one block of reads serves both. Without pins, a path present in two active
    // generations yields two rows and is refused as ambiguous.
    if (!st.prepare(db, pinned
                            ? "SELECT a.id,a.source_identity,a.source_generation,a.relative_path,"
                              "a.file_size,a.materialized_inode_identity,a.content_sha256,"
                              "g.system_identifier,g.timeline,g.catalog_version_no,"
                              "g.database_state,g.checkpoint_redo,g.xlog_block_size,"
                              "g.xlog_segment_size,g.proof_scope FROM direct_auxiliary_manifest a "
                              "JOIN relation_manifest_generation g ON "
                              "g.source_identity=a.source_identity AND "
                              "g.generation=a.source_generation WHERE a.relative_path=?1 AND "
                              "g.active=1 AND g.state='complete' AND g.enumeration_complete=1 AND "
                              "a.source_identity=?2 AND a.source_generation=?3"
                            : "SELECT a.id,a.source_identity,a.source_generation,a.relative_path,"
                              "a.file_size,a.materialized_inode_identity,a.content_sha256,"
                              "g.system_identifier,g.timeline,g.catalog_version_no,"
                              "g.database_state,g.checkpoint_redo,g.xlog_block_size,"
                              "g.xlog_segment_size,g.proof_scope FROM direct_auxiliary_manifest a "
                              "JOIN relation_manifest_generation g ON "
                              "g.source_identity=a.source_identity AND "
                              "g.generation=a.source_generation WHERE a.relative_path=?1 AND "
                              "g.active=1 AND g.state='complete' AND g.enumeration_complete=1")) {
        set_error(error, "auxiliary lease query failed");
        return nullptr;
    }
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, relative_path);
    // Parameters 2 and 3 exist only in the pinned text.
    if (pinned) {
        bind_text(s, 2, source_identity_pin);
        bind_text(s, 3, source_generation_pin);
    }
    if (sqlite3_step(s) != SQLITE_ROW) {
        set_error(error, "active auxiliary generation proof is incomplete");
        return nullptr;
    }
    const std::int64_t id = sqlite3_column_int64(s, 0);
    const std::string source_identity = column_text(s, 1);
    const std::string source_generation = column_text(s, 2);
    const std::string stored_path = column_text(s, 3);
    const std::int64_t file_size = sqlite3_column_int64(s, 4);
    const std::string inode_identity = column_text(s, 5);
    const std::string content_sha256 = column_text(s, 6);
    LeaseGenerationColumns generation;
    generation.read(s, 7);
    const bool single = sqlite3_step(s) == SQLITE_DONE;
    st.finalize_statement();

    bool proven = generation.cluster_proof();
    // For a fragment, only a path that relmap_scope_from_path places in a database of tablespace
    // 1663 is proven, for example the relation map of database 5. Any other auxiliary file needs
    // the cluster proof.
    if (!proven && generation.fragment_numbers(source_generation)) {
        std::uint32_t tablespace = 0, database = 0;
        proven = relmap_scope_from_path(relative_path, tablespace, database) &&
                 tablespace == 1663 && database != 0;
    }
    // Path and pins are compared again although the query matched them: this comparison is byte
    // for byte, whereas SQL equality follows the collation of the column.
    if (!single || id <= 0 || stored_path != relative_path || source_identity.empty() ||
        source_generation.empty() || file_size < 0 || inode_identity.empty() ||
        content_sha256.size() != 64 || !proven ||
        (pinned &&
         (source_identity != source_identity_pin || source_generation != source_generation_pin))) {
        set_error(error, "active auxiliary generation proof is incomplete");
        return nullptr;
    }

    // The key is built from the row's values, not from the pins, so a pinned and an unpinned
    // request for the same copy share one entry. The 0x1f separator keeps "ab" + "c" apart from
    // "a" + "bc".
    std::string key = source_identity;
    key += '\x1f';
    key += source_generation;
    key += '\x1f';
    key += relative_path;
    // Even a hit has had its generation's proof read again from the database, because the lookup
    // follows the query.
    if (auto hit = auxiliary_lease_cache.find(key);
        hit != auxiliary_lease_cache.end() && hit->second) {
        lease_counters->cache_hits.fetch_add(1, std::memory_order_relaxed);
        if (progress) progress(100.0, kAlreadyVerified);
        return hit->second;
    }
    std::filesystem::path copy_path;
    // Auxiliary rows have no materialization generation of their own; the source generation names
    // the folder and is passed for both in the verification.
    if (!locate_copy(task_folder(), source_generation, relative_path, copy_path)) {
        set_error(error, "verified-file native identity mismatch");
        return nullptr;
    }
    std::shared_ptr<VerifiedFile> lease =
        verify_immutable_artifact(db, id, copy_path, file_size, inode_identity, content_sha256,
                                  source_identity, source_generation, source_generation, true,
                                  lease_counters, std::move(progress), std::move(cancel), error);
    if (!lease) return nullptr;
    lease->set_store_token(token());
    // As with relation leases, a null slot is filled and a filled slot wins.
    auto [slot, inserted] = auxiliary_lease_cache.try_emplace(std::move(key), lease);
    if (!inserted) {
        if (slot->second) return slot->second;
        slot->second = lease;
    }
    return lease;
}

// Two empty pins form a valid pair and select the unpinned query.
std::shared_ptr<VerifiedFile> WorkStore::open_auxiliary_file_lease(const std::string& relative_path,
                                                                   std::string* error,
                                                                   ProgressCallback progress,
                                                                   CancelCallback cancel) {
    return open_auxiliary_file_lease(relative_path, std::string(), std::string(), error,
                                     std::move(progress), std::move(cancel));
}

}  // namespace zediz::internal
