/*
 * Publishes a set of exported tables as one folder that appears under its final name by a rename.
 * The entries are first checked and both JSON documents built in memory, so a refusal there
 * touches neither disk nor journal. Then a stage folder is begun, leftovers of earlier runs are
 * settled, the journal row is opened, and the files are written, recorded and verified. The row
 * moves to 'publishing' just before the rename. A failure before the rename marks the row failed
 * and removes the stage; after it the folder and row stay for the next open of the store to
 * decide.
 */
#include "export/export_publish.h"

#include <set>
#include <tuple>

#include "export/export_spool.h"
#include "export/export_verification.h"
#include "foundation/contained_paths.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "workstore/row_skip_observation.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr const char* kManifestLeaf = "ZeDIZ_manifest.json";
constexpr const char* kReportLeaf = "recovery_report.json";

// One table file as fixed by the checking pass and used by the writing pass. `entry` points into
// the caller's `entries`, which must stay unchanged until publishing returns.
struct PlannedFile {
    const ExportTableEntry* entry = nullptr;
    std::string leaf;
    std::uint64_t size = 0;
    std::string sha256;
};

// The text becomes part of two folder names, so digits and underscores only keeps separators and
// dots out: "12_3" gives "ZeDIZ_stage_12_3".
bool is_generation_text(const std::string& generation) {
    if (generation.empty()) return false;
    for (const char c : generation) {
        if (!(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

// Holds both path separators and the other printable characters Windows forbids in file names, so
// a leaf stays one component and can be used on either kind of system.
bool leaf_has_forbidden_character(const std::string& leaf) {
    return leaf.find_first_of("\\/:*?\"<>|") != std::string::npos;
}

// Returns false so that a caller can set the token and leave in one statement; `error` may be
// null.
bool fail(std::string* error, const std::string& token) {
    if (error != nullptr) *error = token;
    return false;
}

// A stage of this task that nobody holds was left by an export killed before it could roll
// back, possibly before its journal row existed (so no open of the store could settle it).
// It goes, and a journal row it still has is settled as the open would.
void settle_abandoned_task_stages(WorkStore& store, platform::NativeHandle root,
                                  std::int64_t task_id, const std::string& own_stage_leaf) {
    const std::vector<std::string> generations =
        remove_abandoned_task_stages(root, task_id, own_stage_leaf);
    if (generations.empty()) return;
    NativePath task_final;
    platform::UniqueFd task_folder;
    const std::string folder = store.task_folder();
    // A task folder that is unset or cannot be opened only skips the spool removal at the end; the
    // journal rows are settled regardless.
    const bool have_folder =
        !folder.empty() && open_pinned_directory(utf8_to_path(folder), task_folder, task_final);
    for (const std::string& generation : generations) {
        store.set_export_generation_state(generation, "failed", "export_interrupted");
    }
    if (have_folder) remove_abandoned_export_spools(task_folder.get());
}

}  // namespace

// Drops the rollback's own token, so the failure that led here remains the one reported.
void cleanup_export_stage_quietly(ExportStage* stage) {
    std::string scratch;
    rollback_export_stage(stage, &scratch);
}

bool publish_export_generation(WorkStore& store, const NativePath& output_root,
                               std::int64_t task_id, const std::string& generation,
                               const std::vector<ExportTableEntry>& entries,
                               const ExportIdentityRules& rules, NativePath& generation_folder,
                               std::string* manifest_text, std::string* error,
                               const ExportBatchOutcome* outcome) {
    generation_folder.clear();
    if (manifest_text != nullptr) manifest_text->clear();
    if (error != nullptr) error->clear();

    // Everything from here to `begin_export_stage` works without a stage or a journal row, so
    // these returns have nothing to undo.
    if (task_id <= 0 || entries.empty() || !is_generation_text(generation)) {
        return fail(error, "invalid_export_generation");
    }
    std::string batch_json;
    if (outcome != nullptr) {
        if (!validate_export_batch_outcome(*outcome, entries)) {
            return fail(error, "invalid_export_batch_outcome");
        }
        batch_json = build_export_batch_outcome_json(*outcome);
    }
    const std::string stage_leaf = "ZeDIZ_stage_" + generation;
    const std::string final_leaf = "ZeDIZ_generation_" + generation;

    std::string manifest = begin_export_manifest_json(task_id, generation);
    std::string report = begin_recovery_report_json(task_id, generation);
    std::vector<PlannedFile> planned;
    planned.reserve(entries.size());
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> exact_identities;
    std::set<std::string> leaves;
    for (const ExportTableEntry& entry : entries) {
        const TableDescriptor& d = entry.descriptor;
        // An entry needs at least one of two proofs: a user-supplied identity with a table id, or
        // an exact one with all three OIDs non-zero. A rule that is not set counts as a refusal.
        const bool user_identity = rules.has_user_ddl_sql_identity &&
                                   rules.has_user_ddl_sql_identity(d) && !d.table_id.empty();
        const bool exact_identity = rules.allows_exact_recovery && rules.allows_exact_recovery(d) &&
                                    d.database_oid != 0 && d.namespace_oid != 0 && d.rel_oid != 0;
        const std::uint64_t size = entry.spooled ? entry.spooled->size : entry.sql.size();
        if ((!user_identity && !exact_identity) || size == 0) {
            return fail(error, "schema_metadata_unproven");
        }
        // Only exact identities must be unique by OID. An entry proven by the user rule alone may
        // have zero OIDs, so several of those could share the same triple.
        if (exact_identity &&
            !exact_identities.emplace(d.database_oid, d.namespace_oid, d.rel_oid).second) {
            return fail(error, "schema_metadata_unproven");
        }
        const std::string leaf =
            entry.file.empty()
                ? make_task_export_file_name(task_id, d.database_oid, d.namespace_oid, d.rel_oid)
                : entry.file;
        // Two entries with one leaf would claim the same file in the stage, so the second is
        // refused before anything is written.
        if (leaf.empty() || leaf_has_forbidden_character(leaf) || !leaves.insert(leaf).second) {
            return fail(error, "export_leaf_invalid_or_duplicate");
        }
        const std::string digest = entry.spooled ? entry.spooled->sha256 : sha256_hex(entry.sql);
        if (digest.size() != 64) return fail(error, "export_hash_failed");
        ManifestSkipMembers skips;
        if (!build_manifest_skip_members(store.summarize_row_skips(d.database_oid, d.rel_oid),
                                         entry, skips)) {
            // The summary's count and reasons disagree: its reader would refuse the manifest.
            return fail(error, "export_generation_journal_failed");
        }
        // `planned` grows at the end of each round, so it is empty only for the first table and
        // the commas fall between entries.
        if (!planned.empty()) {
            manifest += ',';
            report += ',';
        }
        append_manifest_table_json(manifest, entry, skips, leaf, size, digest);
        append_report_artifact_json(report, entry, leaf);
        planned.push_back(PlannedFile{&entry, leaf, size, digest});
    }
    // Without an outcome `batch_json` is still empty here. Both documents must be complete before
    // the journal row is opened, because the row receives the manifest text.
    finish_export_document_json(manifest, batch_json);
    finish_export_document_json(report, batch_json);

    ExportStageOwner stage = make_export_stage();
    // A stage begun but neither published nor rolled back is rolled back on every return.
    struct StageRelease {
        // A reference is enough: `release` is declared after `stage`, so it is destroyed first,
        // while the owner still exists.
        ExportStageOwner& owner;
        ~StageRelease() { release_export_stage(owner); }
    } release{stage};
    std::string token;
    if (!begin_export_stage(stage.get(), output_root, stage_leaf, final_leaf, &token)) {
        return fail(error, token.empty() ? std::string("path_containment_violation") : token);
    }
    // Runs once our own stage has begun, since it needs the root handle that the stage holds, and
    // gets our leaf to tell this stage from abandoned ones.
    settle_abandoned_task_stages(store, stage->root_handle, task_id, stage_leaf);
    // If the row cannot be created there is no journal state to set, so only the stage is removed
    // instead of using `fail_before_rename`.
    if (!store.begin_export_generation(generation, path_to_utf8(export_stage_root(stage.get())),
                                       final_leaf, manifest)) {
        cleanup_export_stage_quietly(stage.get());
        return fail(error, "export_generation_journal_failed");
    }
    // Until the rename: the journal says 'failed' with the token and the stage is removed.
    // The journal goes first, while the stage is still held: another process opening the
    // store meanwhile must not find an 'exporting' row without its stage and settle it as
    // interrupted.
    const auto fail_before_rename = [&](const std::string& failure) {
        store.set_export_generation_state(generation, "failed", failure);
        cleanup_export_stage_quietly(stage.get());
        return fail(error, failure);
    };
    // Answers an empty string on success and otherwise a token that is never empty, so callers
    // need only test for emptiness.
    const auto write_file = [&](const std::string& leaf, std::string_view content) {
        std::string written;
        if (write_staged_file(stage.get(), leaf, content, &written)) return std::string();
        return written.empty() ? std::string("export_write_failed") : written;
    };

    for (const PlannedFile& file : planned) {
        std::string failure;
        if (file.entry->spooled) {
            if (!write_staged_spooled_file(stage.get(), file.leaf, *file.entry->spooled,
                                           &failure) &&
                failure.empty()) {
                failure = "export_write_failed";
            }
        } else {
            failure = write_file(file.leaf, file.entry->sql);
        }
        if (!failure.empty()) return fail_before_rename(failure);
        // Recorded only after the staged write succeeded, with the size and digest computed in the
        // checking pass, the same values the manifest lists.
        if (!store.record_export_generation_file(
                generation, file.leaf, static_cast<std::int64_t>(file.size), file.sha256)) {
            return fail_before_rename("export_generation_journal_failed");
        }
    }
    // The manifest is written last, after the tables and the report, from the same string the
    // journal received.
    for (const auto& [leaf, content] :
         {std::pair<const char*, const std::string*>{kReportLeaf, &report},
          {kManifestLeaf, &manifest}}) {
        const std::string failure = write_file(leaf, *content);
        if (!failure.empty()) return fail_before_rename(failure);
    }
    // The full list of names for the stage check: three tables give five names, with the report
    // and the manifest.
    std::vector<std::string> expected;
    expected.reserve(planned.size() + 2);
    for (const PlannedFile& file : planned) expected.push_back(file.leaf);
    expected.emplace_back(kReportLeaf);
    expected.emplace_back(kManifestLeaf);
    token.clear();
    if (!verify_export_stage_files(stage.get(), expected, &token)) {
        return fail_before_rename(token.empty() ? std::string("path_containment_violation")
                                                : token);
    }
    // Must come before the rename. If the process dies just after the folder appears, the row
    // already says 'publishing', which the next open can decide, and not 'exporting', which would
    // be settled as interrupted.
    if (!store.set_export_generation_state(generation, "publishing", "")) {
        return fail_before_rename("export_generation_journal_failed");
    }

    token.clear();
    // When the hook fires, the rename is not attempted, so the stage counts as unpublished and
    // takes the ordinary rollback below.
    const bool refused = test_hook_fails("export_publish.stage_rename");
    if (refused || !publish_export_stage(stage.get(), generation_folder, &token)) {
        if (refused) token = "export_rename_failed";
        // A reported failure does not prove that the folder did not move. If it did, marking the
        // row failed or rolling back would contradict what is on disk.
        if (export_stage_published(stage.get())) {
            // The folder is in place: the next open of the store decides it.
            return fail(error, token.empty() ? std::string("export_rename_failed") : token);
        }
        generation_folder.clear();
        return fail_before_rename(token.empty() ? std::string("export_rename_failed") : token);
    }
    // Stops with the folder in place and the row still at 'publishing', the same state as a
    // process that ended right after the rename.
    if (test_hook_fails("export_publish.after_stage_rename")) {
        return fail(error, "export_final_identity_unavailable");
    }
    const FileIdentity identity = export_stage_directory_identity(stage.get());
    if (!identity.valid) return fail(error, "export_final_identity_unavailable");
    // Checks the published folder against the identity taken from our stage. On failure the row
    // keeps its state, so the next open can decide again.
    if (!verify_export_generation(store, path_to_utf8(export_stage_root(stage.get())), generation,
                                  &identity, /*keep_state_on_failure=*/true)) {
        return fail(error, "export_generation_reconcile_failed");
    }
    // Handed out only after verification, so a caller that gets false finds `manifest_text` empty.
    if (manifest_text != nullptr) *manifest_text = manifest;
    return true;
}

}  // namespace zediz::internal
