// Sealing a relation manifest generation: the proof of every row it owns and the switch of
// its source's active generation, in one BEGIN IMMEDIATE transaction.
//
// Steps:
//   1. Take the write lock at once, so the reads and the switch form one snapshot.
//   2. Read the collecting, inactive generation row; block size 8192, 131072 blocks.
//   3. Choose the proof: a fragment generation proves its files only; a cluster generation
//      with copied files also proves its control file, relation maps and locators.
//   4. Cluster proof: control-file numbers, no other source active with copied files,
//      auxiliary files, relation maps and their locators.
//   5. General proof: every relation file row proven, each relation's segments contiguous
//      and consistent, exactly one page row per block of every file.
//   6. Retire the source's previous active generation and make this one complete and active.
//   7. Commit; after the commit empty the lease caches, whose leases name old manifest ids.
// Any refusal rolls everything back: the generation stays collecting and the previous one
// stays active.

#include <sqlite3.h>

#include <mutex>

#include "manifest/relation_manifest.h"
#include "manifest/verified_file.h"
#include "workstore/store_cache_drops.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// The generation row as the seal reads it, zero or empty until read_generation fills it.
// has_direct_files is not a stored column; it is worked out from the file rows and, with
// proof_scope, decides which proof applies.
struct GenerationRow {
    std::string state;
    std::int64_t block_size = 0;
    std::int64_t segment_blocks = 0;
    std::uint64_t system_identifier = 0;
    std::int64_t timeline = 0;
    std::int64_t catalog_version_no = 0;
    std::int64_t database_state = 0;
    std::uint64_t checkpoint_redo = 0;
    std::int64_t xlog_block_size = 0;
    std::int64_t xlog_segment_size = 0;
    std::string proof_scope;
    bool has_direct_files = false;
};

// Rolls back on every exit that did not commit.
class SealTransaction {
  public:
    explicit SealTransaction(sqlite3* db) : db_(db) {}
    ~SealTransaction() {
        if (!done_) exec_sql(db_, "ROLLBACK;");
    }
    bool commit() {
        // A COMMIT that fails leaves done_ false, so the destructor still rolls back.
        done_ = exec_sql(db_, "COMMIT;");
        return done_;
    }

  private:
    sqlite3* db_;
    bool done_ = false;
};

// Binds ?1 (source identity) and, when the statement has it, ?2 (generation name).
void bind_keys(sqlite3_stmt* s, const std::string& source_identity, const std::string& generation) {
    bind_text(s, 1, source_identity);
    // The parameter count is the highest index in the SQL: the query for other active sources has
    // only ?1 and gives 1, so nothing is bound to a missing slot.
    if (sqlite3_bind_parameter_count(s) >= 2) bind_text(s, 2, generation);
}

// Loads the row and, in the same query, whether the generation owns direct_file rows. An active
// generation is not found because of active=0, so sealing one again fails here; the state is left
// to the caller to check.
bool read_generation(sqlite3* db, const std::string& si, const std::string& g, GenerationRow& row) {
    StatementGuard st;
    if (!st.prepare(db,
                    "SELECT g.state,g.block_size,g.relation_segment_blocks,g.system_identifier,"
                    "g.timeline,g.catalog_version_no,g.database_state,g.checkpoint_redo,"
                    "g.xlog_block_size,g.xlog_segment_size,g.proof_scope,"
                    "EXISTS(SELECT 1 FROM relation_file_manifest m WHERE "
                    "m.source_identity=g.source_identity AND m.source_generation=g.generation AND "
                    "m.proof_kind='direct_file') "
                    "FROM relation_manifest_generation g WHERE g.source_identity=?1 AND "
                    "g.generation=?2 AND g.active=0")) {
        return false;
    }
    sqlite3_stmt* s = st.get();
    bind_keys(s, si, g);
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    row.state = column_text(s, 0);
    row.block_size = sqlite3_column_int64(s, 1);
    row.segment_blocks = sqlite3_column_int64(s, 2);
    row.system_identifier = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
    row.timeline = sqlite3_column_int64(s, 4);
    row.catalog_version_no = sqlite3_column_int64(s, 5);
    row.database_state = sqlite3_column_int64(s, 6);
    row.checkpoint_redo = static_cast<std::uint64_t>(sqlite3_column_int64(s, 7));
    row.xlog_block_size = sqlite3_column_int64(s, 8);
    row.xlog_segment_size = sqlite3_column_int64(s, 9);
    row.proof_scope = column_text(s, 10);
    row.has_direct_files = sqlite3_column_int64(s, 11) != 0;
    return true;
}

