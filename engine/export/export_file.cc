// write_export_file_atomically: one export file published into a pinned folder.
//
// Steps:
//  1. The file's place is proved inside the folder (created with its missing parents when
//     absent); the folder is pinned and must be the one the proof walked; the final name
//     must be free.
//  2. Partial files an interrupted export left in the folder (named, unheld) are removed.
//  3. The content goes to a file without a name (O_TMPFILE): a process killed at any moment
//     leaves nothing in the user's folder. Where the file system has no such files, to a
//     named temporary "ZeDIZ_temp_<n>_<final>.partial", locked at once so that step 2 of a
//     later export can tell it was abandoned; never ".sql", so a cut-off script can never
//     pass for a finished one.
//  4. Written in 1 MiB pieces, flushed, then given the final name by linkat (unnamed) or
//     renameat2(RENAME_NOREPLACE), neither of which ever replaces an entry; the entry under
//     the final name must be the file written; the folder is flushed.
//
// A refused creation maps to what the disk said (export_write_refusal_token): a read-only
// disk or a folder without write permission is reported as such, never as a link attack.
#include <cerrno>

#include <algorithm>
#include <atomic>

#include "export/export_documents.h"
#include "export/export_file.h"
#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/platform/platform.h"
#include "foundation/test_hooks.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

constexpr std::size_t kWritePiece = 1u << 20;  // 1 MiB per write call
std::atomic<std::uint64_t> g_temporary_counter{0};

bool fail(std::string& error, const std::string& token) {
    error = token;
    return false;
}

// The token of a refused creation: what the disk said, else "export_write_failed".
std::string creation_token(int os_error) {
    const std::string refused = export_write_refusal_token(os_error);
    return refused.empty() ? std::string("export_write_failed") : refused;
}

bool unnamed_files_refused(int os_error) {
    return os_error == EOPNOTSUPP || os_error == EISDIR || os_error == EINVAL;
}

// Creates the file the content goes to (step 3); the token on failure.
bool create_export_file(DurableFileWriter& file, pf::NativeHandle folder,
                        const NativePath& real_folder, const std::string& file_name,
                        std::string& error) {
    // Test builds can make the file system refuse unnamed files, to reach the fallback.
    const bool forced_fallback = test_hook_fails("export_file.unnamed_refused");
    if (!forced_fallback) {
        if (file.create_unnamed(folder)) {
            // It was made relative to the pinned folder; it must also be on its volume.
            if (pf::identity_of_handle(file.handle()).volume_serial !=
                pf::identity_of_handle(folder).volume_serial) {
                file.abandon();
                return fail(error, "path_containment_violation");
            }
            return true;
        }
        if (!unnamed_files_refused(file.failed_errno())) {
            return fail(error, creation_token(file.failed_errno()));
        }
    }
    const std::string temporary =
        partial_export_file_name(g_temporary_counter.fetch_add(1), file_name);
    if (!is_safe_leaf_name(temporary)) return fail(error, "path_containment_violation");
    if (!file.create(folder, temporary)) return fail(error, creation_token(file.failed_errno()));
    NativePath file_final;
    if (!take_export_owner_lock(file.handle())) {
        file.abandon();
        return fail(error, "export_write_failed");
    }
    if (!pf::handle_final_path(file.handle(), file_final) ||
        !same_normalized_path(file_final.parent_path(), real_folder)) {
        file.abandon();
        return fail(error, "path_containment_violation");
    }
    return true;
}

}  // namespace

bool write_export_file_atomically(const NativePath& folder, const std::string& file_name,
                                  std::string_view content, NativePath& final_path,
                                  std::string& error) {
    return write_export_file_atomically_with(
        folder, file_name,
        [content](const StagedContentAppend& append) {
            for (std::size_t offset = 0; offset < content.size();) {
                const std::size_t piece = std::min(kWritePiece, content.size() - offset);
                if (!append(content.data() + offset, piece)) return false;
                offset += piece;
            }
            return true;
        },
        final_path, error);
}

bool write_export_file_atomically_with(const NativePath& folder, const std::string& file_name,
                                       const StagedContentFill& fill, NativePath& final_path,
                                       std::string& error) {
    final_path.clear();
    ExportFileWriter writer;
    if (!writer.open(folder, file_name, error)) return false;
    std::string write_error;
    const StagedContentAppend append = [&writer, &write_error](const void* data,
                                                               std::size_t size) {
        return writer.append(data, size, write_error);
    };
    if (!fill(append)) {
        writer.abandon();
        return fail(error, write_error.empty() ? std::string("export_write_failed") : write_error);
    }
    return writer.publish(final_path, error);
}

bool ExportFileWriter::open(const NativePath& folder, const std::string& file_name,
                            std::string& error) {
    abandon();
    error.clear();
    if (folder.empty() || !folder.is_absolute() || !is_safe_leaf_name(file_name)) {
        return fail(error, "path_containment_violation");
    }
    NativePath resolved;
    int create_error = 0;
    if (!resolve_contained_path(folder, {file_name}, resolved, nullptr, /*create_root=*/true,
                                &create_error)) {
        const std::string refused = export_write_refusal_token(create_error);
        return fail(error, refused.empty() ? std::string("path_containment_violation") : refused);
    }
    pf::UniqueFd pinned;
    NativePath real_folder;
    if (!open_pinned_directory(folder, pinned, real_folder) ||
        !same_normalized_path(resolved.parent_path(), real_folder)) {
        return fail(error, "path_containment_violation");
    }
    pf::FileStatus status;
    int status_error = 0;
    if (pf::status_at(pinned.get(), file_name, /*follow_links=*/false, status, &status_error)) {
        return fail(error, "export_target_collision");
    }
    if (status_error != ENOENT) return fail(error, "path_containment_violation");

    remove_abandoned_partial_files(pinned.get());
    // The writer keeps the pinned folder open for the file's whole life.
    pinned_ = std::move(pinned);
    if (!create_export_file(file_, pinned_.get(), real_folder, file_name, error)) {
        pinned_.reset();
        return false;
    }
    resolved_ = resolved;
    file_name_ = file_name;
    open_ = true;
    return true;
}

bool ExportFileWriter::append(const void* data, std::size_t size, std::string& error) {
    if (!open_) return fail(error, "export_write_failed");
    const auto* bytes = static_cast<const char*>(data);
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t piece = std::min(kWritePiece, size - offset);
        if (!file_.append(bytes + offset, piece)) {
            const std::string token = creation_token(file_.failed_errno());
            abandon();
            return fail(error, token);
        }
        offset += piece;
    }
    return true;
}

bool ExportFileWriter::publish(NativePath& final_path, std::string& error) {
    final_path.clear();
    if (!open_) return fail(error, "export_write_failed");
    open_ = false;
    test_hook_pause("export_file.before_rename");
    if (!file_.commit(file_name_)) {
        using Step = DurableFileWriter::Step;
        const int os_error = file_.failed_errno();
        const Step step = file_.failed_step();
        abandon();
        switch (step) {
            case Step::rename:
                return fail(error, os_error == EEXIST
                                       ? std::string("export_target_collision")
                                       : "export_rename_failed_" + std::to_string(os_error));
            case Step::identity:
                return fail(error, "path_containment_violation");
            case Step::close:
                return fail(error, "export_close_failed");
            default:
                return fail(error, "export_flush_failed");
        }
    }
    final_path = resolved_;
    file_.abandon();  // named: only closes the file
    pinned_.reset();
    return true;
}

void ExportFileWriter::abandon() {
    file_.abandon();
    pinned_.reset();
    open_ = false;
}

}  // namespace zediz::internal
