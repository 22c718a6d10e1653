// Data-directory ingest:
//  1. migrate the store; pick the data-directory roots (not exactly one: fragment ingest);
//  2. inventory A; missing proofs fall back to the fragment ingest;
//  3. create the generation folder, begin the generation, write the proof rows;
//  4. copy the auxiliary files (checking the copied control file and relation maps), then
//     the relation files;
//  5. inventory B must equal A; write the manifest and page rows, counting valid pages;
//  6. inventory C must equal A; the generation folder is unchanged; every copy re-validates;
//     seal.

#include "manifest/datadir_ingest.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "foundation/cancel.h"
#include "foundation/logger.h"
#include "manifest/base_fragment_ingest.h"
#include "manifest/base_fragment_ingest_log.h"
#include "manifest/copy_io.h"
#include "manifest/datadir_snapshot.h"
#include "manifest/filenode_page_record.h"
#include "manifest/ingest_common.h"
#include "manifest/ingest_facts.h"
#include "manifest/relation_manifest.h"
#include "pgformat/data_directory_layout.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyPageBatch =
    "CREATE TABLE IF NOT EXISTS zediz_page (id INTEGER PRIMARY KEY AUTOINCREMENT,offset INTEGER "
    "NOT NULL,img_path TEXT NOT NULL);CREATE INDEX IF NOT EXISTS idx_zediz_page_path ON "
    "zediz_page(img_path);CREATE INDEX IF NOT EXISTS idx_zediz_page_off ON zediz_page(offset);";
constexpr const char* kProofInsert =
    "INSERT INTO direct_catalog_snapshot_proof(source_identity,source_generation,"
    "pg_xact_complete,pg_xact_file_count,pg_subtrans_complete,pg_subtrans_file_count,"
    "pg_multixact_offsets_complete,pg_multixact_offsets_file_count,"
    "pg_multixact_members_complete,pg_multixact_members_file_count,pg_twophase_empty,"
    "source_byte_order,max_align,float_format,float8_byval,name_data_len,index_max_keys,"
    "toast_max_chunk_size,loblksize,source_abi_verified) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kDirectoryInsert =
    "INSERT INTO direct_catalog_snapshot_directory(source_identity,source_generation,"
    "relative_path,source_inode_identity,child_set_sha256,file_count,total_bytes,"
    "enumeration_complete,empty) VALUES(?,?,?,?,?,?,?,?,?)";