bool cluster_numbers_all_zero(const GenerationRow& g) {
    return g.system_identifier == 0 && g.timeline == 0 && g.catalog_version_no == 0 &&
           g.database_state == 0 && g.checkpoint_redo == 0 && g.xlog_block_size == 0 &&
           g.xlog_segment_size == 0;
}

// Checks the control-file numbers of a cluster: the supported catalog version, database state 1
// (PostgreSQL's cleanly shut down state), a checkpoint, and a WAL segment size that is a power of
// two from 1 MiB to 1 GiB.
bool cluster_numbers_prove(const GenerationRow& g) {
    const std::int64_t seg = g.xlog_segment_size;
    // A power of two shares no bit with the number below it: 16777216 & 16777215 is 0, while 3 & 2
    // is 2. The test for seg > 0 is needed because 0 would pass the bit test.
    const bool power_of_two = seg > 0 && (seg & (seg - 1)) == 0;
    return g.system_identifier != 0 && g.timeline != 0 &&
           g.catalog_version_no == kPgCatalogVersionNo && g.database_state == 1 &&
           g.checkpoint_redo != 0 && g.xlog_block_size == 8192 && power_of_two && seg >= 1048576 &&
           seg <= 1073741824 && seg % g.xlog_block_size == 0 &&
           (g.proof_scope == "cluster_complete" || g.proof_scope == "cluster_extract");
}

// Runs a one-row statement over (source identity, generation) and gives its integer columns.
bool one_row_counts(sqlite3* db, const char* sql, const std::string& si, const std::string& g,
                    std::vector<std::int64_t>& out) {
    // False covers SQL that fails, gives no row or gives more than one. On true, out has one value
    // per selected column, so callers index it by the order of the SELECT.
    StatementGuard st;
    if (!st.prepare(db, sql)) return false;
    sqlite3_stmt* s = st.get();
    bind_keys(s, si, g);
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    out.clear();
    for (int i = 0; i < sqlite3_column_count(s); ++i) out.push_back(sqlite3_column_int64(s, i));
    return sqlite3_step(s) == SQLITE_DONE;
}

