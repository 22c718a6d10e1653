// Loading the published catalog back as the catalog tree.
//
//  1. No open connection: log, return nothing.
//  2. Load the direct snapshot proof (present only with a verified source ABI) and the
//     fragment generation; a failure only means that proof is absent.
//  3. Read the databases; 4. per database its class rows joined with their namespaces;
//  5./6. drop system relations (oid below 16384), name the rest with their table id;
//  7. apply the one relation identity row when it is direct or fragment proven;
//  8. byte order from the proof that holds; 9. the columns in attnum order;
// 10. completeness; 11. the availability row; 12. keep a table with columns or complete.
// A failed statement on cat_database, cat_class or cat_attribute discards everything.
#include "catalog/catalog_tree.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>

#include "catalog/table_id.h"
#include "foundation/current_logger.h"
#include "manifest/catalog_snapshot_proof.h"
#include "manifest/fragment_catalog_generation.h"
#include "pgformat/type_label.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// PostgreSQL gives oids from 16384 upward to objects created after initdb. load_tables uses this
// as its lower bound, so 16383 is skipped and 16384 is kept.
constexpr std::uint32_t kFirstUserOid = 16384;
// The largest 32-bit oid, 2^32 - 1. Columns are checked against it before they are cast to uint32,
// so the casts lose nothing.
constexpr std::int64_t kMaxOid = 4294967295LL;

// load_databases reads these columns by position, so the select list and its indexes must change
// together. The ORDER BY is also the order of the returned tree.
constexpr const char* kDatabaseSql =
    "SELECT oid,datname,name_known,name_source,encoding,encoding_proven FROM cat_database "
    "ORDER BY name_known DESC,datname,oid";
// The LEFT JOIN keeps a class row whose namespace row is absent. Its nspname is then NULL, which
// load_tables takes as an unproven schema instead of losing the table.
constexpr const char* kClassSql =
    "SELECT c.oid,c.relnamespace,c.relname,c.relfilenode,n.nspname,n.proof_verified,"
    "c.relnatts,c.descriptor_verified,c.descriptor_complete,c.descriptor_degradation_reason "
    "FROM cat_class c LEFT JOIN cat_namespace n ON n.db_oid=c.db_oid AND n.oid=c.relnamespace "
    "WHERE c.db_oid=? ORDER BY n.nspname,c.relname,c.oid";
// Two rows for one (database, oid) are an ambiguity that apply_identity rejects; the higher
// target_lsn does not win.
constexpr const char* kIdentitySql =
    "SELECT relnamespace,reltablespace,effective_tablespace_oid,reltoastrelid,source_identity,"
    "source_generation,materialization_generation,target_lsn,proof_verified,proof_kind FROM "
    "cat_relation_internal WHERE database_oid=? AND oid=? AND relkind IN ('r','p') ORDER BY "
    "target_lsn DESC";
// Dropped columns are selected too, because they still occupy an attnum. columns_complete depends
// on both that and the ascending order.
constexpr const char* kColumnSql =
    "SELECT attname,atttypid,attnum,attstattarget,attlen,atttypmod,attndims,attcollation,"
    "attalign,attstorage,attcompression,attidentity,attgenerated,attbyval,attnotnull,"
    "atthasmissing,attisdropped,attmissingval_hex,missing_value_proven,metadata_verified FROM "
    "cat_attribute WHERE db_oid=? AND attrelid=? AND attnum>0 ORDER BY attnum";
constexpr const char* kAvailabilitySql =
    "SELECT state,reason,proof_kind,visibility_kind,expected_pages,bound_pages FROM "
    "table_recovery_availability WHERE db_oid=? AND rel_oid=?";

// snapshot may be used only while direct is set, and generation only while fragment is set; a
// failed load leaves the flag false.
struct Proofs {
    bool direct = false;
    CatalogSnapshotProof snapshot;
    bool fragment = false;
    FragmentCatalogGeneration generation;
};

void log_failure(std::string_view what) {
    log_error(current_logger(), std::string("catalog tree: ") + std::string(what));
}