struct Statement {
    sqlite3_stmt* handle = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(handle); }
    bool prepare(sqlite3* db, const char* sql) {
        return db != nullptr && sqlite3_prepare_v2(db, sql, -1, &handle, nullptr) == SQLITE_OK;
    }
    void text(int index, const std::string& value) {
        sqlite3_bind_text(handle, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void integer(int index, std::int64_t value) { sqlite3_bind_int64(handle, index, value); }
    bool run() {
        const int rc = sqlite3_step(handle);
        sqlite3_reset(handle);
        sqlite3_clear_bindings(handle);
        return rc == SQLITE_DONE;
    }
};

struct CopyCheck {
    fs::path copy_path;
    NativeFileIdentity copy_identity;
    std::string content_sha256;
};

// The token of the first proof a direct generation needs that the inventory lacks; empty
// when it has them all.
std::string missing_proof(const PgdataSnapshotInventory& a) {
    if (a.relation_files.empty()) return "no_relation_files";
    if (a.control.data_checksum_version != 0) return "data_checksums_enabled";
    if (a.proof_scope != "cluster_complete") return "root_pg_version_missing";
    if (!a.pg_xact_complete || a.pg_xact_file_count < 1) return "pg_xact_incomplete";
    if (!a.pg_subtrans_complete) return "pg_subtrans_incomplete";
    if (!a.pg_multixact_offsets_complete || !a.pg_multixact_members_complete)
        return "pg_multixact_incomplete";
    if (!a.pg_twophase_empty) return "prepared_transactions_present";
    return {};
}

bool control_matches(const PgControlRecord& copy, const PgControlRecord& source) {
    return copy.system_identifier == source.system_identifier &&
           copy.timeline == source.timeline &&
           copy.catalog_version_no == source.catalog_version_no && copy.state == source.state &&
           copy.checkpoint_redo == source.checkpoint_redo &&
           copy.xlog_block_size == source.xlog_block_size &&
           copy.xlog_segment_size == source.xlog_segment_size && copy.same_abi(source) &&
           copy.data_checksum_version == 0;
}

class DirectRun {
public:
    DirectRun(WorkStore& store, ProgressCallback progress, CancelCallback cancel)
        : store_(store), progress_(std::move(progress)), cancel_(std::move(cancel)) {}

    std::int32_t fail(const std::string& text) {
        ingest_log(IngestLogLevel::error, text);
        if (inserted_) store_.fail_manifest_generation(generation_, inventory_a_.source_identity);
        return -1;
    }

    // Why run() asked for the fragment ingest (an ingest_facts.h token).
    const std::string& refusal() const { return refusal_; }

    // -2 asks the caller to fall back to the fragment ingest.
    std::int32_t run(const fs::path& root) {
        if (cancelled(cancel_)) return -1;
        // Empty text is no folder: joined with the generation name it would copy the
        // cluster into the process's current folder.
        const std::string task_folder = store_.task_folder();
        if (task_folder.empty()) return fail("direct task folder unavailable");
        if (!inventory_pgdata_snapshot(root, inventory_a_, progress_, cancel_)) {
            refusal_ =
                inventory_a_.refusal.empty() ? "data_directory_unreadable" : inventory_a_.refusal;
            return cancelled(cancel_) ? -1 : -2;
        }
        refusal_ = missing_proof(inventory_a_);
        if (!refusal_.empty()) return cancelled(cancel_) ? -1 : -2;
        generation_ = manifest_generation_name("ZeDIZ.direct.", now_100ns(), 0);
        folder_ = fs::path(task_folder) / generation_;
        std::error_code ec = entry_status_error(folder_);
        if (ec != std::errc::no_such_file_or_directory) return -1;
        ec.clear();
        if (!fs::create_directories(folder_, ec) || ec) return -1;
        if (!native_identity_of_path(folder_, folder_identity_) ||
            !folder_identity_.is_directory) {
            return -1;
        }
        const PgControlRecord& c = inventory_a_.control;
        if (!store_.insert_manifest_generation(
                generation_, inventory_a_.source_identity, "", "", "", 8192, 131072,
                c.system_identifier, c.timeline, c.catalog_version_no, c.state,
                c.checkpoint_redo, c.xlog_block_size, c.xlog_segment_size,
                inventory_a_.proof_scope)) {
            return -1;
        }
        inserted_ = true;
        if (const std::int32_t rc = write_proof_rows(); rc != 0) return rc;
        if (!copy_files()) {
            return fail(fail_text_.empty() ? "direct PGDATA changed during immutable generation copy"
                                           : fail_text_);
        }
        PgdataSnapshotInventory inventory_b;
        if (!inventory_pgdata_snapshot(root, inventory_b, {}, cancel_) ||
            !same_pgdata_snapshot(inventory_a_, inventory_b)) {
            return fail("direct PGDATA changed during immutable generation copy");
        }
        if (const std::int32_t rc = write_page_rows(); rc != 0) return rc;
        if (cancelled(cancel_)) return fail("direct generation cancelled before final proof");
        PgdataSnapshotInventory inventory_c;
        if (!inventory_pgdata_snapshot(root, inventory_c, {}, cancel_) ||
            !same_pgdata_snapshot(inventory_a_, inventory_c)) {
            return fail("direct source snapshot changed before seal");
        }
        NativeFileIdentity folder_again;
        if (!native_identity_of_path(folder_, folder_again) ||
            folder_again.identity_text != folder_identity_.identity_text ||
            !folder_again.is_directory) {
            return fail("direct immutable generation root identity changed");
        }
        // The copies were written without a flush each: one flush of their file system makes
        // every one durable before anything relies on them.
        if (!copy_io_flush_file_system(folder_)) {
            return fail("direct immutable generation flush failed");
        }
        for (const CopyCheck& check : copy_checks_) {
            if (!revalidate_immutable_copy(check.copy_path, check.copy_identity,
                                           check.content_sha256)) {
                return fail("direct immutable artifact digest/identity revalidation failed");
            }
        }
        if (!store_.seal_manifest_generation(generation_, inventory_a_.source_identity)) {
            return fail("direct generation seal proof failed");
        }
        inserted_ = false;
        return static_cast<std::int32_t>(
            std::min<std::int64_t>(total_pages_, std::numeric_limits<std::int32_t>::max()));
    }

private:
    std::int32_t write_proof_rows() {
        const PgdataSnapshotInventory& a = inventory_a_;
        const std::string& identity = a.source_identity;
        Statement proof;
        if (!proof.prepare(store_.connection(), kProofInsert)) {
            return fail("direct catalog snapshot proof prepare failed");
        }
        proof.text(1, identity);
        proof.text(2, generation_);
        proof.integer(3, a.pg_xact_complete);
        proof.integer(4, a.pg_xact_file_count);
        proof.integer(5, a.pg_subtrans_complete);
        proof.integer(6, a.pg_subtrans_file_count);
        proof.integer(7, a.pg_multixact_offsets_complete);
        proof.integer(8, a.pg_multixact_offsets_file_count);
        proof.integer(9, a.pg_multixact_members_complete);
        proof.integer(10, a.pg_multixact_members_file_count);
        proof.integer(11, a.pg_twophase_empty);
        proof.text(12, a.control.byte_order);
        proof.integer(13, a.control.max_align);
        sqlite3_bind_double(proof.handle, 14, a.control.float_format);
        proof.integer(15, a.control.float8_by_value);
        proof.integer(16, a.control.name_data_len);
        proof.integer(17, a.control.index_max_keys);
        proof.integer(18, a.control.toast_max_chunk_size);
        proof.integer(19, a.control.large_object_block_size);
        proof.integer(20, a.control.abi_verified);
        if (!proof.run()) return fail("direct catalog snapshot proof insert failed");

        Statement directory;
        if (!directory.prepare(store_.connection(), kDirectoryInsert)) {
            return fail("direct catalog directory proof prepare failed");
        }
        for (const DirectoryProofRecord& record : a.directory_proofs) {
            directory.text(1, identity);
            directory.text(2, generation_);
            directory.text(3, record.relative_path);
            directory.text(4, record.identity.identity_text);
            directory.text(5, record.child_set_sha256);
            directory.integer(6, record.file_count);
            directory.integer(7, record.total_bytes);
            directory.integer(8, record.enumeration_complete);
            directory.integer(9, record.empty);
            if (!directory.run()) return fail("direct catalog directory proof insert failed");
        }
        return 0;
    }

    // The auxiliary and relation copy loops; false when either stopped.
    bool copy_files() {
        const std::string& identity = inventory_a_.source_identity;
        FragmentProofStatements statements;
        if (!statements.prepare_auxiliary(store_)) {
            fail_text_ = "direct auxiliary manifest prepare failed";
            return false;
        }
        if (!statements.prepare_relmap(store_)) {
            fail_text_ = "direct relmap proof prepare failed";
            return false;
        }
        for (const AuxiliaryFileRecord& record : inventory_a_.auxiliary_files) {
            if (cancelled(cancel_)) return false;
            const fs::path destination = folder_ / record.relative_path;
            std::uint32_t tablespace = 0;
            std::uint32_t database = 0;
            const bool relmap = relmap_scope_from_path(record.relative_path, tablespace, database);
            std::vector<std::uint8_t> bytes;
            std::string digest;
            NativeFileIdentity copy_identity;
            if (!make_immutable_copy(record.source_path, destination, record.identity, digest,
                                     copy_identity, relmap ? &bytes : nullptr, false)) {
                return false;
            }
            if (record.relative_path == "global/pg_control") {
                PgControlRecord copied;
                if (!read_pg16_control_path(destination, copied) ||
                    !control_matches(copied, inventory_a_.control)) {
                    return false;
                }
            }
            if (relmap) {
                std::vector<RelmapEntry> entries;
                std::string error;
                if (!parse_pg16_relmap(bytes, entries, &error)) {
                    ingest_log(IngestLogLevel::error, "direct relmap rejected: " + error);
                    return false;
                }
                const std::uint32_t crc = static_cast<std::uint32_t>(bytes[520]) |
                                          static_cast<std::uint32_t>(bytes[521]) << 8 |
                                          static_cast<std::uint32_t>(bytes[522]) << 16 |
                                          static_cast<std::uint32_t>(bytes[523]) << 24;
                if (!insert_relmap_rows(statements, identity, generation_, tablespace, database,
                                        record.relative_path, entries, crc)) {
                    return false;
                }
            }
            if (!insert_auxiliary_row(statements.auxiliary, identity, generation_,
                                      record.relative_path, record.identity, copy_identity,
                                      digest)) {
                return false;
            }
            copy_checks_.push_back({destination, copy_identity, digest});
        }
        for (const RelationFileRecord& record : inventory_a_.relation_files) {
            if (cancelled(cancel_)) return false;
            const fs::path destination = folder_ / record.relative_path;
            std::string digest;
            NativeFileIdentity copy_identity;
            if (!make_immutable_copy(record.source_path, destination, record.identity, digest,
                                     copy_identity, nullptr, false)) {
                return false;
            }
            RelationFileManifestEntry entry;
            entry.proof_kind = "direct_file";
            entry.source_generation = generation_;
            entry.source_identity = identity;
            entry.inode_identity = copy_identity.identity_text;
            entry.tablespace_oid = record.tablespace_oid;
            entry.database_oid = record.database_oid;
            entry.relation_number = record.relfilenode;
            entry.fork = static_cast<std::int32_t>(record.fork);
            entry.segment_no = record.segment;
            entry.relative_path = record.relative_path;
            entry.file_size = static_cast<std::int64_t>(record.identity.size);
            entry.expected_pages = entry.file_size / 8192;
            entry.extent_complete = false;
            entry.checksum_ok = true;
            entry.mapping_complete = true;
            entry.source_snapshot_stable = true;
            entry.full_read_complete = true;
            entry.content_sha256 = digest;
            entry.materialization_generation = generation_;
            entry.materialization_status = "materialized_complete";
            RelationFileCandidate candidate;
            candidate.source_path = fragment_normal_text(destination);
            candidate.file_size = entry.file_size;
            candidate.entry = std::move(entry);
            copied_.push_back(std::move(candidate));
            copy_checks_.push_back({destination, copy_identity, digest});
        }
        return true;
    }

    // The manifest and page rows in one transaction, one commit instead of one per row; a
    // failure rolls them back before the generation is marked failed.
    std::int32_t write_page_rows() {
        sqlite3* db = store_.connection();
        if (db == nullptr ||
            sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail("direct exact page lineage insert failed");
        }
        const std::string failure = insert_page_rows();
        if (failure.empty() &&
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
            return 0;
        }
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return fail(failure.empty() ? "direct exact page lineage insert failed" : failure);
    }

    // The rows of write_page_rows; the failure text, empty on success.
    std::string insert_page_rows() {
        double weight_total = 0;
        for (const RelationFileCandidate& c : copied_) {
            weight_total += static_cast<double>(std::max<std::int64_t>(1, c.file_size));
        }
        double weight_done = 0;
        const PgControlRecord& control = inventory_a_.control;
        for (const RelationFileCandidate& c : copied_) {
            if (cancelled(cancel_)) return "direct generation cancelled before manifest seal";
            const RelationFileManifestEntry& entry = c.entry;
            if (!store_.insert_relation_manifest_entry(entry)) {
                return "direct relation manifest insert failed";
            }
            for (std::int64_t i = 0; i < entry.expected_pages; ++i) {
                FilenodePageRecord page;
                page.identity_kind = "physical";
                page.authority_kind = "none";
                page.source_identity = entry.source_identity;
                page.source_generation = generation_;
                page.materialization_generation = generation_;
                page.relation_manifest_id = 0;
                page.latest_record_end_lsn = 0;
                page.locator_known = true;
                page.system_identifier = static_cast<std::int64_t>(control.system_identifier);
                page.timeline = control.timeline;
                page.tablespace_oid = entry.tablespace_oid;
                page.database_oid = entry.database_oid;
                page.relation_number = entry.relation_number;
                page.fork = entry.fork;
                page.block_known = true;
                page.absolute_block_number =
                    static_cast<std::int64_t>(entry.segment_no) * 131072 + i;
                page.img_path = c.source_path;
                page.materialized_offset = i * 8192;
                page.score = 100;
                if (!store_.insert_filenode_pages(page)) {
                    return "direct exact page lineage insert failed";
                }
            }
            const double weight = static_cast<double>(std::max<std::int64_t>(1, c.file_size));
            const std::int32_t valid =
                count_valid_heap_pages(c.source_path, c.file_size, progress_, cancel_,
                                       weight_done * 100.0 / weight_total,
                                       weight * 100.0 / weight_total);
            if (valid < 0 && !cancelled(cancel_)) return "direct page count failed";
            if (valid > 0) total_pages_ += valid;
            weight_done += weight;
        }
        return {};
    }

    WorkStore& store_;
    ProgressCallback progress_;
    CancelCallback cancel_;
    PgdataSnapshotInventory inventory_a_;
    std::string generation_;
    fs::path folder_;
    NativeFileIdentity folder_identity_;
    bool inserted_ = false;
    std::string fail_text_;
    std::string refusal_;
    std::vector<RelationFileCandidate> copied_;
    std::vector<CopyCheck> copy_checks_;
    std::int64_t total_pages_ = 0;
};

}  // namespace