// Proves what a copied cluster has beyond its relation files, in four steps that each end the seal
// on refusal: its numbers, no other source active with copied files, its auxiliary files, and its
// relation maps. The relation files themselves are left to general_proof.
bool cluster_proof(sqlite3* db, const std::string& si, const std::string& g,
                   const GenerationRow& row) {
    if (!cluster_numbers_prove(row)) return false;
    std::vector<std::int64_t> c;
    // No other source may be active with copied files (fragment generations included).
    if (!one_row_counts(db,
                        "SELECT COUNT(*) FROM relation_manifest_generation o WHERE "
                        "o.source_identity<>?1 AND o.active=1 AND "
                        "o.state='complete' AND EXISTS(SELECT 1 FROM relation_file_manifest m "
                        "WHERE m.source_identity=o.source_identity AND "
                        "m.source_generation=o.generation AND m.proof_kind='direct_file')",
                        si, g, c) ||
        c[0] != 0) {
        return false;
    }
    // SUM over no rows is NULL, which COALESCE turns into 0; an empty set is then refused below by
    // the row count. Each file must have a stable, fully read source, a 64-character hash and a
    // copy whose inode differs from the source's, so the original cannot pass as its own copy.
    if (!one_row_counts(db,
                        "SELECT COUNT(*),"
                        "COALESCE(SUM(NOT(source_snapshot_stable=1 AND full_read_complete=1 AND "
                        "length(content_sha256)=64 AND source_inode_identity<>'' AND "
                        "materialized_inode_identity<>'' AND "
                        "source_inode_identity<>materialized_inode_identity AND "
                        "materialization_status='materialized_complete')),0),"
                        "COALESCE(SUM(relative_path='global/pg_control'),0),"
                        "COALESCE(SUM(relative_path LIKE '%pg_filenode.map'),0),"
                        "COALESCE(SUM(relative_path='PG_VERSION'),0),"
                        "COALESCE(SUM(relative_path='global/PG_VERSION'),0) "
                        "FROM direct_auxiliary_manifest WHERE source_identity=?1 AND "
                        "source_generation=?2",
                        si, g, c)) {
        return false;
    }
    // A cluster_complete generation needs the PG_VERSION of its root, and a cluster_extract must
    // not have one.
    const std::int64_t pg_version_wanted = row.proof_scope == "cluster_complete" ? 1 : 0;
    // In column order: at least one file, none unproven, exactly one global/pg_control, at least
    // one relation map, PG_VERSION as the scope wants, and no global/PG_VERSION.
    if (c[0] < 1 || c[1] != 0 || c[2] != 1 || c[3] < 1 || c[4] != pg_version_wanted || c[5] != 0) {
        return false;
    }
    // Gives nine counts. c[4] is the number of unsound maps: not fully parsed, in a tablespace
    // other than 1663 or 1664, or lacking a locator they must have. The shared map (tablespace
    // 1664, database 0) must locate pg_database, OID 1262; a database's map (1663) must locate
    // pg_class, 1259, and pg_attribute, 1249.
    static const char* const kRelmapSql =
        "SELECT "
        "(SELECT COUNT(*) FROM direct_relmap_file r WHERE r.source_identity=?1 AND "
        "r.source_generation=?2),"
        "(SELECT COUNT(*) FROM direct_auxiliary_manifest a WHERE a.source_identity=?1 AND "
        "a.source_generation=?2 AND a.relative_path LIKE '%pg_filenode.map'),"
        "(SELECT COALESCE(SUM(r.entry_count),0) FROM direct_relmap_file r WHERE "
        "r.source_identity=?1 AND r.source_generation=?2),"
        "(SELECT COUNT(*) FROM catalog_relation_locator l WHERE l.source_identity=?1 AND "
        "l.source_generation=?2),"
        "(SELECT COUNT(*) FROM direct_relmap_file r WHERE r.source_identity=?1 AND "
        "r.source_generation=?2 AND (r.parsed_complete<>1 "
        "OR (r.tablespace_oid=1664 AND (r.database_oid<>0 OR NOT EXISTS(SELECT 1 FROM "
        "catalog_relation_locator l WHERE l.source_identity=r.source_identity AND "
        "l.source_generation=r.source_generation AND l.tablespace_oid=r.tablespace_oid AND "
        "l.database_oid=r.database_oid AND l.catalog_oid=1262))) "
        "OR (r.tablespace_oid=1663 AND (r.database_oid=0 OR NOT EXISTS(SELECT 1 FROM "
        "catalog_relation_locator l WHERE l.source_identity=r.source_identity AND "
        "l.source_generation=r.source_generation AND l.tablespace_oid=r.tablespace_oid AND "
        "l.database_oid=r.database_oid AND l.catalog_oid=1259) OR NOT EXISTS(SELECT 1 FROM "
        "catalog_relation_locator l WHERE l.source_identity=r.source_identity AND "
        "l.source_generation=r.source_generation AND l.tablespace_oid=r.tablespace_oid AND "
        "l.database_oid=r.database_oid AND l.catalog_oid=1249))) "
        "OR r.tablespace_oid NOT IN (1663,1664))),"
        "(SELECT COUNT(*) FROM catalog_relation_locator l WHERE l.source_identity=?1 AND "
        "l.source_generation=?2 AND NOT EXISTS(SELECT 1 FROM relation_file_manifest m WHERE "
        "m.source_identity=l.source_identity AND m.source_generation=l.source_generation AND "
        "m.tablespace_oid=l.tablespace_oid AND m.database_oid=l.database_oid AND "
        "m.relation_number=l.physical_filenode AND m.fork=0)),"
        "(SELECT COUNT(*) FROM direct_relmap_file r WHERE r.source_identity=?1 AND "
        "r.source_generation=?2 AND r.tablespace_oid=1664 AND r.database_oid=0),"
        "(SELECT COUNT(*) FROM direct_relmap_file r WHERE r.source_identity=?1 AND "
        "r.source_generation=?2 AND r.tablespace_oid=1663 AND r.database_oid>0),"
        "(SELECT COUNT(DISTINCT m.database_oid) FROM relation_file_manifest m WHERE "
        "m.source_identity=?1 AND m.source_generation=?2 AND m.tablespace_oid=1663 AND "
        "m.database_oid>0)";
    // The result compares pairs: map files parsed against map files copied, and entries the maps
    // announce against locators stored. There must be one shared map and one map per database.
    // With files of databases 1, 4 and 5 in tablespace 1663, c[8] is 3, so c[7] must be 3 and c[0]
    // ends up as 4.
    if (!one_row_counts(db, kRelmapSql, si, g, c)) return false;
    // c[5], the mapped relations whose file the copy lacks, is not a refusal: the server
    // keeps a file for every mapped relation, so one missing was lost from the input, and the
    // catalog rebuild sets its database aside instead of losing the whole cluster.
    return c[0] == c[1] && c[2] == c[3] && c[4] == 0 && c[6] == 1 && c[7] == c[8];
}