std::int64_t column_int64(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

// Stricter than a truth test: NULL, 2 or the text '1' all give false, so a proof flag holds only
// when the integer 1 is stored.
bool column_is_one(sqlite3_stmt* s, int column) {
    return sqlite3_column_type(s, column) == SQLITE_INTEGER && column_int64(s, column) == 1;
}

// An integer column whose value lies in [low, high]; a NULL, text or out-of-range value is
// absent, so an edited task.db can never turn one oid into another by truncation.
std::optional<std::int64_t> column_in_range(sqlite3_stmt* s, int column, std::int64_t low,
                                            std::int64_t high) {
    // The type is tested first because sqlite3_column_int64 would turn NULL into 0 and text into a
    // number, and both could then pass the range test.
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER) return std::nullopt;
    const std::int64_t v = column_int64(s, column);
    // With the oid range, 4294967297 is refused here; cast to uint32 it would have become oid 1.
    if (v < low || v > high) return std::nullopt;
    return v;
}

// Absent, malformed and stored zero all come out as 0, the invalid oid, so callers need only one
// test for "no oid".
std::uint32_t oid_or_zero(sqlite3_stmt* s, int column) {
    return static_cast<std::uint32_t>(column_in_range(s, column, 0, kMaxOid).value_or(0));
}

// An int32 column; `ok` is cleared when the stored value is not an int32.
std::int32_t int32_or(sqlite3_stmt* s, int column, std::int32_t fallback, bool& ok) {
    const auto v = column_in_range(s, column, INT32_MIN, INT32_MAX);
    // ok is only ever cleared here, so one flag can collect the result of a run of calls. A stored
    // 3000000000 yields the fallback and leaves ok false for the rest of the row.
    if (!v) {
        ok = false;
        return fallback;
    }
    return static_cast<std::int32_t>(*v);
}

// The identity, column and availability statements all take the database oid first and the
// relation oid second. The oids widen to int64, so values above 2^31 stay positive.
bool bind_oids(sqlite3_stmt* s, std::uint32_t database_oid, std::uint32_t rel_oid) {
    return sqlite3_bind_int64(s, 1, database_oid) == SQLITE_OK &&
           sqlite3_bind_int64(s, 2, rel_oid) == SQLITE_OK;
}

Proofs load_proofs(const WorkStore& store) {
    Proofs proofs;
    std::string error;
    // A snapshot that loads but whose source ABI is not verified counts as no direct proof. The
    // two proofs are loaded independently, so either, both or neither may hold.
    proofs.direct = store.load_catalog_snapshot_proof(proofs.snapshot, &error) &&
                    proofs.snapshot.source_abi_verified;
    proofs.fragment = store.load_fragment_catalog_generation(proofs.generation, &error);
    return proofs;
}

bool load_databases(sqlite3* db, std::vector<CatalogDatabaseEntry>& entries) {
    StatementGuard statement;
    if (!statement.prepare(db, kDatabaseSql)) return false;
    sqlite3_stmt* s = statement.get();
    int rc;
    // rc keeps the last step result after the loop. Only SQLITE_DONE means that the rows ran out;
    // an error halfway makes the function return false, and the caller drops the partial list.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto oid = column_in_range(s, 0, 0, kMaxOid);
        if (!oid) continue;  // not a database oid: no entry can stand for it
        CatalogDatabaseEntry entry;
        entry.oid = static_cast<std::uint32_t>(*oid);
        entry.datname = read_column_text(s, 1);
        entry.name_known = column_int64(s, 2) != 0;
        entry.name_source =
            sqlite3_column_type(s, 3) == SQLITE_NULL ? "unknown" : read_column_text(s, 3);
        bool ok = true;
        // An encoding that is no int32 becomes -1, and the cleared ok keeps it unproven even when
        // encoding_proven is stored as 1.
        entry.encoding = int32_or(s, 4, -1, ok);
        entry.encoding_proven = ok && column_is_one(s, 5);
        entry.display_name =
            entry.name_known ? entry.datname : "Database " + std::to_string(entry.oid);
        // A name can be marked known and still be empty. Such a database with oid 20000 is shown
        // as "Database 20000", like one with an unknown name.
        if (entry.display_name.empty())
            entry.display_name = "Database " + std::to_string(entry.oid);
        entries.push_back(std::move(entry));
    }
    return rc == SQLITE_DONE;
}

