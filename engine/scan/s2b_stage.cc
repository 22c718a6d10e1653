// The rescue stage, in order:
//   1-5. the scan generation is the task's; the task identity is locked PostgreSQL 16 and
//        recorded for the generation; the stage-1 inventory verifies complete; both parent
//        fingerprints and the report's non-PG16 WAL page count are taken;
//   6.   an equal complete stored generation that passes the audit is taken over (the four
//        task metadata keys in one transaction);
//   7-8. the candidates are read; the generation id and folder names are made;
//   9.   the stage folder is created below the task folder (never through a link);
//   10.  per candidate: cancel check, verified read, content stored once, page source;
//   11-13. the last pack finished, relation sets built, counters filled;
//   14.  the stage folder renamed to its pack folder name;
//   15-17. one publication transaction, then the audit of what was stored.
// Up to step 14 a failure removes the stage folder; after it, the pack folder.

#include "scan/s2b_stage.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "scan/s2b_artifact_read.h"
#include "scan/s2b_packs.h"
#include "scan/s2b_page_sources.h"
#include "scan/s2b_relation_sets.h"
#include "scan/s2b_report.h"
#include "scan/s2b_stage_folder.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Shared by all builds in the process, so two that read the same clock value still get different
// names.
std::atomic<uint64_t> g_s2b_generation_counter{0};

void report(const ProgressCallback& progress, double percentage, const char* text) {
    if (progress) invoke_progress(progress, percentage, text);
}

// A non-empty error wins over the fallback. Callers therefore clear error before a step, or text
// left by an earlier one would hide the fallback token.
S2bRescueResult failed(S2bRescueResult result, const std::string& error, const char* fallback) {
    result.ok = false;
    result.error = error.empty() ? std::string(fallback) : error;
    return result;
}

// The four take-over keys in one transaction: all are written or none.
bool publish_take_over_metadata(WorkStore& store, const std::string& scan_generation,
                                const std::string& algorithm, const std::string& report_json) {
    sqlite3* db = store.connection();
    if (!exec_begin_immediate(db)) return false;
    // The first failed write skips the rest. A failed commit also falls through to the rollback,
    // so the connection is not left inside the transaction.
    const bool written = store.set_task_metadata("scan_s2b_state", "complete") &&
                         store.set_task_metadata("scan_s2b_generation", scan_generation) &&
                         store.set_task_metadata("scan_s2b_algorithm", algorithm) &&
                         store.set_task_metadata("scan_s2b_report_json", report_json);
    if (written && exec_commit(db)) return true;
    exec_sql(db, "ROLLBACK");
    return false;
}

struct GenerationNames {
    std::string materialization;
    std::string stage;
    std::string pack;
};

// The three names share one suffix, microseconds since the epoch and the counter: 1700000000000000
// and 3 give "ZeDIZ_pack_1700000000000000_3".
GenerationNames make_generation_names() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    const uint64_t n = g_s2b_generation_counter.fetch_add(1);
    const std::string suffix = std::to_string(us) + "_" + std::to_string(n);
    return {"ZeDIZ_v2_" + suffix, "ZeDIZ_stage_" + suffix, "ZeDIZ_pack_" + suffix};
}

}  // namespace