std::int32_t load_base_global_into_db(WorkStore& store, const std::vector<std::string>& paths,
                                      ProgressCallback progress, CancelCallback cancel) {
    std::string listed;
    for (const std::string& path : paths) {
        if (!listed.empty()) listed += ", ";
        listed += truncate_with_ellipsis(path, kLogPathLimit);
    }
    ingest_log(IngestLogLevel::info, "load_base_global_into_db paths=[" + listed + "]");

    if (store.connection() != nullptr) {
        sqlite3_exec(store.connection(), kLegacyPageBatch, nullptr, nullptr, nullptr);
    }
    if (!store.migrate_schema()) return -1;

    const CancelCallback sticky = latch_cancel(std::move(cancel));
    // The catalog rebuild reports why the data-directory road was refused.
    const auto refused = [&](const std::string& token) {
        if (store.set_task_metadata(kIngestDirectRefusedKey, token)) return true;
        ingest_log(IngestLogLevel::error, "ingest fact write failed");
        return false;
    };
    const std::vector<fs::path> roots = find_pgdata_roots(paths);
    if (roots.size() != 1) {
        if (!refused(roots.empty() ? "no_data_directory" : "several_data_directories")) return -1;
        return load_base_fragments_into_db(store, paths, progress, sticky);
    }

    DirectRun run(store, progress, sticky);
    const std::int32_t result = run.run(roots.front());
    if (result == -2) {
        ingest_log(IngestLogLevel::info,
                   "direct PGDATA proof unavailable; continuing with fragment recovery");
        if (!refused(run.refusal())) return -1;
        return load_base_fragments_into_db(store, paths, progress, sticky);
    }
    if (result >= 0) {
        if (!refused("")) return -1;
        ingest_log(IngestLogLevel::info,
                   "load_base_global_into_db complete pages=" + std::to_string(result));
    }
    return result;
}

}  // namespace zediz::internal