// Builds an entry from the SELECT in general_proof, whose column order the indexes here follow;
// changing one means changing the other. Generation and identity are not selected, as the WHERE
// clause already fixes them.
RelationFileManifestEntry entry_from_row(sqlite3_stmt* s, const std::string& si,
                                         const std::string& g) {
    RelationFileManifestEntry e;
    e.proof_kind = column_text(s, 0);
    e.source_generation = g;
    e.source_identity = si;
    e.disk_identity = column_text(s, 1);
    e.partition_identity = column_text(s, 2);
    e.filesystem_identity = column_text(s, 3);
    e.inode_identity = column_text(s, 4);
    e.tablespace_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 5));
    e.database_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 6));
    e.relation_number = static_cast<std::uint32_t>(sqlite3_column_int64(s, 7));
    e.fork = static_cast<std::int32_t>(sqlite3_column_int64(s, 8));
    e.segment_no = static_cast<std::uint32_t>(sqlite3_column_int64(s, 9));
    e.relative_path = column_text(s, 10);
    e.file_size = sqlite3_column_int64(s, 11);
    e.expected_pages = sqlite3_column_int64(s, 12);
    e.extent_complete = sqlite3_column_int64(s, 13) != 0;
    e.checksum_ok = sqlite3_column_int64(s, 14) != 0;
    e.mapping_complete = sqlite3_column_int64(s, 15) != 0;
    e.source_snapshot_stable = sqlite3_column_int64(s, 16) != 0;
    e.full_read_complete = sqlite3_column_int64(s, 17) != 0;
    e.content_sha256 = column_text(s, 18);
    e.materialization_generation = column_text(s, 19);
    e.materialization_status = column_text(s, 20);
    return e;
}

bool same_relation(const RelationFileManifestEntry& a, const RelationFileManifestEntry& b) {
    return a.tablespace_oid == b.tablespace_oid && a.database_oid == b.database_oid &&
           a.relation_number == b.relation_number && a.fork == b.fork;
}

