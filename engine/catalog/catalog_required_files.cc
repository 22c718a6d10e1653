// The required auxiliary files of a direct catalog rebuild.
//
// 1. The set: the global control file and relation map, each database's PG_VERSION and
//    relation map.
// 2. The active proof scope must be exactly one row; "cluster_complete" adds the data
//    directory's PG_VERSION.
// 3. Per path in byte-wise order: lease, read whole, then check by kind (PG_VERSION bytes,
//    relation map against the active generation's record, pg_control size).

#include "catalog/catalog_required_files.h"

#include <sqlite3.h>

#include <cstring>
#include <string_view>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_source_proof.h"
#include "manifest/verified_file.h"
#include "pgformat/data_directory_layout.h"
#include "pgformat/relmap.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// No legitimate required file is larger than pg_control; a larger copy is refused by its
// kind's check on its size alone, without reading it into memory.
constexpr std::int64_t kLargestRequiredFile = 8192;
// A PostgreSQL 16 relation map holds a 4-byte magic number, a 4-byte count and 64 entries of 8
// bytes, so its CRC starts at 4 + 4 + 512 = 520.
constexpr std::uint32_t kRelmapCrcOffset = 520;

// The length test must come first: for a shorter text the unsigned subtraction would wrap around.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The active proof scope; false with the refusal reported.
bool read_active_proof_scope(WorkStore& store, std::string& scope, Logger* logger) {
    StatementGuard s;
    if (!s.prepare(store.connection(),
                   "SELECT proof_scope FROM relation_manifest_generation WHERE active=1 AND "
                   "state='complete' AND proof_scope IN ('cluster_complete','cluster_extract')")) {
        report_catalog_build_blocked(
            logger, std::string("active proof_scope query prepare failed sqlite=") +
                        sqlite3_errmsg(store.connection()));
        return false;
    }
    const int first = sqlite3_step(s.get());
    // Any result but a row is folded into SQLITE_DONE, so an error and an empty result both read
    // first_rc=101. The second code is kept as it is: two active rows give 100 and 100.
    const int first_rc = first == SQLITE_ROW ? SQLITE_ROW : SQLITE_DONE;
    int second_rc = SQLITE_DONE;
    if (first == SQLITE_ROW) {
        // The text must be copied before the second step, which invalidates the current row's
        // column values.
        scope = column_text(s.get(), 0);
        second_rc = sqlite3_step(s.get());
    }
    if (first != SQLITE_ROW || second_rc != SQLITE_DONE) {
        report_catalog_build_blocked(
            logger, "active proof_scope row count is not exactly one first_rc=" +
                        std::to_string(first_rc) + " second_rc=" + std::to_string(second_rc));
        return false;
    }
    return true;
}

bool check_one_file(WorkStore& store, const std::string& path, RequiredFileLeases& leases,
                    Logger* logger) {
    std::string error;
    std::shared_ptr<VerifiedFile> lease = store.open_auxiliary_file_lease(path, &error, {}, {});
    if (!lease) {
        report_catalog_build_blocked(
            logger, "required auxiliary lease failed path=" + path + " error=" + error);
        return false;
    }
    // Stored before the content checks, so the lease of a refused file also stays with the caller.
    leases.push_back(lease);
    const std::int64_t size = lease->size();
    std::vector<std::uint8_t> bytes;
    // An empty or oversized file leaves `bytes` empty, so the checks below must test the size
    // before they touch the content.
    if (size <= kLargestRequiredFile && size > 0 &&
        !lease->read_at(0, static_cast<std::int32_t>(size), bytes, &error)) {
        report_catalog_build_blocked(
            logger, "required auxiliary read failed path=" + path + " error=" + error);
        return false;
    }
    const std::string count = std::to_string(size);
    // The suffix matches both the data directory's own PG_VERSION and one below base/<oid>/.
    if (path.size() >= 10 && ends_with(path, "PG_VERSION")) {
        // The size test guards the comparison, which reads exactly three bytes. A file without the
        // newline has size 2 and is refused.
        if (size != 3 || std::memcmp(bytes.data(), "16\n", 3) != 0) {
            report_catalog_build_blocked(
                logger, "required PG_VERSION bytes differ path=" + path + " size=" + count);
            return false;
        }
        return true;
    }
    if (path.size() >= 15 && ends_with(path, "pg_filenode.map")) {
        std::vector<RelmapEntry> entries;
        std::uint32_t tablespace_oid = 0;
        std::uint32_t database_oid = 0;
        if (size > kLargestRequiredFile || !parse_pg16_relmap(bytes, entries) ||
            !relmap_scope_from_path(path, tablespace_oid, database_oid)) {
            report_catalog_build_blocked(
                logger, "required relmap parse or scope failed path=" + path + " size=" + count);
            return false;
        }
        std::uint32_t stored_crc = 0;
        // Builds the little-endian value from its highest byte down: bytes 78 56 34 12 at offsets
        // 520 to 523 give 0x12345678.
        for (int i = 3; i >= 0; --i) stored_crc = stored_crc << 8 | bytes[kRelmapCrcOffset + i];
        if (!store.check_relmap_against_manifest(tablespace_oid, database_oid, stored_crc,
                                                 entries)) {
            report_catalog_build_blocked(logger,
                                         "required relmap active proof mismatch path=" + path +
                                             " entries=" + std::to_string(entries.size()));
            return false;
        }
        return true;
    }
    // PG_VERSION files and relation maps have returned by now. A path of any other kind would pass
    // without a content check, so a new required file needs its own branch.
    if (path == "global/pg_control" && size != 8192) {
        report_catalog_build_blocked(logger, "required pg_control size mismatch size=" + count);
        return false;
    }
    return true;
}

}  // namespace

std::set<std::string> required_catalog_files(const std::vector<std::uint32_t>& database_oids) {
    // The set sorts by bytes, not by number, so base/10/ comes before base/5/, and a repeated oid
    // adds nothing.
    std::set<std::string> paths{"global/pg_control", "global/pg_filenode.map"};
    for (std::uint32_t oid : database_oids) {
        const std::string folder = "base/" + std::to_string(oid) + "/";
        paths.insert(folder + "PG_VERSION");
        paths.insert(folder + "pg_filenode.map");
    }
    return paths;
}

bool check_required_catalog_files(WorkStore& store, const CatalogSourceDecision& decision,
                                  RequiredFileLeases& leases, Logger* logger) {
    std::set<std::string> paths = required_catalog_files(decision.listing.database_oids);
    std::string scope;
    if (!read_active_proof_scope(store, scope, logger)) return false;
    // Upper case sorts before lower case, so this file is checked ahead of those in base/ and
    // global/.
    if (scope == "cluster_complete") paths.insert("PG_VERSION");
    for (const std::string& path : paths)
        if (!check_one_file(store, path, leases, logger)) return false;
    return true;
}

// The caller needs only to test the handle: the reason for an empty one is reported here.
CatalogVisibilitySnapshotHandle build_direct_catalog_snapshot(WorkStore& store, Logger* logger) {
    std::string reason;
    CatalogVisibilitySnapshotHandle snapshot = build_catalog_visibility_snapshot(store, &reason);
    if (!snapshot)
        report_catalog_load_error(logger, "catalog visibility snapshot blocked reason=" + reason);
    return snapshot;
}

}  // namespace zediz::internal
