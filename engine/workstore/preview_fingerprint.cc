// Canonical fields and the source fingerprint of the sealed preview cache.

#include "workstore/preview_fingerprint.h"

#include <cstdio>
#include <cstring>

#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Each exactly as the cache records it: a changed text is a changed fingerprint.
constexpr const char* kSourceQueries[] = {
    "SELECT * FROM relation_manifest_generation WHERE active=1 ORDER BY source_identity,generation",
    "SELECT m.* FROM relation_file_manifest m JOIN relation_manifest_generation g ON "
    "g.source_identity=m.source_identity AND g.generation=m.source_generation WHERE g.active=1 "
    "AND g.state='complete' ORDER BY m.id",
    "SELECT a.* FROM direct_auxiliary_manifest a JOIN relation_manifest_generation g ON "
    "g.source_identity=a.source_identity AND g.generation=a.source_generation WHERE g.active=1 "
    "AND g.state='complete' ORDER BY a.id",
    "SELECT p.* FROM direct_catalog_snapshot_proof p JOIN relation_manifest_generation g ON "
    "g.source_identity=p.source_identity AND g.generation=p.source_generation WHERE g.active=1 "
    "AND g.state='complete' ORDER BY p.source_identity,p.source_generation",
    "SELECT d.* FROM direct_catalog_snapshot_directory d JOIN relation_manifest_generation g ON "
    "g.source_identity=d.source_identity AND g.generation=d.source_generation WHERE g.active=1 "
    "AND g.state='complete' ORDER BY d.source_identity,d.source_generation,d.relative_path",
    "SELECT r.* FROM direct_relmap_file r JOIN relation_manifest_generation g ON "
    "g.source_identity=r.source_identity AND g.generation=r.source_generation WHERE g.active=1 "
    "AND g.state='complete' ORDER BY "
    "r.source_identity,r.source_generation,r.tablespace_oid,r.database_oid",
    "SELECT * FROM cat_filenode_page ORDER BY id",
    "SELECT * FROM table_recovery_availability ORDER BY db_oid,rel_oid",
    "SELECT * FROM cat_relation_internal ORDER BY "
    "source_identity,source_generation,materialization_generation,target_lsn,database_oid,oid",
    "SELECT * FROM scan_s2b_v2_generation WHERE active=1 ORDER BY scan_generation",
    "SELECT p.* FROM scan_s2b_v2_pack p JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=p.scan_generation WHERE g.active=1 ORDER BY p.id",
    "SELECT c.* FROM scan_s2b_v2_page_content c JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=c.scan_generation WHERE g.active=1 ORDER BY c.id",
    "SELECT s.* FROM scan_s2b_v2_page_source s JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=s.scan_generation WHERE g.active=1 ORDER BY s.id",
    "SELECT a.* FROM scan_s2b_v2_page_assignment a JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=a.scan_generation WHERE g.active=1 ORDER BY a.id",
    "SELECT r.* FROM scan_s2b_v2_assignment_ref r JOIN scan_s2b_v2_page_assignment a ON "
    "a.id=r.assignment_id JOIN scan_s2b_v2_generation g ON g.scan_generation=a.scan_generation "
    "WHERE g.active=1 ORDER BY r.assignment_id,r.block_ref_id",
    "SELECT r.* FROM scan_s2b_v2_relation_set r JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=r.scan_generation WHERE g.active=1 ORDER BY r.id",
    "SELECT m.* FROM scan_s2b_v2_missing_range m JOIN scan_s2b_v2_relation_set r ON "
    "r.id=m.relation_set_id JOIN scan_s2b_v2_generation g ON g.scan_generation=r.scan_generation "
    "WHERE g.active=1 ORDER BY m.id",
    "SELECT v.* FROM scan_s2b_v2_block_variant v JOIN scan_s2b_v2_relation_set r ON "
    "r.id=v.relation_set_id JOIN scan_s2b_v2_generation g ON g.scan_generation=r.scan_generation "
    "WHERE g.active=1 ORDER BY v.id",
    "SELECT a.* FROM scan_s2b_v2_variant_assignment a JOIN scan_s2b_v2_block_variant v ON "
    "v.id=a.variant_id JOIN scan_s2b_v2_relation_set r ON r.id=v.relation_set_id JOIN "
    "scan_s2b_v2_generation g ON g.scan_generation=r.scan_generation WHERE g.active=1 ORDER BY "
    "a.variant_id,a.assignment_id",
    "SELECT b.* FROM scan_s2b_v2_branch b JOIN scan_s2b_v2_relation_set r ON "
    "r.id=b.relation_set_id JOIN scan_s2b_v2_generation g ON g.scan_generation=r.scan_generation "
    "WHERE g.active=1 ORDER BY b.id",
    "SELECT p.* FROM scan_s2b_v2_branch_page p JOIN scan_s2b_v2_branch b ON b.id=p.branch_id "
    "JOIN scan_s2b_v2_relation_set r ON r.id=b.relation_set_id JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=r.scan_generation WHERE g.active=1 ORDER BY p.branch_id,p.absolute_block",
    "SELECT o.* FROM scan_s2b_v2_observation o JOIN scan_s2b_v2_generation g ON "
    "g.scan_generation=o.scan_generation WHERE g.active=1 ORDER BY o.id",
};

}  // namespace