// Step 7: the one identity row of the relation, applied only when it is proven.
void apply_identity(sqlite3* db, const Proofs& proofs, TableDescriptor& t) {
    // Every check comes before the first write to t, so a missing, ambiguous or unproven row
    // leaves the descriptor exactly as load_tables built it. Failure is not reported, since the
    // table can still be listed without an identity.
    StatementGuard statement;
    if (!statement.prepare(db, kIdentitySql)) return;
    sqlite3_stmt* s = statement.get();
    if (!bind_oids(s, t.database_oid, t.rel_oid) || sqlite3_step(s) != SQLITE_ROW) return;
    const auto relnamespace = column_in_range(s, 0, 0, kMaxOid);
    const auto reltablespace = column_in_range(s, 1, 0, kMaxOid);
    // The lower bound is 1 here but 0 for reltablespace: PostgreSQL uses 0 there for the
    // database's default tablespace, while an effective tablespace of 0 names no place and rejects
    // the row.
    const auto effective = column_in_range(s, 2, 1, kMaxOid);
    const auto reltoastrelid = column_in_range(s, 3, 0, kMaxOid);
    const std::string source_identity = read_column_text(s, 4);
    const std::string source_generation = read_column_text(s, 5);
    const std::string materialization = read_column_text(s, 6);
    const auto target_lsn = column_in_range(s, 7, 0, INT64_MAX);
    const bool proof_verified = column_is_one(s, 8);
    // Tested separately rather than as !proof_verified, because a NULL, text or 2 is neither
    // verified nor an explicit zero and must not pass as a fragment row.
    const bool proof_verified_zero =
        sqlite3_column_type(s, 8) == SQLITE_INTEGER && column_int64(s, 8) == 0;
    const std::string proof_kind =
        sqlite3_column_type(s, 9) == SQLITE_NULL ? "unverified" : read_column_text(s, 9);
    // The columns above had to be copied out first, as this step moves the statement off the row.
    // An error here also rejects the row.
    if (sqlite3_step(s) != SQLITE_DONE) return;  // more than one identity row
    if (!relnamespace || !reltablespace || !effective || !reltoastrelid || !target_lsn) return;
    const bool direct = proof_verified && proof_kind == "direct_file";
    // A fragment row must carry an explicit zero flag and LSN 0 and belong to the loaded
    // generation: both its source and materialization generation must equal that one generation
    // string.
    const bool fragment = proof_verified_zero && proof_kind == "verified_fragment" &&
                          proofs.fragment && *target_lsn == 0 &&
                          source_identity == proofs.generation.source_identity &&
                          source_generation == proofs.generation.generation &&
                          materialization == proofs.generation.generation;
    if (!direct && !fragment) return;
    // The direct road compares nothing with the snapshot at this point, so blank provenance has to
    // be refused explicitly.
    if (source_identity.empty() || source_generation.empty() || materialization.empty()) return;

    const std::uint32_t row_namespace = static_cast<std::uint32_t>(*relnamespace);
    if (row_namespace != t.namespace_oid) t.schema_metadata_proven = false;
    t.reltablespace = static_cast<std::uint32_t>(*reltablespace);
    t.effective_tablespace_oid = static_cast<std::uint32_t>(*effective);
    t.reltoastrelid = static_cast<std::uint32_t>(*reltoastrelid);
    t.source_identity = source_identity;
    t.source_generation = source_generation;
    t.materialization_generation = materialization;
    t.target_lsn = *target_lsn;
    // Exactly one of the two proof flags is set from here on; apply_byte_order chooses its branch
    // by them.
    t.direct_proof = direct;
    t.fragment_proof = !direct;
    // These two values are provisional: apply_availability replaces them when the table has an
    // availability row.
    t.proof_kind = direct ? "verified_direct" : "verified_fragment";
    t.visibility_kind = direct ? "clean_mvcc" : "fragment_hint";
    if (!direct) {
        // The fragment vouches for the schema name only if no direct proof exists, the name is not
        // empty and both catalog rows give the same namespace. schema_metadata_proven stays false
        // even then.
        if (!t.schema_metadata_proven && !t.schema_name.empty() && t.namespace_oid != 0 &&
            t.namespace_oid == row_namespace) {
            t.schema_proof_kind = "verified_fragment";
        }
        t.relation_mapping_source = "verified_fragment";
        t.sql_identity_source = "fragment_catalog_hint";
    }
}

