// The sealed preview cache: its schema, digests, the seal and the two verified restores.

#include "tasks/preview_cache.h"

#include <sqlite3.h>

#include <chrono>
#include <set>
#include <utility>

#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "recovery/preview_database.h"
#include "tasks/s2b_table_ids.h"
#include "workstore/preview_fingerprint.h"
#include "workstore/sql_helpers.h"

namespace zediz::internal {

// Records a finished set of preview files as one generation in the task database, and later
// decides whether those files can stand in for a new recovery. The seal hashes files and
// descriptors, then writes generation, file, descriptor and column rows in one transaction. One
// restore re-hashes the files and returns their rows; the other rebuilds descriptors from the
// stored columns and checks their digests. Both start from the single active sealed generation and
// depend on the digest functions giving the same text as at sealing. File checks fingerprint the
// descriptor map, so descriptors that differ from the sealed ones must be restored first.
const char* const kPreviewCacheSchemaSql =
    "CREATE TABLE IF NOT EXISTS ZeDIZ_preview_cache_generation("
    "generation TEXT PRIMARY KEY,"
    "state TEXT NOT NULL CHECK(state IN ('sealed','failed')),"
    "active INTEGER NOT NULL CHECK(active IN (0,1)),"
    "source_fingerprint TEXT NOT NULL CHECK(length(source_fingerprint)=64),"
    "selection_sha256 TEXT NOT NULL CHECK(length(selection_sha256)=64),"
    "file_count INTEGER NOT NULL CHECK(file_count>=0));"
    "CREATE TABLE IF NOT EXISTS ZeDIZ_preview_cache_file("
    "generation TEXT NOT NULL,table_id TEXT NOT NULL,"
    "database_oid INTEGER NOT NULL,namespace_oid INTEGER NOT NULL,relation_oid INTEGER NOT NULL,"
    "column_count INTEGER NOT NULL,row_count INTEGER NOT NULL,file_size INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL CHECK(length(sha256)=64),"
    "schema_fingerprint TEXT NOT NULL CHECK(length(schema_fingerprint)=64),"
    "PRIMARY KEY(generation,table_id),"
    "FOREIGN KEY(generation) REFERENCES ZeDIZ_preview_cache_generation(generation));"
    "CREATE TABLE IF NOT EXISTS ZeDIZ_preview_cache_descriptor("
    "generation TEXT NOT NULL,table_id TEXT NOT NULL,scan_generation TEXT NOT NULL,"
    "schema_name TEXT NOT NULL,table_name TEXT NOT NULL,expected_natts INTEGER NOT NULL,"
    "descriptor_complete INTEGER NOT NULL CHECK(descriptor_complete IN (0,1)),"
    "descriptor_source TEXT NOT NULL,column_count INTEGER NOT NULL CHECK(column_count>=0),"
    "descriptor_sha256 TEXT NOT NULL CHECK(length(descriptor_sha256)=64),"
    "PRIMARY KEY(generation,table_id),"
    "FOREIGN KEY(generation) REFERENCES ZeDIZ_preview_cache_generation(generation));"
    "CREATE TABLE IF NOT EXISTS ZeDIZ_preview_cache_descriptor_column("
    "generation TEXT NOT NULL,table_id TEXT NOT NULL,ordinal INTEGER NOT NULL CHECK(ordinal>=0),"
    "name TEXT NOT NULL,type TEXT NOT NULL,type_oid INTEGER NOT NULL,attnum INTEGER NOT NULL,"
    "attstattarget INTEGER NOT NULL,attlen INTEGER NOT NULL,atttypmod INTEGER NOT NULL,"
    "attndims INTEGER NOT NULL,attcollation INTEGER NOT NULL,attalign INTEGER NOT NULL,"
    "attstorage INTEGER NOT NULL,attcompression INTEGER NOT NULL,attidentity INTEGER NOT NULL,"
    "attgenerated INTEGER NOT NULL,"
    "attbyval INTEGER NOT NULL CHECK(attbyval IN (0,1)),"
    "attnotnull INTEGER NOT NULL CHECK(attnotnull IN (0,1)),"
    "atthasmissing INTEGER NOT NULL CHECK(atthasmissing IN (0,1)),"
    "attisdropped INTEGER NOT NULL CHECK(attisdropped IN (0,1)),"
    "attmissingval_hex TEXT NOT NULL,"
    "missing_value_proven INTEGER NOT NULL CHECK(missing_value_proven IN (0,1)),"
    "metadata_verified INTEGER NOT NULL CHECK(metadata_verified IN (0,1)),"
    "descriptor_source TEXT NOT NULL,"
    "PRIMARY KEY(generation,table_id,ordinal),"
    "FOREIGN KEY(generation,table_id) REFERENCES "
    "ZeDIZ_preview_cache_descriptor(generation,table_id));"
    "CREATE UNIQUE INDEX IF NOT EXISTS ZeDIZ_preview_cache_one_active ON "
    "ZeDIZ_preview_cache_generation(active) WHERE active=1;";

namespace {

// The row is inserted already active, so the previous active row has to be switched off earlier in
// the same transaction: the partial unique index admits one row with active=1. The four
// placeholders take the id, source fingerprint, report digest and file count.
constexpr const char* kInsertGeneration =
    "INSERT INTO ZeDIZ_preview_cache_generation(generation,state,active,source_fingerprint,"
    "selection_sha256,file_count) VALUES(?,'sealed',1,?,?,?)";
// Placeholders are filled by position through bind_row, so this column list and the argument order
// in the seal must change together.
constexpr const char* kInsertFile =
    "INSERT INTO ZeDIZ_preview_cache_file(generation,table_id,database_oid,namespace_oid,"
    "relation_oid,column_count,row_count,file_size,sha256,schema_fingerprint) "
    "VALUES(?,?,?,?,?,?,?,?,?,?)";
// The table_name column receives the descriptor's relation_name, and column_count here counts
// dropped columns too, unlike column_count in the file table.
constexpr const char* kInsertDescriptor =
    "INSERT INTO ZeDIZ_preview_cache_descriptor(generation,table_id,scan_generation,schema_name,"
    "table_name,expected_natts,descriptor_complete,descriptor_source,column_count,"
    "descriptor_sha256) VALUES(?,?,?,?,?,?,?,?,?,?)";
// Has 25 placeholders: generation, table id and ordinal first, then the 22 column fields in the
// order insert_descriptor passes them.
constexpr const char* kInsertColumn =
    "INSERT INTO ZeDIZ_preview_cache_descriptor_column(generation,table_id,ordinal,name,type,"
    "type_oid,attnum,attstattarget,attlen,atttypmod,attndims,attcollation,attalign,attstorage,"
    "attcompression,attidentity,attgenerated,attbyval,attnotnull,atthasmissing,attisdropped,"
    "attmissingval_hex,missing_value_proven,metadata_verified,descriptor_source) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kSelectActive =
    "SELECT generation,source_fingerprint,selection_sha256,file_count FROM "
    "ZeDIZ_preview_cache_generation WHERE active=1 AND state='sealed'";
// Sorting by table id means a restore returns its table_ids in that order, whatever order the seal
// was given.
constexpr const char* kSelectFiles =
    "SELECT table_id,database_oid,namespace_oid,relation_oid,column_count,row_count,file_size,"
    "sha256,schema_fingerprint FROM ZeDIZ_preview_cache_file WHERE generation=? ORDER BY table_id";
// The join finds the active generation itself, so the descriptor restore needs no generation id
// from its caller. With no active sealed generation it yields no rows, which the restore reports
// as a missing manifest.
constexpr const char* kSelectDescriptors =
    "SELECT d.generation,d.table_id,d.scan_generation,d.schema_name,d.table_name,"
    "d.expected_natts,d.descriptor_complete,d.descriptor_source,d.column_count,"
    "d.descriptor_sha256 FROM ZeDIZ_preview_cache_descriptor d JOIN "
    "ZeDIZ_preview_cache_generation g ON g.generation=d.generation WHERE g.active=1 AND "
    "g.state='sealed' ORDER BY d.table_id";
// read_sealed_columns reads these results by index, 0 for ordinal up to 22 for descriptor_source,
// so a field inserted in the middle shifts all later indexes. The ordering by ordinal is what
// makes its gap check work.
constexpr const char* kSelectColumns =
    "SELECT ordinal,name,type,type_oid,attnum,attstattarget,attlen,atttypmod,attndims,"
    "attcollation,attalign,attstorage,attcompression,attidentity,attgenerated,attbyval,"
    "attnotnull,atthasmissing,attisdropped,attmissingval_hex,missing_value_proven,"
    "metadata_verified,descriptor_source FROM ZeDIZ_preview_cache_descriptor_column WHERE "
    "generation=? AND table_id=? ORDER BY ordinal";
// The prefix is 14 characters long, which is why make_generation_id reads the number with substr
// from position 15. Its LIKE pattern repeats the same text, so all three have to change together.
constexpr const char* kGenerationPrefix = "ZeDIZ.preview.";

// Accepts exactly 64 characters of 0-9 and a-f; an uppercase digit is refused. This is stricter
// than the table constraints, which check only the length, and it matters because the restores
// compare digests as plain text.
bool is_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// These five helpers turn a value into its canonical text and append it. Both digests are built
// from them alone, so a change in how any one formats its value changes the digests and makes
// existing generations fail to restore.
void field(std::string& text, std::string_view value) { append_canonical_field(text, value); }
void signed_field(std::string& text, std::int64_t value) { field(text, canonical_number(value)); }
void unsigned_field(std::string& text, std::uint64_t value) {
    field(text, canonical_unsigned(value));
}
void byte_field(std::string& text, char value) { field(text, canonical_byte(value)); }
void flag_field(std::string& text, bool value) { field(text, canonical_flag(value)); }

// Dropped columns stay in the descriptor but are not counted: five columns with two dropped give
// 3. The file entry stores this number and the restore passes it to read_preview_database as the
// expected column count.
std::int32_t live_column_count(const TableDescriptor& d) {
    std::int32_t n = 0;
    for (const ColumnDescriptor& c : d.columns) {
        if (!c.attisdropped) ++n;
    }
    return n;
}

std::string join_folder(const std::string& folder, const std::string& name) {
    return path_to_utf8(utf8_to_path(folder) / utf8_to_path(name));
}

std::int64_t byte_value(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

// Passing index by reference lets the two overloads advance one shared parameter position,
// whichever type comes next.
bool bind_all(sqlite3_stmt* s, int& index, const std::string& text) {
    return bind_text(s, index++, text) == SQLITE_OK;
}
bool bind_all(sqlite3_stmt* s, int& index, std::int64_t value) {
    return sqlite3_bind_int64(s, index++, value) == SQLITE_OK;
}

template <typename... Values>
bool bind_row(sqlite3_stmt* s, const Values&... values) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings, and a
    // reset alone keeps the old values. Doing both here lets one prepared insert serve row after
    // row.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // SQLite parameters are numbered from 1. The fold over && runs left to right and stops at the
    // first failed bind, so the arguments must stand in placeholder order.
    int index = 1;
    return (bind_all(s, index, values) && ...);
}

// An INSERT returns no rows, so SQLITE_DONE is its only success; a broken CHECK, key or unique
// index gives another code and therefore false.
bool step_done(sqlite3_stmt* s) { return sqlite3_step(s) == SQLITE_DONE; }

// "ZeDIZ.preview." + microseconds since 1970, past every stored generation's number, so two
// seals within one microsecond (or after a clock step back) never collide.
bool make_generation_id(sqlite3* db, std::string& id) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // The maximum is taken over the numeric part, not the text, so ids with different digit counts
    // still compare by value.
    StatementGuard newest;
    if (!newest.prepare(db,
                        "SELECT max(CAST(substr(generation,15) AS INTEGER)) FROM "
                        "ZeDIZ_preview_cache_generation WHERE generation LIKE "
                        "'ZeDIZ.preview.%'")) {
        return false;
    }
    const int rc = sqlite3_step(newest.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    // max() over no rows still returns one row, holding NULL; in that case the clock value is used
    // as it is.
    if (rc == SQLITE_ROW && sqlite3_column_type(newest.get(), 0) != SQLITE_NULL) {
        const std::int64_t stored = sqlite3_column_int64(newest.get(), 0);
        // With 1005 stored and a clock at 1003 the new number is 1006; with 1005 stored and a
        // clock at 1010 it stays 1010. The INT64_MAX test keeps the addition from overflowing.
        if (stored >= micros && stored < INT64_MAX) micros = stored + 1;
    }
    id = kGenerationPrefix + std::to_string(micros);
    return true;
}

bool insert_descriptor(sqlite3_stmt* insert_descriptor_stmt, sqlite3_stmt* insert_column,
                       const std::string& generation, const std::string& id,
                       const std::string& scan_generation, const TableDescriptor& d) {
    // An incomplete descriptor fails the whole seal, since the caller rolls back on false. It also
    // justifies the constant 1 bound below for descriptor_complete.
    if (!d.descriptor_complete) return false;
    // The digest is taken from the descriptor in memory, before it is split into rows. A restore
    // has to reassemble the same fields from those rows to reach the same value, so a field that
    // enters the digest must also be stored or be present at restore.
    const std::string digest = preview_descriptor_digest(d);
    if (!is_digest(digest)) return false;
    if (!bind_row(insert_descriptor_stmt, generation, id, scan_generation, d.schema_name,
                  d.relation_name, std::int64_t{d.expected_natts}, std::int64_t{1},
                  d.descriptor_source, static_cast<std::int64_t>(d.columns.size()), digest) ||
        !step_done(insert_descriptor_stmt)) {
        return false;
    }
    // Ordinals are the position in the vector, starting at 0 without gaps, and are separate from
    // attnum. Dropped columns get one as well, because the digest covers them.
    std::int64_t ordinal = 0;
    for (const ColumnDescriptor& c : d.columns) {
        // Going through unsigned char stores 0 to 255 whether or not char is signed on the
        // platform: a signed char of -23 is stored as 233. read_sealed_columns makes the reverse
        // conversion.
        const auto byte = [](char v) {
            return static_cast<std::int64_t>(static_cast<unsigned char>(v));
        };
        const auto flag = [](bool v) { return std::int64_t{v ? 1 : 0}; };
        if (!bind_row(
                insert_column, generation, id, ordinal, c.name, c.type, std::int64_t{c.type_oid},
                std::int64_t{c.attnum}, std::int64_t{c.attstattarget}, std::int64_t{c.attlen},
                std::int64_t{c.atttypmod}, std::int64_t{c.attndims}, std::int64_t{c.attcollation},
                byte(c.attalign), byte(c.attstorage), byte(c.attcompression), byte(c.attidentity),
                byte(c.attgenerated), flag(c.attbyval), flag(c.attnotnull), flag(c.atthasmissing),
                flag(c.attisdropped), c.attmissingval_hex, flag(c.missing_value_proven),
                flag(c.metadata_verified), c.descriptor_source) ||
            !step_done(insert_column)) {
            return false;
        }
        ++ordinal;
    }
    return true;
}

// Returns false in every case so that a failing step can undo the transaction and report failure
// in one return statement. The result of the ROLLBACK itself is not looked at.
bool rollback(sqlite3* db) {
    exec_sql(db, "ROLLBACK;");
    return false;
}

}  // namespace

// Covers the descriptor fields that the cache stores, in a fixed order, and is recomputed by
// restore_preview_descriptors after reading them back. Adding, removing or reordering a field
// invalidates sealed descriptors. The table's OIDs and storage details are left out here;
// table_schema_fingerprint covers those.
std::string preview_descriptor_digest(const TableDescriptor& d) {
    std::string text;
    text.reserve(256 + d.columns.size() * 160);
    // The leading tag makes the layout part of the digest, so a new layout with a new tag cannot
    // match digests made under this one.
    field(text, "ZeDIZ-preview-descriptor-v1");
    field(text, d.table_id);
    field(text, d.schema_name);
    field(text, d.relation_name);
    signed_field(text, d.expected_natts);
    flag_field(text, d.descriptor_complete);
    field(text, d.descriptor_source);
    // The column count goes in ahead of the columns, so the digest depends on how many there are
    // as well as on their contents.
    unsigned_field(text, d.columns.size());
    for (const ColumnDescriptor& c : d.columns) {
        field(text, c.name);
        field(text, c.type);
        unsigned_field(text, c.type_oid);
        signed_field(text, c.attnum);
        // attstattarget, attidentity, attgenerated and metadata_verified enter this digest but not
        // the table fingerprint, as they are restored from the cache and not compared with the
        // present catalog.
        signed_field(text, c.attstattarget);
        signed_field(text, c.attlen);
        signed_field(text, c.atttypmod);
        signed_field(text, c.attndims);
        unsigned_field(text, c.attcollation);
        byte_field(text, c.attalign);
        byte_field(text, c.attstorage);
        byte_field(text, c.attcompression);
        byte_field(text, c.attidentity);
        byte_field(text, c.attgenerated);
        flag_field(text, c.attbyval);
        flag_field(text, c.attnotnull);
        flag_field(text, c.atthasmissing);
        flag_field(text, c.attisdropped);
        field(text, c.attmissingval_hex);
        flag_field(text, c.missing_value_proven);
        flag_field(text, c.metadata_verified);
        field(text, c.descriptor_source);
    }
    return sha256_hex(text);
}

// Ties a preview file to the table as the descriptor map currently shows it, including OIDs,
// tablespaces, relfilenode, source and generation names, target LSN and page counts. A change in
// any covered field makes restore_sealed_preview_cache refuse with table_identity_changed. Only
// attstattarget, attidentity, attgenerated and metadata_verified are left out of the column fields
// that the descriptor digest has; encoding_proven, byte_order_proven and missing_value_proven do
// count.
std::string table_schema_fingerprint(const TableDescriptor& d) {
    std::string text;
    text.reserve(512 + d.columns.size() * 160);
    field(text, d.table_id);
    field(text, d.schema_name);
    field(text, d.relation_name);
    unsigned_field(text, d.database_oid);
    unsigned_field(text, d.rel_oid);
    unsigned_field(text, d.namespace_oid);
    unsigned_field(text, d.reltablespace);
    unsigned_field(text, d.effective_tablespace_oid);
    unsigned_field(text, d.relfilenode);
    unsigned_field(text, d.reltoastrelid);
    signed_field(text, d.expected_natts);
    flag_field(text, d.descriptor_complete);
    field(text, d.descriptor_source);
    field(text, d.source_identity);
    field(text, d.source_generation);
    field(text, d.materialization_generation);
    unsigned_field(text, static_cast<std::uint64_t>(d.target_lsn));
    signed_field(text, d.encoding);
    flag_field(text, d.encoding_proven);
    field(text, d.byte_order);
    flag_field(text, d.byte_order_proven);
    field(text, d.visibility_kind);
    field(text, d.recovery_state);
    field(text, d.recovery_reason);
    // Both page counts take part, so a table whose expected or bound pages differ from those at
    // sealing no longer matches its preview file.
    signed_field(text, d.expected_pages);
    signed_field(text, d.bound_pages);
    for (const ColumnDescriptor& c : d.columns) {
        field(text, c.name);
        field(text, c.type);
        unsigned_field(text, c.type_oid);
        signed_field(text, c.attnum);
        signed_field(text, c.attlen);
        signed_field(text, c.atttypmod);
        signed_field(text, c.attndims);
        unsigned_field(text, c.attcollation);
        byte_field(text, c.attalign);
        byte_field(text, c.attstorage);
        byte_field(text, c.attcompression);
        flag_field(text, c.attbyval);
        flag_field(text, c.attnotnull);
        flag_field(text, c.atthasmissing);
        flag_field(text, c.attisdropped);
        field(text, c.attmissingval_hex);
        flag_field(text, c.missing_value_proven);
        field(text, c.descriptor_source);
    }
    return sha256_hex(text);
}

// 1. Schema; source fingerprint; digest of the report.
// 2. One file entry per selected id, hashed before any write.
// 3. In one transaction: the previous generation inactive, the new one, its files, its
//    descriptors with their columns; COMMIT or ROLLBACK.
bool seal_preview_cache_generation(WorkStore& store, const std::string& preview_folder,
                                   const TableMap& descriptors, const PreviewRowsMap& rows,
                                   const std::vector<std::string>& table_ids,
                                   const std::string& selection_report) {
    sqlite3* const db = store.connection();
    // The statements use IF NOT EXISTS, so running them on each call changes nothing in a store
    // that has the tables. They run before the transaction, so the tables remain even if the seal
    // fails later.
    if (db == nullptr || !exec_sql(db, kPreviewCacheSchemaSql)) return false;
    std::string source_fingerprint;
    if (!store.compute_preview_source_fingerprint(source_fingerprint)) return false;
    // The restore hashes the task metadata entry selection_batch_report_json and compares it with
    // this value. The report passed in must therefore equal the text stored there byte for byte,
    // or the generation will never restore.
    const std::string selection_sha256 = sha256_hex(selection_report);
    if (!is_digest(selection_sha256)) return false;

    std::vector<PreviewCacheFileEntry> entries;
    entries.reserve(table_ids.size());
    // Collecting entries before the transaction means a missing descriptor, missing rows or an
    // unreadable file ends the seal with the previous generation still active, and the write lock
    // is not held while files are hashed.
    for (const std::string& id : table_ids) {
        const auto d = descriptors.find(id);
        const auto r = rows.find(id);
        const std::string name = preview_file_name(id);
        // The iterators are dereferenced below only because this test has passed. An id without a
        // preview file name counts as a failure too; no id is skipped.
        if (d == descriptors.end() || r == rows.end() || name.empty()) return false;
        PreviewCacheFileEntry entry;
        entry.table_id = id;
        entry.database_oid = d->second.database_oid;
        entry.namespace_oid = d->second.namespace_oid;
        entry.relation_oid = d->second.rel_oid;
        entry.column_count = live_column_count(d->second);
        entry.row_count = static_cast<std::int64_t>(r->second.size());
        entry.schema_fingerprint = table_schema_fingerprint(d->second);
        if (!is_digest(entry.schema_fingerprint)) return false;
        std::uint64_t size = 0;
        // Size and digest come from the same call, so they describe one reading of the file. The
        // preview files must be completely written before the seal is called.
        if (!sha256_of_file(join_folder(preview_folder, name), entry.sha256, size) ||
            !is_digest(entry.sha256)) {
            return false;
        }
        entry.file_size = static_cast<std::int64_t>(size);
        entries.push_back(std::move(entry));
    }

    std::string generation;
    if (!make_generation_id(db, generation)) return false;
    StatementGuard insert_generation;
    StatementGuard insert_file;
    StatementGuard insert_descriptor_stmt;
    StatementGuard insert_column;
    // A failure here returns without ROLLBACK because no transaction has been opened yet.
    if (!exec_begin_immediate(db)) return false;
    // The old generation is switched off first, since inserting a second row with active=1 would
    // break the unique index. If a later step fails, the rollback makes the old one active again.
    // An empty table_ids is sealed with file_count 0, a generation that both restores refuse.
    if (!exec_sql(db, "UPDATE ZeDIZ_preview_cache_generation SET active=0 WHERE active=1;") ||
        !insert_generation.prepare(db, kInsertGeneration) ||
        !bind_row(insert_generation.get(), generation, source_fingerprint, selection_sha256,
                  static_cast<std::int64_t>(entries.size())) ||
        !step_done(insert_generation.get()) || !insert_file.prepare(db, kInsertFile)) {
        return rollback(db);
    }
    // File rows follow the generation row they refer to by foreign key. An id listed twice in
    // table_ids breaks the primary key (generation, table_id) and rolls back the whole seal.
    for (const PreviewCacheFileEntry& e : entries) {
        if (!bind_row(insert_file.get(), generation, e.table_id, std::int64_t{e.database_oid},
                      std::int64_t{e.namespace_oid}, std::int64_t{e.relation_oid},
                      std::int64_t{e.column_count}, e.row_count, e.file_size, e.sha256,
                      e.schema_fingerprint) ||
            !step_done(insert_file.get())) {
            return rollback(db);
        }
    }
    // Stored with each descriptor of this generation. restore_preview_descriptors later compares
    // it with the scan generation its caller names, so descriptors sealed under another scan are
    // refused.
    const std::string scan_generation = read_active_scan_generation(store);
    if (!insert_descriptor_stmt.prepare(db, kInsertDescriptor) ||
        !insert_column.prepare(db, kInsertColumn)) {
        return rollback(db);
    }
    for (const std::string& id : table_ids) {
        const auto d = descriptors.find(id);
        if (d == descriptors.end() ||
            !insert_descriptor(insert_descriptor_stmt.get(), insert_column.get(), generation, id,
                               scan_generation, d->second)) {
            return rollback(db);
        }
    }
    // The insert statements are released before COMMIT, because SQLite refuses to commit while a
    // write statement is still pending.
    insert_generation.finalize_statement();
    insert_file.finalize_statement();
    insert_descriptor_stmt.finalize_statement();
    insert_column.finalize_statement();
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it has
    // to be rolled back explicitly.
    if (!exec_commit(db)) return rollback(db);
    return true;
}

// 1. Schema. 2. The one active sealed generation. 3. Source fingerprint. 4. Report digest.
// 5-6. Per file row: identity, file digest, the rows read back, the digest again.
// 7. Every sealed file verified, and at least one.
bool restore_sealed_preview_cache(WorkStore& store, const std::string& preview_folder,
                                  const TableMap& descriptors, PreviewRowsMap& restored_rows,
                                  std::vector<std::string>& table_ids, std::string& reason) {
    restored_rows.clear();
    table_ids.clear();
    // Each failure goes through here, so tables already restored before the failing one are
    // dropped and the caller never sees a partial result. The token is the only account of what
    // went wrong.
    const auto refuse = [&](const char* token) {
        restored_rows.clear();
        table_ids.clear();
        reason = token;
        return false;
    };
    sqlite3* const db = store.connection();
    if (db == nullptr || !exec_sql(db, kPreviewCacheSchemaSql)) {
        return refuse("manifest_schema_unavailable");
    }
    std::string generation;
    std::string sealed_fingerprint;
    std::string selection_sha256;
    std::int64_t file_count = 0;
    {
        // The inner scope ends this query before the file checks begin; the values needed later
        // are copied out first. A prepare error and an absent active row give the same reason.
        StatementGuard active;
        if (!active.prepare(db, kSelectActive) || sqlite3_step(active.get()) != SQLITE_ROW) {
            return refuse("sealed_manifest_missing");
        }
        generation = sqlite_column_string(active.get(), 0);
        sealed_fingerprint = sqlite_column_string(active.get(), 1);
        selection_sha256 = sqlite_column_string(active.get(), 2);
        file_count = sqlite3_column_int64(active.get(), 3);
        // A second step must report the end of the result. The unique index already prevents a
        // second active row, and a read error at this point yields the same reason.
        if (sqlite3_step(active.get()) != SQLITE_DONE) return refuse("multiple_active_manifests");
    }
    std::string fingerprint;
    // Checked before any file is opened: when the stored sources have changed, the previews no
    // longer describe them, however intact the files are.
    if (!store.compute_preview_source_fingerprint(fingerprint) ||
        fingerprint != sealed_fingerprint) {
        return refuse("source_fingerprint_changed");
    }
    // Uses the report currently in the task metadata, so replacing that entry after sealing
    // invalidates the generation even if no file changed.
    if (sha256_hex(store.get_task_metadata("selection_batch_report_json")) != selection_sha256) {
        return refuse("selection_report_changed");
    }
    StatementGuard files;
    if (!files.prepare(db, kSelectFiles) || bind_text(files.get(), 1, generation) != SQLITE_OK) {
        return refuse("manifest_files_unavailable");
    }
    sqlite3_stmt* const s = files.get();
    std::int64_t verified = 0;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        // A read error in the middle of the list gives the same reason as a wrong count, since in
        // both cases the list of files is incomplete.
        if (rc != SQLITE_ROW) return refuse("manifest_file_count_mismatch");
        PreviewCacheFileEntry e;
        e.table_id = sqlite_column_string(s, 0);
        e.database_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
        e.namespace_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
        e.relation_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
        e.column_count = static_cast<std::int32_t>(sqlite3_column_int64(s, 4));
        e.row_count = sqlite3_column_int64(s, 5);
        e.file_size = sqlite3_column_int64(s, 6);
        e.sha256 = sqlite_column_string(s, 7);
        e.schema_fingerprint = sqlite_column_string(s, 8);
        const auto d = descriptors.find(e.table_id);
        const std::string name = preview_file_name(e.table_id);
        // The end test comes first so that a table missing from the map is refused before its
        // descriptor is touched. The three OIDs are also part of the fingerprint, which
        // additionally catches changed columns, names or page counts.
        if (d == descriptors.end() || name.empty() || d->second.database_oid != e.database_oid ||
            d->second.rel_oid != e.relation_oid || d->second.namespace_oid != e.namespace_oid ||
            table_schema_fingerprint(d->second) != e.schema_fingerprint) {
            return refuse("table_identity_changed");
        }
        const std::string path = join_folder(preview_folder, name);
        std::string digest;
        std::uint64_t size = 0;
        // The file is hashed before it is opened as a database, so a file that differs from the
        // sealed one is refused without being parsed.
        if (!sha256_of_file(path, digest, size) || static_cast<std::int64_t>(size) != e.file_size ||
            digest != e.sha256) {
            return refuse("preview_hash_changed");
        }
        PreviewRows rows;
        // The sealed column and row counts are handed over as the expected shape; column_count is
        // the number of live columns, without dropped ones.
        if (!read_preview_database(path, d->second, e.column_count, e.row_count, rows)) {
            return refuse("preview_sqlite_invalid");
        }
        // The first hash and the reading open the file separately, so it could change in between.
        // A second hash equal to the first shows the same bytes before and after the rows were
        // read.
        std::string again;
        std::uint64_t size_again = 0;
        if (!sha256_of_file(path, again, size_again) || size_again != size || again != digest) {
            return refuse("preview_changed_during_read");
        }
        // Results are added only after the second hash. The rows are moved, so the local copy must
        // not be used after this.
        table_ids.push_back(e.table_id);
        restored_rows[e.table_id] = std::move(rows);
        ++verified;
    }
    // Catches file rows that have disappeared: with file_count 3 and two rows found, each may
    // verify and the restore still fails. The test for at least one refuses a generation sealed
    // with no files.
    if (verified != file_count || verified < 1) return refuse("manifest_file_count_mismatch");
    reason = "verified";
    return true;
}

