/*
 * Writes a file under a temporary name or none, and gives it its final name only after its data is
 * flushed. The calls run create or create_unnamed, then append any number of times, then commit,
 * all sharing the held descriptor and the renamed_ flag. That flag divides the cleanup: before it
 * is set, a failure goes through abandon, which may unlink the temporary entry; afterwards the
 * descriptor is just closed and the final name is left alone.
 */
#include "foundation/durable_file.h"

#include <cerrno>

#include "foundation/paths.h"
#include "foundation/test_hooks.h"

namespace zediz::internal {

namespace pf = platform;

bool entry_is_handle(pf::NativeHandle folder, const std::string& name, pf::NativeHandle handle) {
    pf::FileStatus entry;
    if (!pf::status_at(folder, utf8_to_path(name), false, entry)) return false;
    // The open handle keeps its inode from being reused, so a match cannot come from a later file
    // that was given the same number.
    return entry.identity.same_as(pf::identity_of_handle(handle));
}

DurableFileWriter::~DurableFileWriter() {
    if (file_ && !renamed_) abandon();
}

bool DurableFileWriter::fail(Step step, int error) {
    step_ = step;
    errno_ = error;
    // A later append or commit then finds no open file and replaces the recorded step and errno
    // with its own, EBADF.
    if (!renamed_) abandon();
    return false;
}

bool DurableFileWriter::create(pf::NativeHandle folder, const std::string& temporary_name) {
    // Must come before the assignments below, since it cleans up a previous file through the old
    // folder and name.
    abandon();
    folder_ = folder;
    temporary_name_ = temporary_name;
    renamed_ = false;
    step_ = Step::none;
    errno_ = 0;
    int error = 0;
    if (test_hook_fails("durable_file.create")) {
        step_ = Step::create;
        errno_ = EIO;
        return false;
    }
    try {
        file_ = pf::open_at(folder, utf8_to_path(temporary_name),
                            pf::kOpenWrite | pf::kOpenCreateNew | pf::kOpenNoFollow, &error);
    } catch (...) {
        error = EINVAL;  // a name no OS call can carry
    }
    if (!file_) {
        step_ = Step::create;
        errno_ = error;
        return false;
    }
    return true;
}

bool DurableFileWriter::create_unnamed(pf::NativeHandle folder) {
    abandon();
    folder_ = folder;
    // The empty name makes commit link instead of rename, and abandon skip the unlink.
    temporary_name_.clear();
    renamed_ = false;
    step_ = Step::none;
    errno_ = 0;
    if (test_hook_fails("durable_file.create")) {
        step_ = Step::create;
        errno_ = EIO;
        return false;
    }
    int error = 0;
    file_ = pf::create_unnamed_file_at(folder, &error);
    if (!file_) {
        step_ = Step::create;
        errno_ = error;
        return false;
    }
    return true;
}

bool DurableFileWriter::append(const void* data, std::size_t size) {
    if (!file_ || renamed_) return fail(Step::write, EBADF);
    int error = 0;
    if (test_hook_fails("durable_file.write")) return fail(Step::write, EIO);
    if (!pf::write_all(file_.get(), data, size, &error)) return fail(Step::write, error);
    return true;
}

bool DurableFileWriter::commit(const std::string& final_name) {
    if (!file_ || renamed_) return fail(Step::rename, EBADF);
    int error = 0;
    if (test_hook_fails("durable_file.flush")) return fail(Step::flush, EIO);
    // Flushing before the rename keeps the final name from leading to unwritten data after a
    // crash.
    if (!pf::sync_handle_data(file_.get(), &error)) return fail(Step::flush, error);
    if (test_hook_fails("durable_file.rename")) return fail(Step::rename, EIO);
    try {
        const bool named =
            temporary_name_.empty()
                ? pf::link_unnamed_file_at(file_.get(), folder_, utf8_to_path(final_name), &error)
                : pf::rename_at_no_replace(folder_, utf8_to_path(temporary_name_), folder_,
                                           utf8_to_path(final_name), &error);
        if (!named) return fail(Step::rename, error);
    } catch (...) {
        return fail(Step::rename, EINVAL);
    }
    // Set before the identity check, so that no later failure tries to unlink anything.
    renamed_ = true;
    if (!entry_is_handle(folder_, final_name, file_.get())) {
        file_.reset();
        step_ = Step::identity;
        errno_ = 0;
        return false;
    }
    // The rename is durable only once the folder's entries are on disk.
    if (test_hook_fails("durable_file.folder_flush")) {
        file_.reset();
        return fail(Step::folder_flush, EIO);
    }
    if (!pf::sync_handle(folder_, &error)) {
        file_.reset();
        return fail(Step::folder_flush, error);
    }
    if (const int close_error = file_.close(); close_error != 0) {
        // The renamed and flushed entry stays in place even though the answer is false.
        return fail(Step::close, close_error);
    }
    return true;
}

void DurableFileWriter::abandon() {
    if (!file_) return;
    if (!renamed_ && !temporary_name_.empty()) {
        try {
            // Another file may have taken the temporary name by now, and it must not be deleted.
            if (entry_is_handle(folder_, temporary_name_, file_.get())) {
                pf::remove_file_at(folder_, utf8_to_path(temporary_name_));
            }
        } catch (...) {
            // the name could never have been created
        }
    }
    file_.reset();
}

}  // namespace zediz::internal
