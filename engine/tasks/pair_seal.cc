// Sealing of the pair task's input files: one open of the source, everything read from it.
//
// 1. "validate": the source's own entry (links not followed) must be a regular file.
// 2. Open it read-only without following a link (a FIFO swapped in cannot block); its status
//    must be a regular file with the identity seen in step 1, else the source changed.
// 3. "hash_before": SHA-256 and size, from the start of that descriptor.
// 4. Pin the task folder, create pair/ below it (never through a link) and hold it.
// 5. "copy_open": <name>.part below the held folder, created or truncated, no link followed.
// 6. "copy_loop": 1 MiB pieces from the source's start; more bytes than hashed means the
//    source grew, so the copy stops there.
// 7. Sync the copy; "hash_after": the source again and the copy, both from their start; any
//    difference from step 3 is a changed source.
// 8. Rename the copy onto <name> within the held folder, sync the folder, and prove the
//    entry is now the very file written ("renamed").

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "tasks/pair_task.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kCopyPiece = 1024 * 1024;

bool fail(std::string& error, const char* token) {
    error = token;
    return false;
}

}  // namespace

void log_seal_pair_file_step(std::string_view step) {
    log_debug(current_logger(), "seal_pair_file " + std::string(step));
}

bool seal_pair_file(std::string_view source_utf8, std::string_view task_dir_utf8,
                    std::string_view file_name, std::uint64_t& size, std::string& sha256,
                    std::string& error) {
    size = 0;
    sha256.clear();
    error.clear();

    log_seal_pair_file_step("validate");
    NativePath source;
    try {
        source = utf8_to_path(source_utf8);
    } catch (...) {
        return fail(error, "PAIR_SOURCE_NOT_REGULAR");
    }
    platform::FileStatus validated;
    if (source_utf8.empty() ||
        !platform::status_at(platform::kNoHandle, source, false, validated) ||
        validated.kind != platform::FileKind::kRegular) {
        return fail(error, "PAIR_SOURCE_NOT_REGULAR");
    }
    test_hook_pause("pair_seal.after_validate");

    int open_error = 0;
    platform::UniqueFd in = platform::open_at(
        platform::kNoHandle, source, platform::kOpenRead | platform::kOpenNoFollow, &open_error);
    if (!in.valid()) {
        // A name that now is a link or no longer exists is not the file that was validated.
        const bool changed = open_error == ELOOP || open_error == ENOENT || open_error == ENOTDIR;
        return fail(error, changed ? "PAIR_SOURCE_CHANGED" : "PAIR_SOURCE_OPEN_FAILED");
    }
    platform::FileStatus opened;
    if (!platform::status_of_handle(in.get(), opened)) {
        return fail(error, "PAIR_SOURCE_OPEN_FAILED");
    }
    if (opened.kind != platform::FileKind::kRegular ||
        !opened.identity.same_as(validated.identity)) {
        return fail(error, "PAIR_SOURCE_CHANGED");
    }

    log_seal_pair_file_step("hash_before");
    std::string digest_before;
    std::uint64_t size_before = 0;
    if (!sha256_of_handle(in.get(), digest_before, size_before)) {
        return fail(error, "PAIR_SOURCE_OPEN_FAILED");
    }

    platform::UniqueFd task_folder;
    NativePath task_final;
    platform::UniqueFd folder;
    try {
        if (!open_pinned_directory(utf8_to_path(task_dir_utf8), task_folder, task_final)) {
            return fail(error, "PAIR_SOURCE_COPY_FAILED");
        }
    } catch (...) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }
    int mk_error = 0;
    if (!platform::make_directory_at(task_folder.get(), kPairFolder, &mk_error) &&
        mk_error != EEXIST) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }
    folder =
        platform::open_at(task_folder.get(), kPairFolder,
                          platform::kOpenDirectory | platform::kOpenNoFollow | platform::kOpenRead);
    if (!folder.valid() || !file_has_expected_attributes(folder.get(), true)) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }

    log_seal_pair_file_step("copy_open");
    const std::string final_name(file_name);
    const std::string part_name = final_name + ".part";
    platform::UniqueFd out =
        platform::open_at(folder.get(), part_name,
                          platform::kOpenReadWrite | platform::kOpenCreate |
                              platform::kOpenTruncate | platform::kOpenNoFollow);
    platform::FileStatus out_status;
    if (!out.valid() || !platform::status_of_handle(out.get(), out_status) ||
        out_status.kind != platform::FileKind::kRegular) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }

    log_seal_pair_file_step("copy_loop");
    std::vector<std::uint8_t> buffer(kCopyPiece);
    std::uint64_t copied = 0;
    bool grew = false;
    for (;;) {
        test_hook_pause("pair_seal.copy_piece");
        std::size_t got = 0;
        if (!platform::read_at(in.get(), copied, buffer.data(), buffer.size(), &got)) {
            return fail(error, "PAIR_SOURCE_COPY_FAILED");
        }
        if (got == 0) break;
        if (!platform::write_all(out.get(), buffer.data(), got)) {
            return fail(error, "PAIR_SOURCE_COPY_FAILED");
        }
        copied += got;
        if (copied > size_before) {
            grew = true;
            break;
        }
    }
    if (!platform::sync_handle(out.get())) return fail(error, "PAIR_SOURCE_COPY_FAILED");

    log_seal_pair_file_step("hash_after");
    std::string digest_after;
    std::uint64_t size_after = 0;
    std::string copy_digest;
    std::uint64_t copy_size = 0;
    if (!sha256_of_handle(in.get(), digest_after, size_after) ||
        !sha256_of_handle(out.get(), copy_digest, copy_size)) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }
    if (grew || size_after != size_before || digest_after != digest_before ||
        copy_size != size_before || copy_digest != digest_before) {
        return fail(error, "PAIR_SOURCE_CHANGED");
    }

    if (!platform::rename_at_replace(folder.get(), part_name, final_name) ||
        !platform::sync_handle(folder.get())) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }
    log_seal_pair_file_step("renamed");
    platform::FileStatus placed;
    if (!platform::status_at(folder.get(), final_name, false, placed) ||
        placed.kind != platform::FileKind::kRegular ||
        !placed.identity.same_as(out_status.identity)) {
        return fail(error, "PAIR_SOURCE_COPY_FAILED");
    }
    size = copy_size;
    sha256 = copy_digest;
    return true;
}

}  // namespace zediz::internal