void apply_byte_order(const Proofs& proofs, TableDescriptor& t) {
    // Needs the flags and provenance set by apply_identity, so it must run after it. A directly
    // proven table from another source or generation than the snapshot gets no byte order here.
    if (proofs.direct && t.direct_proof && t.source_identity == proofs.snapshot.source_identity &&
        t.source_generation == proofs.snapshot.generation) {
        t.byte_order = proofs.snapshot.source_byte_order;
        t.byte_order_proven = true;
    } else if (t.fragment_proof) {
        // Little-endian is a working assumption for fragments, so it is marked as not proven.
        t.byte_order = "little";
        t.byte_order_proven = false;
    }
}

// Step 9; false when the statement fails.
bool load_columns(sqlite3* db, TableDescriptor& t) {
    StatementGuard statement;
    if (!statement.prepare(db, kColumnSql)) return false;
    sqlite3_stmt* s = statement.get();
    if (!bind_oids(s, t.database_oid, t.rel_oid)) return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // ok starts afresh for each row: a bad value leaves that one column unverified, but the
        // column is still listed with its fallbacks.
        bool ok = true;
        ColumnDescriptor c;
        c.name = read_column_text(s, 0);
        const auto type_oid = column_in_range(s, 1, 0, kMaxOid);
        ok = ok && type_oid.has_value();
        c.type_oid = static_cast<std::uint32_t>(type_oid.value_or(0));
        const auto attnum = column_in_range(s, 2, 1, INT32_MAX);
        // The SQL filter alone is not enough, since SQLite sorts text above numbers and attnum may
        // exceed int32. Skipping a needed position leaves a gap that columns_complete detects.
        if (!attnum) continue;  // no column position this row could stand at
        c.attnum = static_cast<std::int32_t>(*attnum);
        c.attstattarget = int32_or(s, 3, -1, ok);
        c.attlen = int32_or(s, 4, 0, ok);
        c.atttypmod = int32_or(s, 5, -1, ok);
        c.attndims = int32_or(s, 6, 0, ok);
        const auto collation = column_in_range(s, 7, 0, kMaxOid);
        ok = ok && collation.has_value();
        c.attcollation = static_cast<std::uint32_t>(collation.value_or(0));
        c.attalign = read_column_char(s, 8);
        c.attstorage = read_column_char(s, 9);
        c.attcompression = read_column_char(s, 10);
        c.attidentity = read_column_char(s, 11);
        c.attgenerated = read_column_char(s, 12);
        c.attbyval = column_is_one(s, 13);
        c.attnotnull = column_is_one(s, 14);
        c.atthasmissing = column_is_one(s, 15);
        c.attisdropped = column_is_one(s, 16);
        c.attmissingval_hex = read_column_text(s, 17);
        c.missing_value_proven = column_is_one(s, 18);
        // A value the store cannot hold for this column leaves it unverified.
        c.metadata_verified = ok && column_is_one(s, 19);
        // Dropping a column in PostgreSQL clears its atttypid, so there is no type left to look up
        // and a fixed label is used.
        c.type = c.attisdropped ? "dropped" : type_label_for_oid(c.type_oid, c.attlen, c.atttypmod);
        t.columns.push_back(std::move(c));
    }
    return rc == SQLITE_DONE;
}

