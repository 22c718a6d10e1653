/*
 * Decides whether a published generation on disk matches its journal rows. The generation check
 * loads the root, folder name, manifest text and file rows from the store, rejects unsound ones,
 * and hands them to the folder check. That one pins the folder, reads and hashes the files through
 * handles, compares the listing, and re-checks the names before calling back to mark the
 * generation completed. Failures in the folder check are a bare false; the generation check
 * chooses the token.
 */
#include "export/export_verification.h"

#include <sqlite3.h>

#include <set>
#include <utility>

#include "export/export_generation_hooks.h"
#include "export/export_name_checks.h"
#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

constexpr const char* kManifestLeaf = "ZeDIZ_manifest.json";
constexpr const char* kReportLeaf = "recovery_report.json";

// Opens `leaf` below the pinned folder as a regular file on the folder's device, never
// following a link.
bool open_leaf(pf::NativeHandle folder, const pf::FileStatus& folder_status,
               const std::string& leaf, pf::UniqueFd& out) {
    if (!is_safe_leaf_name(leaf)) return false;
    out = pf::open_at(folder, leaf, pf::kOpenRead | pf::kOpenNoFollow);
    if (!out.valid() || !file_has_expected_attributes(out.get(), /*expect_folder=*/false)) {
        return false;
    }
    // The device must match as well, so a file of another volume mounted over the name is refused.
    pf::FileStatus status;
    return pf::status_of_handle(out.get(), status) &&
           status.identity.volume_serial == folder_status.identity.volume_serial;
}

// Digests are later compared as plain strings, so only one spelling is accepted: exactly 64
// characters, with "a" to "f" in lower case.
bool is_lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A name passes when either of the two name checks recognises it; the parsed parts are not needed
// here, hence the null outputs.
bool journal_file_row_is_sound(const ExpectedExportFile& row) {
    if (row.name.empty() || !is_lower_hex_digest(row.sha256)) return false;
    return parse_task_export_file_name(row.name, nullptr, nullptr, nullptr, nullptr) ||
           classify_export_file_name(row.name);
}

// Compares file identities instead of path text, so two spellings that lead to one folder count as
// equal. A path that cannot be examined gives false.
bool same_directory(const NativePath& a, const NativePath& b) {
    pf::FileStatus sa;
    pf::FileStatus sb;
    return pf::status_at(pf::kNoHandle, a, true, sa) && pf::status_at(pf::kNoHandle, b, true, sb) &&
           sa.kind == pf::FileKind::kDirectory && sa.identity.same_as(sb.identity);
}

}  // namespace