namespace {

// Reads the sealed columns of one descriptor; false with the reason set.
bool read_sealed_columns(sqlite3* db, const std::string& generation, const std::string& id,
                         std::int64_t column_count, std::vector<ColumnDescriptor>& columns,
                         std::string& reason) {
    StatementGuard statement;
    if (!statement.prepare(db, kSelectColumns) ||
        bind_text(statement.get(), 1, generation) != SQLITE_OK ||
        bind_text(statement.get(), 2, id) != SQLITE_OK) {
        reason = "descriptor_columns_unavailable";
        return false;
    }
    sqlite3_stmt* const s = statement.get();
    // Reverses the conversion made at sealing: a stored 233 becomes the same char value again,
    // which the descriptor digest needs in order to match.
    const auto character = [s](int column) {
        return static_cast<char>(static_cast<unsigned char>(byte_value(s, column)));
    };
    // Any value other than 1 reads as false; the CHECK constraints limit the stored flags to 0 and
    // 1.
    const auto flag = [s](int column) { return sqlite3_column_int64(s, column) == 1; };
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        // The number of columns read so far is the ordinal expected next, so the vector must be
        // empty on entry. Rows 0, 1, 3 fail at the third row, where 2 is expected.
        if (rc != SQLITE_ROW ||
            sqlite3_column_int64(s, 0) != static_cast<std::int64_t>(columns.size())) {
            reason = "descriptor_hash_changed";
            return false;
        }
        ColumnDescriptor c;
        c.name = sqlite_column_string(s, 1);
        c.type = sqlite_column_string(s, 2);
        c.type_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
        c.attnum = static_cast<std::int32_t>(sqlite3_column_int64(s, 4));
        c.attstattarget = static_cast<std::int32_t>(sqlite3_column_int64(s, 5));
        c.attlen = static_cast<std::int32_t>(sqlite3_column_int64(s, 6));
        c.atttypmod = static_cast<std::int32_t>(sqlite3_column_int64(s, 7));
        c.attndims = static_cast<std::int32_t>(sqlite3_column_int64(s, 8));
        c.attcollation = static_cast<std::uint32_t>(sqlite3_column_int64(s, 9));
        c.attalign = character(10);
        c.attstorage = character(11);
        c.attcompression = character(12);
        c.attidentity = character(13);
        c.attgenerated = character(14);
        c.attbyval = flag(15);
        c.attnotnull = flag(16);
        c.atthasmissing = flag(17);
        c.attisdropped = flag(18);
        c.attmissingval_hex = sqlite_column_string(s, 19);
        c.missing_value_proven = flag(20);
        c.metadata_verified = flag(21);
        c.descriptor_source = sqlite_column_string(s, 22);
        columns.push_back(std::move(c));
    }
    // Complements the gap check, which cannot notice rows missing at the end: with column_count 4
    // and rows 0, 1, 2 there is no gap, but the count differs. On failure the vector may be partly
    // filled, and the caller discards it.
    if (static_cast<std::int64_t>(columns.size()) != column_count) {
        reason = "descriptor_hash_changed";
        return false;
    }
    return true;
}

}  // namespace