bool columns_complete(const TableDescriptor& t, bool class_complete) {
    // The negative test must precede the cast below: load_tables stores -1 for an unreadable
    // relnatts, which as size_t would be a huge count.
    if (!t.descriptor_verified || !class_complete || t.expected_natts < 0) return false;
    if (t.columns.size() != static_cast<std::size_t>(t.expected_natts)) return false;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        // The count alone cannot show a gap. With expected_natts 3 and attnums 1, 2, 4 the size
        // matches, but index 2 wants 3 and finds 4, so the table is incomplete.
        if (t.columns[i].attnum != static_cast<std::int32_t>(i + 1)) return false;
        if (!t.columns[i].metadata_verified) return false;
    }
    // A verified table with expected_natts 0 and no columns also arrives here and counts as
    // complete, as PostgreSQL allows tables without columns.
    return true;
}

void apply_availability(sqlite3* db, TableDescriptor& t) {
    StatementGuard statement;
    // A failed statement or a missing row is no error here; the descriptor keeps the values it
    // has.
    if (!statement.prepare(db, kAvailabilitySql)) return;
    sqlite3_stmt* s = statement.get();
    if (!bind_oids(s, t.database_oid, t.rel_oid) || sqlite3_step(s) != SQLITE_ROW) return;
    t.recovery_state = read_column_text(s, 0);
    t.recovery_reason = read_column_text(s, 1);
    // Overwrites what apply_identity set, so this function has to run after it. A NULL column
    // reads as empty text and replaces the earlier value as well.
    t.proof_kind = read_column_text(s, 2);
    t.visibility_kind = read_column_text(s, 3);
    t.expected_pages = column_int64(s, 4);
    t.bound_pages = column_int64(s, 5);
}

// Steps 4 to 12 for one database; false when a statement on cat_class or cat_attribute fails.
bool load_tables(sqlite3* db, const Proofs& proofs, CatalogDatabaseEntry& entry) {
    // This statement stays open on its current row while the helpers below run their own
    // statements on the same connection, once per table.
    StatementGuard statement;
    if (!statement.prepare(db, kClassSql)) return false;
    sqlite3_stmt* s = statement.get();
    if (sqlite3_bind_int64(s, 1, entry.oid) != SQLITE_OK) return false;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto rel_oid = column_in_range(s, 0, kFirstUserOid, kMaxOid);
        if (!rel_oid) continue;  // the system's own relations (and no oid at all) stay out
        TableDescriptor t;
        t.database_oid = entry.oid;
        t.encoding = entry.encoding;
        t.encoding_proven = entry.encoding_proven;
        t.rel_oid = static_cast<std::uint32_t>(*rel_oid);
        t.namespace_oid = oid_or_zero(s, 1);
        t.relation_name = read_column_text(s, 2);
        t.relfilenode = oid_or_zero(s, 3);
        const bool namespace_joined = sqlite3_column_type(s, 4) != SQLITE_NULL;
        t.schema_name = read_column_text(s, 4);
        bool natts_ok = true;
        t.expected_natts = int32_or(s, 6, -1, natts_ok);
        t.descriptor_verified = column_is_one(s, 7);
        const bool class_complete = column_is_one(s, 8);
        t.descriptor_degradation_reason = read_column_text(s, 9);
        // All three conditions are needed: a real namespace oid, a joined namespace row with a
        // name, and that row's own proof flag. apply_identity may still withdraw the result.
        t.schema_metadata_proven = t.namespace_oid != 0 && namespace_joined && column_is_one(s, 5);
        t.schema_proof_kind = t.schema_metadata_proven ? "verified_direct" : "unproven";
        t.table_id = format_table_id(t.database_oid, t.rel_oid);
        t.has_catalog_schema = true;
        // The order from here is fixed: identity sets the flags that byte order reads, the columns
        // must be loaded before completeness is judged, and availability overwrites the identity's
        // provisional labels.
        apply_identity(db, proofs, t);
        apply_byte_order(proofs, t);
        // One failed column read abandons the whole tree, not just this table, so callers do not
        // get a partial catalog.
        if (!load_columns(db, t)) return false;
        t.descriptor_complete = columns_complete(t, class_complete);
        apply_availability(db, t);
        // The second condition keeps a proven table with no columns. A table whose columns are
        // merely missing has an empty list and is not complete, so it is left out.
        if (!t.columns.empty() || t.descriptor_complete) entry.tables.push_back(std::move(t));
    }
    return rc == SQLITE_DONE;
}

