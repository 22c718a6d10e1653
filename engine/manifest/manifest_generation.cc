// Beginning, filling and failing relation manifest generations. Each statement runs on its
// own (the ingests hold no transaction); the collecting triggers of the schema refuse any
// write to the rows of a generation that is no longer collecting, and such a refusal is a
// false answer here.

#include <sqlite3.h>

#include "manifest/kept_statements.h"
#include "manifest/relation_manifest.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

// Adds a generation that is collecting, not fully enumerated and inactive. Later
// seal_manifest_generation turns it complete and active, or fail_manifest_generation marks it
// failed. A row the schema refuses comes back as false from the step.
bool WorkStore::insert_manifest_generation(
    const std::string& generation, const std::string& source_identity,
    const std::string& disk_identity, const std::string& partition_identity,
    const std::string& filesystem_identity, std::int32_t block_size,
    std::int32_t relation_segment_blocks, std::uint64_t system_identifier, std::uint32_t timeline,
    std::uint32_t catalog_version_no, std::uint32_t database_state, std::uint64_t checkpoint_redo,
    std::uint32_t xlog_block_size, std::uint32_t xlog_segment_size,
    const std::string& proof_scope) {
    // System identifier and timeline come together or not at all: identifier 0 with timeline 1 is
    // refused, while both 0 is accepted, as a base_fragment needs at its seal. The block sizes are
    // checked here because the INSERT writes them as literals and does not bind the arguments.
    if (db == nullptr || generation.empty() || source_identity.empty() ||
        block_size != kPgBlockSize || relation_segment_blocks != kPgRelationSegmentBlocks ||
        ((system_identifier == 0) != (timeline == 0))) {
        return false;
    }
    StatementGuard st;
    if (!st.prepare(db,
                    "INSERT INTO relation_manifest_generation(source_identity,generation,"
                    "disk_identity,partition_identity,filesystem_identity,system_identifier,"
                    "timeline,catalog_version_no,database_state,checkpoint_redo,xlog_block_size,"
                    "xlog_segment_size,proof_scope,block_size,relation_segment_blocks,state,"
                    "enumeration_complete,active) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,8192,131072,'collecting',0,0)")) {
        return false;
    }
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, source_identity);
    bind_text(s, 2, generation);
    bind_text(s, 3, disk_identity);
    bind_text(s, 4, partition_identity);
    bind_text(s, 5, filesystem_identity);
    // SQLite integers are signed 64-bit. An identifier of 2^63 or more is stored as a negative
    // number with the same bits, and read_generation casts it back, so SQL must not compare these
    // columns by size.
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(system_identifier));
    sqlite3_bind_int64(s, 7, timeline);
    sqlite3_bind_int64(s, 8, catalog_version_no);
    sqlite3_bind_int64(s, 9, database_state);
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(checkpoint_redo));
    sqlite3_bind_int64(s, 11, xlog_block_size);
    sqlite3_bind_int64(s, 12, xlog_segment_size);
    bind_text(s, 13, proof_scope);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Checks one file row completely before touching the database, then inserts it or updates the row