void append_canonical_field(std::string& text, std::string_view value) {
    text += std::to_string(value.size());
    text += ':';
    text.append(value);
    text += ';';
}

void append_canonical_field(Sha256& digest, std::string_view value) {
    char length[24];
    const int n = std::snprintf(length, sizeof length, "%zu:", value.size());
    digest.update(length, static_cast<std::size_t>(n));
    // An empty view may carry no pointer at all; nothing is added for it.
    if (!value.empty()) digest.update(value.data(), value.size());
    digest.update(";", 1);
}

std::string sqlite_column_string(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return {};
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

bool append_query_rows_fingerprint(sqlite3* db, const char* sql, Sha256& digest) {
    StatementGuard statement;
    if (!statement.prepare(db, sql)) return false;
    append_canonical_field(digest, sql);
    sqlite3_stmt* const s = statement.get();
    const int columns = sqlite3_column_count(s);
    const std::string column_count = std::to_string(columns);
    char number[32];
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        append_canonical_field(digest, column_count);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(s, c)) {
                case SQLITE_INTEGER: {
                    append_canonical_field(digest, "1");
                    const int n = std::snprintf(number, sizeof number, "%lld",
                                                static_cast<long long>(sqlite3_column_int64(s, c)));
                    append_canonical_field(digest,
                                           std::string_view(number, static_cast<std::size_t>(n)));
                    break;
                }
                case SQLITE_FLOAT: {
                    append_canonical_field(digest, "2");
                    const double value = sqlite3_column_double(s, c);
                    std::uint64_t bits = 0;
                    std::memcpy(&bits, &value, sizeof bits);
                    const int n = std::snprintf(number, sizeof number, "%llu",
                                                static_cast<unsigned long long>(bits));
                    append_canonical_field(digest,
                                           std::string_view(number, static_cast<std::size_t>(n)));
                    break;
                }
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    append_canonical_field(digest,
                                           sqlite3_column_type(s, c) == SQLITE_TEXT ? "3" : "4");
                    const void* bytes = sqlite3_column_blob(s, c);
                    const int size = sqlite3_column_bytes(s, c);
                    append_canonical_field(digest,
                                           bytes == nullptr || size <= 0
                                               ? std::string_view()
                                               : std::string_view(static_cast<const char*>(bytes),
                                                                  static_cast<std::size_t>(size)));
                    break;
                }
                default:
                    append_canonical_field(digest, "5");
                    break;
            }
        }
    }
}

const char* const* preview_source_fingerprint_queries(std::size_t& count) {
    count = sizeof kSourceQueries / sizeof kSourceQueries[0];
    return kSourceQueries;
}

bool WorkStore::compute_preview_source_fingerprint(std::string& fingerprint) const {
    fingerprint.clear();
    if (db == nullptr) return false;
    Sha256 digest;
    append_canonical_field(digest, kPreviewSourceFingerprintVersion);
    for (const char* sql : kSourceQueries) {
        if (!append_query_rows_fingerprint(db, sql, digest)) return false;
    }
    fingerprint = digest.finish_hex();
    return true;
}

}  // namespace zediz::internal