bool contains(std::string_view name, std::string_view part) {
    return name.find(part) != std::string_view::npos;
}

}  // namespace

// NULL and empty text both return an empty string; a caller that must tell them apart checks the
// column type itself. The length comes from the byte count, so embedded zero bytes survive.
std::string read_column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Anything but exactly one byte gives '\0': NULL, empty text, "ab" or a multi-byte UTF-8
// character.
char read_column_char(sqlite3_stmt* statement, int column) {
    const std::string text = read_column_text(statement, column);
    return text.size() == 1 ? text[0] : '\0';
}

// An empty result can mean a failure or a catalog without databases; only the log tells them
// apart. The proofs are loaded once and shared by all databases.
std::vector<CatalogDatabaseEntry> load_catalog_tree(WorkStore& store) {
    sqlite3* db = store.connection();
    if (db == nullptr) {
        log_failure("the work store is not open");
        return {};
    }
    const Proofs proofs = load_proofs(store);
    std::vector<CatalogDatabaseEntry> entries;
    if (!load_databases(db, entries)) {
        log_failure("reading cat_database failed");
        return {};
    }
    for (CatalogDatabaseEntry& entry : entries) {
        if (!load_tables(db, proofs, entry)) {
            log_failure("reading the tables of database " + std::to_string(entry.oid) + " failed");
            return {};
        }
    }
    return entries;
}

// Works on copies and leaves the input unchanged. The entry's fields are copied one by one, so a
// field added to CatalogDatabaseEntry must be added here too or it is lost for display.
std::vector<CatalogDatabaseEntry> filter_catalog_tree_for_display(
    const std::vector<CatalogDatabaseEntry>& entries) {
    std::vector<CatalogDatabaseEntry> out;
    for (const CatalogDatabaseEntry& entry : entries) {
        CatalogDatabaseEntry copy;
        copy.datname = entry.datname;
        copy.display_name = entry.display_name;
        copy.oid = entry.oid;
        copy.name_known = entry.name_known;
        copy.name_source = entry.name_source;
        copy.encoding = entry.encoding;
        copy.encoding_proven = entry.encoding_proven;
        for (const TableDescriptor& table : entry.tables) {
            if (!table.descriptor_complete && table.columns.empty()) continue;
            copy.tables.push_back(table);
        }
        // A database left without tables is not shown at all.
        if (!copy.tables.empty()) out.push_back(std::move(copy));
    }
    // Replaces the known-names-first order of the load. Names compare bytewise, so "Sales" comes
    // before "archive", and equal names are ordered by oid.
    std::stable_sort(out.begin(), out.end(),
                     [](const CatalogDatabaseEntry& a, const CatalogDatabaseEntry& b) {
                         if (a.display_name != b.display_name)
                             return a.display_name < b.display_name;
                         return a.oid < b.oid;
                     });
    return out;
}

// A guess from the name alone, without any catalog lookup, so user tables can match as well. An
// empty name counts as a system name.
bool looks_like_system_table_name(std::string_view name) {
    if (name.empty() || name.front() == '_') return true;
    // substr shortens its result at the end of the name, so a name such as "pg" is compared
    // without reading past it and does not match.
    if (name.substr(0, 3) == "pg_" || name.substr(0, 4) == "sql_" || name.substr(0, 4) == "idx_") {
        return true;
    }
    bool upper = false, lower = false;
    for (char c : name) {
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
    }
    // Digits, underscores and non-ASCII bytes count as neither case, so "T_1" matches. "AB" does
    // not, because names of one or two characters are exempt.
    if (upper && !lower && name.size() > 2) return true;
    // The parts match anywhere, not only at the end: "user_keys" matches through "_key", while
    // "monkey" does not because the underscore is missing.
    for (std::string_view part : {"_pkey", "_key", "_seq", "_fkey", "_idx", "_toast", "_check"}) {
        if (contains(name, part)) return true;
    }
    return false;
}

}  // namespace zediz::internal