// already held for the same relation segment. False covers a refused entry as well as a statement
// that failed, and nothing is written in either case.
bool WorkStore::insert_relation_manifest_entry(const RelationFileManifestEntry& e) {
    if (db == nullptr) return false;
    const bool image = e.proof_kind == "image_filesystem";
    const bool direct = e.proof_kind == "direct_file";
    if (!image && !direct) return false;
    if (e.source_generation.empty() || e.source_identity.empty()) return false;
    if (image && (e.disk_identity.empty() || e.partition_identity.empty() ||
                  e.filesystem_identity.empty() || e.inode_identity.empty())) {
        return false;
    }
    // Forks 0 to 3 are PostgreSQL's main, free space map, visibility map and init forks.
    if (e.relation_number == 0 || e.fork < 0 || e.fork > 3 || e.relative_path.empty()) {
        return false;
    }
    // The size must be whole pages that agree with the page count: 24576 bytes needs
    // expected_pages 3, and 24577 is refused. An empty file passes with 0 pages, and a segment may
    // be full but not longer.
    if (e.file_size < 0 || e.file_size % kPgBlockSize != 0 ||
        e.expected_pages != e.file_size / kPgBlockSize ||
        e.expected_pages > kPgRelationSegmentBlocks) {
        return false;
    }
    // Widened before multiplying, since segment 32768 times 131072 blocks is 4294967296 and no
    // longer fits 32 bits.
    const std::int64_t first_block =
        static_cast<std::int64_t>(e.segment_no) * kPgRelationSegmentBlocks;
    // Block numbers must stay below PostgreSQL's invalid number 4294967295. Segment 32767 starts
    // at 4294836224, so it may hold 131071 pages, one less than a full segment. The first test
    // keeps the subtraction in the second from going negative.
    if (first_block >= kPgInvalidBlockNumber ||
        e.expected_pages > kPgInvalidBlockNumber - first_block) {
        return false;
    }
    // Copied files must be proven when they are stored. An image_filesystem row may go in without
    // its proof flags, and general_proof then refuses the seal.
    if (direct && !relation_manifest_entry_is_proven(e)) return false;
    if (e.materialization_generation.empty() || e.materialization_status.empty()) return false;

    // Kept: an ingest writes one row per relation file, tens of thousands for a large catalog.
    KeptStatement st(*this,
                     "INSERT INTO relation_file_manifest(proof_kind,source_generation,"
                     "source_identity,disk_identity,partition_identity,filesystem_identity,"
                     "inode_identity,tablespace_oid,database_oid,relation_number,fork,segment_no,"
                     "relative_path,file_size,expected_pages,extent_complete,checksum_ok,"
                     "mapping_complete,source_snapshot_stable,full_read_complete,content_sha256,"
                     "materialization_generation,materialization_status) "
                     "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                     "ON CONFLICT(source_generation,source_identity,tablespace_oid,database_oid,"
                     "relation_number,fork,segment_no) DO UPDATE SET "
                     "proof_kind=excluded.proof_kind,disk_identity=excluded.disk_identity,"
                     "partition_identity=excluded.partition_identity,"
                     "filesystem_identity=excluded.filesystem_identity,"
                     "inode_identity=excluded.inode_identity,relative_path=excluded.relative_path,"
                     "file_size=excluded.file_size,expected_pages=excluded.expected_pages,"
                     "extent_complete=excluded.extent_complete,checksum_ok=excluded.checksum_ok,"
                     "mapping_complete=excluded.mapping_complete,"
                     "source_snapshot_stable=excluded.source_snapshot_stable,"
                     "full_read_complete=excluded.full_read_complete,"
                     "content_sha256=excluded.content_sha256,"
                     "materialization_generation=excluded.materialization_generation,"
                     "materialization_status=excluded.materialization_status");
    // Updating on conflict keeps the existing row and its id, which page rows refer to through
    // relation_manifest_id; a REPLACE would give the file a new id.
    if (!st.valid()) return false;
    sqlite3_stmt* s = st.get();
    // Positions follow the column list of the INSERT, so a column added there shifts the numbers
    // below.
    bind_text(s, 1, e.proof_kind);
    bind_text(s, 2, e.source_generation);
    bind_text(s, 3, e.source_identity);
    bind_text(s, 4, e.disk_identity);
    bind_text(s, 5, e.partition_identity);
    bind_text(s, 6, e.filesystem_identity);
    bind_text(s, 7, e.inode_identity);
    sqlite3_bind_int64(s, 8, e.tablespace_oid);
    sqlite3_bind_int64(s, 9, e.database_oid);
    sqlite3_bind_int64(s, 10, e.relation_number);
    sqlite3_bind_int64(s, 11, e.fork);
    sqlite3_bind_int64(s, 12, e.segment_no);
    bind_text(s, 13, e.relative_path);
    sqlite3_bind_int64(s, 14, e.file_size);
    sqlite3_bind_int64(s, 15, e.expected_pages);
    sqlite3_bind_int(s, 16, e.extent_complete ? 1 : 0);
    sqlite3_bind_int(s, 17, e.checksum_ok ? 1 : 0);
    sqlite3_bind_int(s, 18, e.mapping_complete ? 1 : 0);
    sqlite3_bind_int(s, 19, e.source_snapshot_stable ? 1 : 0);
    sqlite3_bind_int(s, 20, e.full_read_complete ? 1 : 0);
    bind_text(s, 21, e.content_sha256);
    bind_text(s, 22, e.materialization_generation);
    bind_text(s, 23, e.materialization_status);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Notes what the ingest found about one file. A later observation with the same unique key
// replaces the whole earlier row, and the values are stored as given, without the checks
// insert_relation_manifest_entry makes.
bool WorkStore::record_ingest_observation(const std::string& source_identity,
                                          const std::string& generation,
                                          const FragmentIngestObservation& o) {
    if (db == nullptr) return false;
    KeptStatement st(*this,
                     "INSERT OR REPLACE INTO fragment_ingest_observation(source_identity,"
                     "source_generation,database_oid,relation_number,fork,relative_path,file_size,"
                     "content_sha256,category,reason,valid_page_count,total_pages) "
                     "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!st.valid()) return false;
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, source_identity);
    bind_text(s, 2, generation);
    sqlite3_bind_int64(s, 3, o.database_oid);
    sqlite3_bind_int64(s, 4, o.relation_number);
    sqlite3_bind_int64(s, 5, o.fork);
    bind_text(s, 6, o.relative_path);
    sqlite3_bind_int64(s, 7, o.file_size);
    bind_text(s, 8, o.content_sha256);
    bind_text(s, 9, o.category);
    bind_text(s, 10, o.reason);
    sqlite3_bind_int64(s, 11, o.valid_page_count);
    sqlite3_bind_int64(s, 12, o.total_pages);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Moves a collecting generation to failed, after which it can no longer be sealed. A generation
// that is complete, active or already failed is left alone.
bool WorkStore::fail_manifest_generation(const std::string& generation,
                                         const std::string& source_identity) {
    if (db == nullptr) return false;
    StatementGuard st;
    if (!st.prepare(db,
                    "UPDATE relation_manifest_generation SET state='failed',"
                    "enumeration_complete=0,active=0 WHERE source_identity=? AND generation=? "
                    "AND state='collecting' AND active=0")) {
        return false;
    }
    bind_text(st.get(), 1, source_identity);
    bind_text(st.get(), 2, generation);
    // An UPDATE that matches nothing still ends in SQLITE_DONE, so the change count is what shows
    // that a row really moved to failed; a second call gives false.
    return sqlite3_step(st.get()) == SQLITE_DONE && sqlite3_changes(db) == 1;
}

// general_proof calls this for one relation's rows at a time.
ManifestSegmentCheck WorkStore::validate_manifest_segments(
    const std::vector<RelationFileManifestEntry>& entries) const {
    return check_manifest_segments(entries);
}

}  // namespace zediz::internal