// 1. Schema and a scan generation. 2-6. Per sealed descriptor (table id order): identity,
//    kind, columns in gapless ordinal order, digest. 7. Count against the generation's.
// 8. Only then every restored descriptor replaces its entry, and the tree follows.
bool restore_preview_descriptors(WorkStore& store, const std::string& scan_generation,
                                 TableMap& descriptors,
                                 std::vector<CatalogDatabaseEntry>& catalog_tree,
                                 std::string& reason) {
    sqlite3* const db = store.connection();
    // An empty scan generation is refused at once; otherwise it would match descriptors that were
    // sealed with an empty one.
    if (db == nullptr || scan_generation.empty() || !exec_sql(db, kPreviewCacheSchemaSql)) {
        reason = "descriptor_manifest_schema_unavailable";
        return false;
    }
    StatementGuard statement;
    if (!statement.prepare(db, kSelectDescriptors)) {
        reason = "descriptor_manifest_unavailable";
        return false;
    }
    sqlite3_stmt* const s = statement.get();
    // Descriptors gather here until all of them and their count have passed, which keeps the
    // caller's map and tree unchanged on failure.
    TableMap restored;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            reason = "descriptor_manifest_read_failed";
            return false;
        }
        const std::string generation = sqlite_column_string(s, 0);
        const std::string id = sqlite_column_string(s, 1);
        // Both counts are kept in 64 bits until the range test below. Narrowed first, a stored
        // 4294967298 would typically become 2 and pass.
        const std::int64_t expected_natts = sqlite3_column_int64(s, 5);
        const std::int64_t column_count = sqlite3_column_int64(s, 8);
        const std::string digest = sqlite_column_string(s, 9);
        const auto present = descriptors.find(id);
        // The table must already be in the map, as this restore replaces entries and never adds
        // tables. An expected_natts outside 0 to INT32_MAX, or a column_count above 2047, is
        // refused before any column is read.
        if (generation.empty() || id.empty() || sqlite_column_string(s, 2) != scan_generation ||
            present == descriptors.end() || sqlite3_column_int64(s, 6) != 1 || expected_natts < 0 ||
            expected_natts > INT32_MAX || column_count > 2047 || digest.size() != 64) {
            reason = "descriptor_identity_changed";
            return false;
        }
        // Starts from a copy of the present descriptor, so whatever the cache does not store, such
        // as OIDs, relfilenode and page counts, keeps its present value. Only the stored fields
        // are overwritten.
        TableDescriptor d = present->second;
        d.schema_name = sqlite_column_string(s, 3);
        d.relation_name = sqlite_column_string(s, 4);
        d.expected_natts = static_cast<std::int32_t>(expected_natts);
        d.descriptor_complete = true;
        d.descriptor_source = sqlite_column_string(s, 7);
        std::int64_t b = 0;
        std::int64_t r = 0;
        const bool branch = parse_s2b_table_id(id, b, r);
        // Comparing rfind from position 0 with 0 tests whether the id starts with the prefix. An
        // id that is neither a branch nor a pool id fails the whole restore, so a generation
        // containing any other kind of table cannot be restored this way.
        const bool pool = id.rfind("s2b_pool:", 0) == 0;
        if (!branch && !pool) {
            reason = "descriptor_table_kind_invalid";
            return false;
        }
        // These four fields are neither stored nor covered by the digest, so for a user-defined
        // table they are set again here. Left alone, they would keep describing the present
        // descriptor and not the restored definition.
        if (d.descriptor_source == "user_ddl") {
            d.descriptor_verified = false;
            d.descriptor_degradation_reason.clear();
            d.sql_identity_source = "user_ddl";
            d.relation_mapping_source =
                branch ? "scan_s2b_branch_user_ddl" : "scan_s2b_unattributed_pool_user_ddl";
        }
        // Needed by the ordinal check in read_sealed_columns: with three old columns left in
        // place, the first stored ordinal 0 would be compared with 3 and refused.
        d.columns.clear();
        if (!read_sealed_columns(db, generation, id, column_count, d.columns, reason)) {
            return false;
        }
        // Recomputed from the assembled descriptor, so a changed name, type or flag in any stored
        // row shows up here. The table id in the digest comes from the present descriptor, which
        // must therefore carry the same id as at sealing.
        if (preview_descriptor_digest(d) != digest || restored.count(id) != 0) {
            reason = "descriptor_hash_changed";
            return false;
        }
        restored.emplace(id, std::move(d));
    }
    if (restored.empty()) {
        reason = "descriptor_manifest_missing";
        return false;
    }
    {
        // The seal writes one descriptor per file, so file_count is also the expected number of
        // descriptors. With 5 files sealed and 4 descriptors read, each could match its digest and
        // the restore would still fail here.
        StatementGuard count;
        if (!count.prepare(db,
                           "SELECT file_count FROM ZeDIZ_preview_cache_generation WHERE "
                           "active=1 AND state='sealed'") ||
            sqlite3_step(count.get()) != SQLITE_ROW ||
            sqlite3_column_type(count.get(), 0) != SQLITE_INTEGER ||
            sqlite3_column_int64(count.get(), 0) <= 0 ||
            sqlite3_column_int64(count.get(), 0) != static_cast<std::int64_t>(restored.size())) {
            reason = "descriptor_file_count_mismatch";
            return false;
        }
    }
    // The first change to the caller's data; no check follows it, so from here on the restore
    // succeeds. The descriptors are moved out, leaving the local map unusable.
    for (auto& [id, d] : restored) descriptors[id] = std::move(d);
    // The tree holds its own copies of the descriptors, so they are refreshed after the map. The
    // lookup goes to the full map and not only to the restored entries: any tree table with an
    // entry there is overwritten by it, and a table without one stays as it is.
    for (CatalogDatabaseEntry& database : catalog_tree) {
        for (TableDescriptor& table : database.tables) {
            const auto entry = descriptors.find(table.table_id);
            if (entry != descriptors.end()) table = entry->second;
        }
    }
    reason = "verified";
    return true;
}

}  // namespace zediz::internal