S2bRescueResult build_s2b_rescue_generation(WorkStore& store, const std::string& g,
                                            ProgressCallback progress, CancelCallback cancel) {
    S2bRescueResult result;
    std::string error;
    // The empty test comes first, so an empty generation cannot pass by equalling an empty stored
    // value.
    if (g.empty() || store.get_task_metadata("scan_generation") != g) {
        return failed(result, "", "s2b_v2_inventory_generation_mismatch");
    }
    TaskPgIdentity identity;
    if (!store.read_task_pg_identity(identity, &error))
        return failed(result, error, "legacy_task_version_missing");
    if (!identity.present) return failed(result, "", "legacy_task_version_missing");
    if (identity.pg_major_version != 16 || !identity.locked)
        return failed(result, "", "task_version_mismatch");
    if (!store.record_scan_generation_version(g, identity.identity_fingerprint, &error)) {
        return failed(result, error, "task_version_mismatch");
    }
    std::string s1_state;
    std::string s1_report;
    std::string inventory;
    error.clear();
    if (!store.verify_s1_inventory(g, s1_state, s1_report, &error)) {
        return failed(result, error, "s2b_v2_parent_not_complete");
    }
    if (s1_state != "complete") return failed(result, "", "s2b_v2_parent_not_complete");
    // The second fingerprint goes straight into the result, where it is later compared with the
    // stored generation and copied into the new row.
    if (!store.compute_s1_inventory_fingerprint(g, inventory, &error) ||
        !store.compute_s2a_evidence_fingerprint(g, result.s2a_evidence_fingerprint, &error)) {
        return failed(result, error, "s2b_v2_parent_not_complete");
    }
    uint64_t non_pg16_wal_pages = 0;
    // A report without a readable count ends the stage; taking it as 0 would claim that no foreign
    // WAL pages were seen.
    if (!json_uint64_field(s1_report, "known_non_pg16_wal_pages", non_pg16_wal_pages)) {
        return failed(result, "", "s2b_v2_inventory_report_invalid");
    }

    S2bGenerationRow stored;
    error.clear();
    if (!store.read_s2b_generation(g, stored, &error))
        return failed(result, error, "s2b_v2_generation_query_failed");
    // Every input of the build has to match: algorithm, task identity and both parent
    // fingerprints. One difference is enough to build anew.
    if (stored.present && stored.state == "complete" && stored.active &&
        stored.algorithm_version == kS2bAlgorithmVersion &&
        stored.task_identity_fingerprint == identity.identity_fingerprint &&
        stored.inventory_fingerprint == inventory &&
        stored.s2a_evidence_fingerprint == result.s2a_evidence_fingerprint) {
        std::string audited;
        // A failed audit is no error here: no error text is asked for and control falls through to
        // a new build. On success, audited holds the report text published with the metadata.
        if (store.audit_s2b_generation(g, audited, nullptr)) {
            // Once the audit has passed, a failed metadata write ends the stage instead of
            // starting a rebuild.
            if (!publish_take_over_metadata(store, g, stored.algorithm_version, audited)) {
                return failed(result, "", "s2b_v2_metadata_publish_failed");
            }
            copy_s2b_counters_to_result(stored, result);
            result.ok = true;
            result.reused = true;
            report(progress, 100.0, "recoverable pages saved");
            return result;
        }
    }

    std::vector<S2bCandidate> candidates;
    error.clear();
    if (!store.query_s2b_candidates(g, candidates, &error))
        return failed(result, error, "s2b_candidate_query_failed");
    result.candidate_count = static_cast<uint32_t>(candidates.size());
    report(progress, 0.0, "saving recoverable pages");

    const GenerationNames names = make_generation_names();
    result.generation = names.materialization;
    S2bStageFolders folders;
    if (!create_s2b_stage_folder(store.task_folder(), g, names.stage, folders)) {
        return failed(result, "", "s2b_v2_stage_create_failed");
    }
    // Common exit for failures once the stage folder exists. The descriptor is closed before the
    // files are removed, and folders.renamed tells which of the two names the folder has by then.
    const auto abandon = [&](S2bRescueResult r, const std::string& token) {
        folders.stage_fd.reset();
        remove_s2b_stage_files(folders.generation_fd.get(),
                               folders.renamed ? names.pack : names.stage);
        return failed(std::move(r), token, "s2b_v2_pack_publish_failed");
    };

    S2bRescueCollections collections;
    S2bPackWriter writer;
    // Borrowed, not owned: folders must keep the descriptor open while packs are written, and
    // packs points into collections, which must outlive the writer.
    writer.stage_folder = folders.stage_fd.get();
    writer.scan_generation = g;
    // The final folder name, although the files are still written through the stage descriptor;
    // the folder takes this name only after the last pack is finished.
    writer.pack_folder_name = names.pack;
    writer.packs = &collections.packs;
    S2bContentMap content_map;
    S2bPageSourceCounters counters;
    std::vector<uint8_t> page;
    // With no candidates the loop and its division by count are skipped, and an empty generation
    // is still published.
    const size_t count = candidates.size();
    for (size_t i = 0; i < count; ++i) {
        if (cancel && invoke_cancel(cancel)) {
            // The open pack stream is dropped before abandon removes the folder's files.
            writer.stream.reset();
            result.cancelled = true;
            return abandon(std::move(result), "s2b_v2_cancelled");
        }
        if (!read_s2b_artifact(store, candidates[i], page, error)) {
            writer.stream.reset();
            return abandon(std::move(result), error);
        }
        const int64_t content_id = store_s2b_content(
            store, writer, content_map, collections.contents, candidates, i, page, error);
        // Id 0 marks a failure; the cause is in error.
        if (content_id == 0) {
            writer.stream.reset();
            return abandon(std::move(result), error);
        }
        add_s2b_page_source(g, candidates[i], content_id, collections, result, counters);
        // With 600 candidates this reports at i = 0, 256, 512 and 599; i = 256 gives 257 * 35 /
        // 600, about 15 percent, and the last gives 35.
        if (progress && (i % 256 == 0 || i + 1 == count)) {
            invoke_progress(progress,
                            static_cast<double>(i + 1) * 35.0 / static_cast<double>(count),
                            "saving recoverable pages");
        }
    }
    if (!finish_s2b_pack(writer)) return abandon(std::move(result), "s2b_v2_pack_finalize_failed");
    if (!build_s2b_relation_sets(collections, error)) return abandon(std::move(result), error);
    append_s2b_generation_observation(collections, non_pg16_wal_pages);
    S2bGenerationRow row;
    // Has to follow the relation sets, since branches, variants and missing ranges are counted
    // from the lists they fill.
    fill_s2b_generation_counters(collections, non_pg16_wal_pages, row);

    // Renamed before the database transaction, so that published rows do not refer to a pack
    // folder that is not yet in place.
    if (!publish_s2b_stage_folder(folders, names.pack, error))
        return abandon(std::move(result), error);

    row.schema_version = 2;
    row.pg_major = 16;
    row.algorithm_version = kS2bAlgorithmVersion;
    row.task_identity_fingerprint = identity.identity_fingerprint;
    row.inventory_fingerprint = inventory;
    row.s2a_evidence_fingerprint = result.s2a_evidence_fingerprint;
    row.materialization_generation = names.materialization;
    // Serialises the counters filled above, so it must come after them.
    row.report_json = build_s2b_report_json(row);
    bool reused = false;
    error.clear();
    if (!store.publish_s2b_generation(g, row, collections, &reused, &error)) {
        return abandon(std::move(result),
                       error.empty() ? std::string("s2b_v2_publish_failed") : error);
    }
    // The store kept a generation it already had, so the packs just written are surplus and their
    // folder is removed.
    if (reused) {
        folders.stage_fd.reset();
        remove_s2b_stage_files(folders.generation_fd.get(), names.pack);
    }
    std::string audited;
    error.clear();
    S2bGenerationRow published;
    // From here failures return without abandon: publication has succeeded, and removing the pack
    // folder could take away files that stored rows describe.
    if (!store.audit_s2b_generation(g, audited, &error))
        return failed(result, error, "s2b_v2_generation_not_complete");
    if (!store.read_s2b_generation(g, published, &error))
        return failed(result, error, "s2b_v2_generation_query_failed");
    // Taken from the stored row, not the local one, so the result describes what the store holds
    // even when the new build was not used.
    copy_s2b_counters_to_result(published, result);
    result.ok = true;
    result.reused = reused;
    report(progress, 100.0, "recoverable pages saved");
    return result;
}

S2bRescueResult run_scan_stage_s2b(WorkStore& store, const std::string& scan_generation,
                                   ProgressCallback progress, CancelCallback cancel) {
    return build_s2b_rescue_generation(store, scan_generation, std::move(progress),
                                       std::move(cancel));
}

}  // namespace zediz::internal