// Applies to a generation of either proof kind. One aggregate query checks the proof flags of all
// rows, a sorted scan checks the segments of each relation, and a join checks the page rows
// against the files. It reads inside the seal's transaction, so no other connection can change the
// rows between the three.
bool general_proof(const WorkStore& store, sqlite3* db, const std::string& si,
                   const std::string& g) {
    std::vector<std::int64_t> c;
    // extent_complete must be 1 for a file from an image and 0 for a direct file; a row of another
    // kind counts as unproven. Refusing c[0] < 1 keeps an empty generation, whose sum of unproven
    // rows is also 0, from sealing.
    if (!one_row_counts(db,
                        "SELECT COUNT(*),COALESCE(SUM(NOT("
                        "(proof_kind='image_filesystem' AND extent_complete=1 AND checksum_ok=1 "
                        "AND mapping_complete=1) OR "
                        "(proof_kind='direct_file' AND extent_complete=0 AND checksum_ok=1 AND "
                        "mapping_complete=1 AND source_snapshot_stable=1 AND "
                        "full_read_complete=1 AND length(content_sha256)=64 AND "
                        "inode_identity<>'' AND materialization_status='materialized_complete'))"
                        "),0) FROM relation_file_manifest WHERE source_identity=?1 AND "
                        "source_generation=?2",
                        si, g, c) ||
        c[0] < 1 || c[1] != 0) {
        return false;
    }

    // Relation by relation, one relation's rows in memory at a time.
    {
        StatementGuard st;
        if (!st.prepare(db,
                        "SELECT proof_kind,disk_identity,partition_identity,filesystem_identity,"
                        "inode_identity,tablespace_oid,database_oid,relation_number,fork,"
                        "segment_no,relative_path,file_size,expected_pages,extent_complete,"
                        "checksum_ok,mapping_complete,source_snapshot_stable,full_read_complete,"
                        "content_sha256,materialization_generation,materialization_status "
                        "FROM relation_file_manifest WHERE source_identity=?1 AND "
                        "source_generation=?2 ORDER BY tablespace_oid,database_oid,"
                        "relation_number,fork,segment_no")) {
            return false;
        }
        bind_keys(st.get(), si, g);
        std::vector<RelationFileManifestEntry> relation;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            RelationFileManifestEntry e = entry_from_row(st.get(), si, g);
            // The ORDER BY puts the rows of one relation next to each other, so a changed key
            // means the collected group is whole. Without that order a relation could be split and
            // its segments checked in parts.
            if (!relation.empty() && !same_relation(relation.front(), e)) {
                if (!store.validate_manifest_segments(relation).ok) return false;
                relation.clear();
            }
            relation.push_back(std::move(e));
        }
        // Tells the end of the rows from an error, which would otherwise pass as a short but
        // complete list.
        if (rc != SQLITE_DONE) return false;
        // The last relation has no following row to set off its check.
        if (!relation.empty() && !store.validate_manifest_segments(relation).ok) return false;
    }

    // Page lineage: exactly one page row per block of every file, bound to its row.
    StatementGuard st;
    // The LEFT JOIN keeps files without page rows, which get count 0 and bounds -1. Page rows must
    // agree with their file on materialization generation, tablespace, database, relation and fork
    // as well as on its id; one that differs falls in another group and is not counted for the
    // file.
    if (!st.prepare(db,
                    "SELECT m.expected_pages,m.segment_no,COALESCE(x.n,0),COALESCE(x.d,0),"
                    "COALESCE(x.lo,-1),COALESCE(x.hi,-1) FROM relation_file_manifest m "
                    "LEFT JOIN (SELECT p.relation_manifest_id AS rid,"
                    "p.materialization_generation AS mg,p.tablespace_oid AS ts,"
                    "p.database_oid AS dbo,p.relation_number AS rn,p.fork AS fk,COUNT(*) AS n,"
                    "COUNT(DISTINCT p.absolute_block_number) AS d,"
                    "MIN(p.absolute_block_number) AS lo,MAX(p.absolute_block_number) AS hi "
                    "FROM cat_filenode_page p WHERE p.source_identity=?1 AND "
                    "p.source_generation=?2 AND p.relation_manifest_id>0 GROUP BY "
                    "p.relation_manifest_id,p.materialization_generation,p.tablespace_oid,"
                    "p.database_oid,p.relation_number,p.fork) x ON x.rid=m.id AND "
                    "x.mg=m.materialization_generation AND x.ts=m.tablespace_oid AND "
                    "x.dbo=m.database_oid AND x.rn=m.relation_number AND x.fk=m.fork "
                    "WHERE m.source_identity=?1 AND m.source_generation=?2 ORDER BY m.id")) {
        return false;
    }
    bind_keys(st.get(), si, g);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        sqlite3_stmt* s = st.get();
        const std::int64_t pages = sqlite3_column_int64(s, 0);
        const std::int64_t segment = sqlite3_column_int64(s, 1);
        const std::int64_t rows = sqlite3_column_int64(s, 2);
        const std::int64_t distinct = sqlite3_column_int64(s, 3);
        const std::int64_t least = sqlite3_column_int64(s, 4);
        const std::int64_t greatest = sqlite3_column_int64(s, 5);
        // Comparing both counts finds duplicates: three pages stored as blocks 0, 1, 1 give rows 3
        // but distinct 2.
        if (rows != pages || distinct != pages) return false;
        // An empty file has no first block, and its bounds of -1 would fail the test.
        if (pages > 0) {
            // As many distinct numbers as pages, between first and first + pages - 1, leave no
            // gap. Segment 1 with 3 pages must span 131072 to 131074; blocks 131072, 131073 and
            // 131075 are refused.
            const std::int64_t first = segment * kPgRelationSegmentBlocks;
            if (least != first || greatest != first + pages - 1) return false;
        }
    }
    return rc == SQLITE_DONE;
}

}  // namespace

