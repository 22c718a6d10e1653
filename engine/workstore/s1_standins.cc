// Weak stand-in for the task-identity store's version check, until that store is on the main
// line: the work store's own definition replaces it at link time.
#include "workstore/s1_sql.h"
#include "workstore/work_store.h"

namespace zediz::internal {

__attribute__((weak)) bool WorkStore::check_scan_generation_version(const std::string& scan_generation,
                                                                    std::string& task_identity_fingerprint,
                                                                    std::string* error) const {
    task_identity_fingerprint.clear();
    ScanStatement query(db,
                        "SELECT v.pg_major,v.task_identity_fingerprint,i.pg_major_version,i.locked,"
                        "i.identity_fingerprint FROM scan_generation_version v JOIN task_pg_identity i ON "
                        "i.singleton=1 WHERE v.scan_generation=?");
    if (!query.ok() || !query.text(1, scan_generation)) {
        return set_scan_error(error, "scan_generation_version_query_failed");
    }
    if (query.step() != SQLITE_ROW) return set_scan_error(error, "scan_generation_version_missing");
    const std::string version = query.column_string(1);
    if (query.column_int(0) != 16 || query.column_int(2) != 16 || query.column_int(3) != 1 || version.size() != 64 ||
        version != query.column_string(4)) {
        return set_scan_error(error, "task_version_mismatch");
    }
    task_identity_fingerprint = version;
    return true;
}

}  // namespace zediz::internal
