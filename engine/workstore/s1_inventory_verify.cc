// Re-proof of a stage-1 generation before a later stage uses it:
//   1. the generation row is present, finished, and its active flag agrees with its state;
//   2. every sealed artifact's path has the exact four-part shape and an accepted name, and
//      no name repeats;
//   3. every artifact file resolves inside the task folder, is 8192 bytes and hashes to its
//      recorded digest;
//   4. the artifact folder holds nothing but those files (no extra file, folder or link);
//      a query or listing that stops with an error fails the re-proof, never shortens it;
//   5. the artifact, candidate and rescue-pool counts agree.
// A 'cancelled' or 'failed' generation is handed back as it is after step 1.

#include <filesystem>
#include <set>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/relative_paths.h"
#include "foundation/sha256.h"
#include "workstore/s1_scan_records.h"
#include "workstore/s1_sql.h"
#include "workstore/work_store.h"

namespace zediz::internal {

bool WorkStore::verify_s1_inventory(const std::string& generation, std::string& state, std::string& report_json,
                                    std::string* error) {
    state.clear();
    report_json.clear();
    if (db == nullptr || generation.empty()) return set_scan_error(error, "scan_inventory_db_unavailable");
    {
        ScanStatement query(db, "SELECT generation,state,report_json,active FROM scan_generation WHERE generation=?");
        if (!query.ok() || !query.text(1, generation)) {
            return set_scan_error(error, "scan_inventory_generation_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "scan_inventory_generation_missing");
        const std::string name = query.column_string(0);
        state = query.column_string(1);
        report_json = query.column_string(2);
        const int64_t active = query.column_int(3);
        if ((state == "complete" && active != 1) || (state != "complete" && active == 1)) {
            state.clear();
            report_json.clear();
            return set_scan_error(error, "scan_inventory_generation_state_invalid");
        }
        if (name.empty() || state.empty() || report_json.empty()) {
            state.clear();
            report_json.clear();
            return set_scan_error(error, "scan_inventory_generation_missing");
        }
    }
    if (state != "complete") return true;

    const std::filesystem::path root(task_folder());
    std::set<std::string> names;
    {
        ScanStatement query(db,
                            "SELECT a.relative_path,a.byte_size,a.sha256,s.ordinal,a.virtual_sector,"
                            "a.candidate_kind FROM scan_artifact a JOIN scan_source s ON s.id=a.source_id AND "
                            "s.generation=a.generation WHERE a.generation=? AND a.state='sealed' ORDER BY a.id");
        if (!query.ok() || !query.text(1, generation)) {
            return set_scan_error(error, "scan_inventory_artifact_query_failed");
        }
        std::vector<std::string> parts;
        int rc = SQLITE_ROW;
        while ((rc = query.step()) == SQLITE_ROW) {
            const std::string relative_path = query.column_string(0);
            const int64_t byte_size = query.column_int(1);
            const std::string sha256 = query.column_string(2);
            const int64_t ordinal = query.column_int(3);
            const int64_t sector = query.column_int(4);
            const std::string kind = query.column_string(5);
            if (!split_relative_path(relative_path, parts) || parts.size() != 4 || parts[0] != "scan_inventory" ||
                parts[1] != generation || parts[2] != "artifacts" || ordinal < 0 ||
                !s1_artifact_name_matches(generation, static_cast<uint64_t>(ordinal), sector, kind, parts[3])) {
                return set_scan_error(error, "scan_inventory_artifact_path_invalid");
            }
            if (!names.insert(parts[3]).second) return set_scan_error(error, "scan_inventory_artifact_path_invalid");
            std::filesystem::path resolved;
            if (!resolve_contained_path(root, parts, resolved, nullptr, false)) {
                return set_scan_error(error, "scan_inventory_artifact_containment_failed");
            }
            std::string digest;
            uint64_t hashed = 0;
            if (!sha256_of_path(resolved, digest, hashed) || hashed != 8192 || byte_size != 8192 ||
                digest != sha256) {
                return set_scan_error(error, "scan_inventory_artifact_hash_mismatch");
            }
        }
        // A query that stops with an error has not shown every artifact: nothing after it
        // may pass for a complete re-proof.
        if (rc != SQLITE_DONE) return set_scan_error(error, "scan_inventory_artifact_query_failed");
    }

    std::filesystem::path folder;
    if (!resolve_contained_path(root, {"scan_inventory", generation, "artifacts"}, folder, nullptr, false)) {
        return set_scan_error(error, "scan_inventory_artifact_directory_invalid");
    }
    std::error_code open_error;
    std::filesystem::directory_iterator entries(folder, open_error);
    if (open_error) return set_scan_error(error, "scan_inventory_artifact_directory_read_failed");
    // A listing that cannot be read to its end, or an entry whose status cannot be read, has
    // not shown the folder's contents: the re-proof fails with the listing token.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(open_error)) {
        std::error_code status_error;
        const std::filesystem::file_status status = entries->symlink_status(status_error);
        if (status_error)
            return set_scan_error(error, "scan_inventory_artifact_directory_read_failed");
        if (!std::filesystem::is_regular_file(status) ||
            names.count(entries->path().filename().string()) == 0) {
            return set_scan_error(error, "scan_inventory_artifact_set_mismatch");
        }
    }
    if (open_error) return set_scan_error(error, "scan_inventory_artifact_directory_read_failed");

    ScanStatement counts(db,
                         "SELECT (SELECT COUNT(*) FROM scan_artifact WHERE generation=?),(SELECT COUNT(*) FROM "
                         "scan_candidate WHERE generation=?),(SELECT COUNT(*) FROM scan_candidate WHERE "
                         "generation=? AND candidate_kind='relation'),(SELECT COUNT(*) FROM rescue_pool r JOIN "
                         "scan_candidate c ON c.id=r.candidate_id  WHERE c.generation=? AND "
                         "r.state='awaiting_evidence')");
    if (!counts.ok() || !counts.text_everywhere(generation)) {
        return set_scan_error(error, "scan_inventory_count_query_failed");
    }
    if (counts.step() != SQLITE_ROW || counts.column_int(0) != counts.column_int(1) ||
        counts.column_int(0) != static_cast<int64_t>(names.size()) || counts.column_int(2) != counts.column_int(3)) {
        return set_scan_error(error, "scan_inventory_relational_integrity_failed");
    }
    return true;
}

}  // namespace zediz::internal