bool verify_export_folder(const NativePath& root, const std::string& final_leaf,
                          const std::string& generation, const std::string& exact_manifest,
                          const std::vector<ExpectedExportFile>& files,
                          const FileIdentity* expected_identity,
                          const std::function<bool()>& on_verified) {
    ExportManifestReader reader;
    reader.text = exact_manifest;
    reader.expected_generation = generation;
    reader.expected_files = files;
    // The journal's manifest text is checked against the generation and the file rows before the
    // disk is touched, so a journal that contradicts itself fails early.
    if (!parse_export_manifest(reader)) return false;

    NativePath resolved;
    // Only the containment proof matters here; the resolved path is not used, because the folder
    // is opened below through the root's handle.
    if (!is_safe_leaf_name(final_leaf) || !resolve_contained_path(root, {final_leaf}, resolved)) {
        return false;
    }
    std::set<std::string> expected_names = {kManifestLeaf, kReportLeaf};
    for (const ExpectedExportFile& file : files) {
        // A repeated row name fails, and so does a row named like the manifest or the report,
        // since both are already in the set.
        if (!expected_names.insert(file.name).second) return false;
    }

    pf::UniqueFd root_fd;
    NativePath root_final;
    // The final path must equal the path given, which is why the root has to be canonical: one
    // that runs through a link would open but fail this comparison.
    if (!open_pinned_directory(root, root_fd, root_final) ||
        !same_normalized_path(root_final, root)) {
        return false;
    }
    pf::UniqueFd folder = pf::open_at(root_fd.get(), final_leaf,
                                      pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    NativePath folder_final;
    pf::FileStatus folder_status;
    // The parent of the folder's final path must be the pinned root, so the folder is a direct
    // child of it.
    if (!folder.valid() || !file_has_expected_attributes(folder.get(), /*expect_folder=*/true) ||
        !pf::handle_final_path(folder.get(), folder_final) ||
        !same_normalized_path(folder_final.parent_path(), root_final) ||
        !pf::status_of_handle(folder.get(), folder_status)) {
        return false;
    }
    // A null identity skips this test, as when a generation left by an earlier run is examined and
    // no identity is at hand.
    if (expected_identity != nullptr && !folder_status.identity.same_as(*expected_identity)) {
        return false;
    }

    // Every file stays open until the end of the examination.
    std::vector<std::pair<std::string, pf::UniqueFd>> held;
    held.reserve(files.size() + 2);
    {
        pf::UniqueFd manifest;
        std::string digest;
        std::uint64_t bytes = 0;
        std::string content;
        // The manifest is compared by its full content, so the digest and byte count filled in
        // here are not looked at.
        if (!open_leaf(folder.get(), folder_status, kManifestLeaf, manifest) ||
            !sha256_of_handle(manifest.get(), digest, bytes, &content) ||
            content != exact_manifest) {
            return false;
        }
        held.emplace_back(kManifestLeaf, std::move(manifest));
    }
    for (const ExpectedExportFile& file : files) {
        pf::UniqueFd handle;
        std::string digest;
        std::uint64_t bytes = 0;
        if (!open_leaf(folder.get(), folder_status, file.name, handle) ||
            !sha256_of_handle(handle.get(), digest, bytes) || bytes != file.size ||
            digest != file.sha256) {
            return false;
        }
        held.emplace_back(file.name, std::move(handle));
    }
    {
        pf::UniqueFd report;
        if (!open_leaf(folder.get(), folder_status, kReportLeaf, report)) return false;
        held.emplace_back(kReportLeaf, std::move(report));
    }
    test_hook_pause("export_verify.after_hash");

    // Listed only after the reading, so an entry added while files were being hashed still shows
    // up.
    std::vector<NativePath> listed;
    if (!pf::list_directory_at(folder.get(), listed)) return false;
    std::set<std::string> found;
    for (const NativePath& entry : listed) {
        const std::string name = path_to_utf8(entry);
        if (name.empty() || !found.insert(name).second) return false;
    }
    // Equal sets rule out both missing and extra entries: two SQL files require exactly four
    // names, with the manifest and the report.
    if (found != expected_names) return false;

    // Nothing was renamed over a file that was read, and the folder is still the pinned one.
    for (const auto& [name, handle] : held) {
        if (!entry_is_handle(folder.get(), name, handle.get())) return false;
    }
    NativePath folder_again;
    if (!entry_is_handle(root_fd.get(), final_leaf, folder.get()) ||
        !pf::handle_final_path(folder.get(), folder_again) ||
        !same_normalized_path(folder_again, folder_final)) {
        return false;
    }
    // Runs while all the handles are still open, so the files just checked stay held while the
    // caller records the result.
    return on_verified();
}

bool verify_export_generation(WorkStore& store, const std::string& export_root,
                              const std::string& generation, const FileIdentity* expected_identity,
                              bool keep_state_on_failure) {
    sqlite3* db = store.connection();
    if (db == nullptr) return false;
    // Failures that carry a token go through this helper, which also receives
    // keep_state_on_failure.
    const auto fail = [&](const char* token) {
        return fail_export_generation_once(keep_state_on_failure, store, generation, token);
    };

    std::string stored_root;
    std::string final_leaf;
    std::string exact_manifest;
    {
        StatementGuard statement;
        if (!statement.prepare(db,
                               "SELECT export_root,final_leaf,exact_manifest FROM "
                               "export_generation WHERE generation=? AND state='publishing'")) {
            return false;
        }
        bind_text(statement.get(), 1, generation);
        // The query asks for state 'publishing', so a generation that is unknown or already
        // settled also ends here.
        if (sqlite3_step(statement.get()) != SQLITE_ROW) return fail("path_containment_violation");
        stored_root = column_text(statement.get(), 0);
        final_leaf = column_text(statement.get(), 1);
        exact_manifest = column_text(statement.get(), 2);
    }
    if (stored_root.empty() || final_leaf.empty() || exact_manifest.empty() ||
        export_root.empty()) {
        return fail("path_containment_violation");
    }
    NativePath given_canonical;
    NativePath stored_canonical;
    // An exception from converting or resolving either path counts as a containment failure and
    // does not leave the function.
    try {
        if (!pf::real_path(utf8_to_path(export_root), given_canonical) ||
            !pf::real_path(utf8_to_path(stored_root), stored_canonical)) {
            return fail("path_containment_violation");
        }
    } catch (...) {
        return fail("path_containment_violation");
    }
    // The caller's root only has to be the same folder as the journaled one; the checks below then
    // use the journaled root.
    if (!same_directory(given_canonical, stored_canonical)) {
        return fail("path_containment_violation");
    }

    std::vector<ExpectedExportFile> rows;
    {
        StatementGuard statement;
        if (!statement.prepare(db,
                               "SELECT opaque_leaf,file_size,sha256 FROM "
                               "export_generation_file WHERE generation=? ORDER BY "
                               "opaque_leaf")) {
            return fail("export_manifest_mismatch");
        }
        bind_text(statement.get(), 1, generation);
        for (;;) {
            const int rc = sqlite3_step(statement.get());
            if (rc == SQLITE_DONE) break;
            // Anything but a row or the regular end fails, so a read that breaks off is not taken
            // for a shorter file list.
            if (rc != SQLITE_ROW) return fail("export_artifact_mismatch");
            // The signed value is kept for the test below: a stored -1 would turn into
            // 18446744073709551615 in the cast.
            const sqlite3_int64 size = sqlite3_column_int64(statement.get(), 1);
            ExpectedExportFile row{column_text(statement.get(), 0),
                                   static_cast<std::uint64_t>(size),
                                   column_text(statement.get(), 2)};
            if (size < 0 || sqlite3_column_type(statement.get(), 1) != SQLITE_INTEGER ||
                !journal_file_row_is_sound(row)) {
                return fail("export_artifact_mismatch");
            }
            rows.push_back(std::move(row));
        }
    }
    // A generation without file rows is refused, even if its folder held a matching manifest and a
    // report.
    if (rows.empty()) return fail("export_artifact_mismatch");

    // Completing the journal row is the last step of the folder check, so if that update fails the
    // result is "export_artifact_mismatch" too.
    const bool verified = verify_export_folder(
        stored_canonical, final_leaf, generation, exact_manifest, rows, expected_identity,
        [&] { return complete_export_generation(store, generation); });
    if (!verified) return fail("export_artifact_mismatch");
    return true;
}

}  // namespace zediz::internal