// False says that the generation could not be sealed, not why. Since a refusal leaves it
// collecting, the caller can still call fail_manifest_generation or try again.
bool WorkStore::seal_manifest_generation(const std::string& generation,
                                         const std::string& source_identity) {
    if (db == nullptr || generation.empty() || source_identity.empty()) return false;
    if (!exec_begin_immediate(db)) return false;
    {
        // Declared before the statements, so it is destroyed after them: on a refusal the
        // statements are finalized first and the ROLLBACK runs last.
        SealTransaction transaction(db);
        GenerationRow row;
        if (!read_generation(db, source_identity, generation, row) || row.state != "collecting" ||
            row.block_size != kPgBlockSize || row.segment_blocks != kPgRelationSegmentBlocks) {
            return false;
        }
        // A base_fragment must have copied files and no cluster numbers. Another scope with copied
        // files needs the cluster proof, and a generation with image rows alone goes straight to
        // general_proof.
        if (row.proof_scope == "base_fragment") {
            if (!row.has_direct_files || !cluster_numbers_all_zero(row)) return false;
        } else if (row.has_direct_files) {
            if (!cluster_proof(db, source_identity, generation, row)) return false;
        }
        if (!general_proof(*this, db, source_identity, generation)) return false;

        // Retired before the new one is activated, so this seal never leaves two active
        // generations of the source, even between the two statements. A first seal has none to
        // retire, so the change count is not tested.
        StatementGuard retire;
        if (!retire.prepare(db,
                            "UPDATE relation_manifest_generation SET active=0 WHERE "
                            "source_identity=? AND active=1")) {
            return false;
        }
        bind_text(retire.get(), 1, source_identity);
        if (sqlite3_step(retire.get()) != SQLITE_DONE) return false;
        StatementGuard activate;
        if (!activate.prepare(db,
                              "UPDATE relation_manifest_generation SET state='complete',"
                              "enumeration_complete=1,active=1 WHERE source_identity=?1 AND "
                              "generation=?2 AND state='collecting' AND active=0")) {
            return false;
        }
        bind_keys(activate.get(), source_identity, generation);
        if (sqlite3_step(activate.get()) != SQLITE_DONE || sqlite3_changes(db) != 1) return false;
        retire.finalize_statement();
        activate.finalize_statement();
        if (!transaction.commit()) return false;
    }
    {
        // Reached only after a successful commit, so a refused seal keeps its leases. The mutex is
        // let go before the announcement, so listeners do not run under it.
        std::lock_guard<std::mutex> lock(lease_mutex);
        relation_lease_cache.clear();
        auxiliary_lease_cache.clear();
    }
    // Caches above the store (TOAST chunk indexes, resolutions) were read through those leases.
    announce_store_cache_drop(token());
    // The announcement also reaches drop_store in kept_statements.cc once a kept statement has
    // been requested, so the inserts of the next ingest are prepared anew.
    return true;
}

}  // namespace zediz::internal
