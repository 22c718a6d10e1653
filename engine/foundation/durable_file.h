#pragma once
// Writing one new file durably below a pinned folder: the file appears under its final name
// whole, flushed, and provably the file that was written, or not at all.
//
//   1. create:  a new temporary entry below the folder's descriptor (O_CREAT|O_EXCL|O_NOFOLLOW;
//               an existing entry or a link is refused). The caller chooses the name.
//      or create_unnamed: a file with no name at all in the folder (O_TMPFILE), so that not
//               even a process killed in the middle leaves anything behind.
//   2. append:  write loop (short writes retried).
//   3. commit:  fdatasync; renameat2(RENAME_NOREPLACE) to the final name, or for an unnamed
//               file linkat, which never replaces either; the entry now under the final name
//               must be the held file (same st_dev/st_ino); fsync of the folder, so the new
//               name itself is durable.
//
// A writer abandoned before its commit succeeded (explicitly or by its destructor) unlinks the
// temporary entry when that name still leads to the held file, so a failed file never stays
// behind under its temporary name (an unnamed file simply goes with its descriptor). After a
// failed identity check nothing is unlinked: the final name no longer leads to the file
// written.
//
// Fault injection (test builds): "durable_file.create", "durable_file.write", "durable_file.flush",
// "durable_file.rename", "durable_file.folder_flush" fail their step with EIO (the rename point
// also stands for the link of an unnamed file).
//
// Thread-safety: a writer belongs to one thread. The folder descriptor is not owned and must
// stay open for the writer's life.

#include <cstddef>
#include <string>

#include "foundation/platform/platform.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

// True when the entry `name` below `folder` is, right now, the object open as `handle` (the
// entry itself, a link is never followed). Throws only for a name holding a NUL byte.
bool entry_is_handle(platform::NativeHandle folder, const std::string& name,
                     platform::NativeHandle handle);

class DurableFileWriter {
  public:
    // The step that failed last.
    enum class Step { none, create, write, flush, rename, identity, folder_flush, close };

    DurableFileWriter() = default;
    ~DurableFileWriter();
    DurableFileWriter(const DurableFileWriter&) = delete;
    DurableFileWriter& operator=(const DurableFileWriter&) = delete;

    // Step 1. False (Step::create) when the entry exists, is a link, or cannot be made.
    bool create(platform::NativeHandle folder, const std::string& temporary_name);
    // Step 1 without a name. False (Step::create) with the OS's errno; EOPNOTSUPP, EISDIR or
    // EINVAL mean the file system has no unnamed files and the caller may fall back to create.
    bool create_unnamed(platform::NativeHandle folder);
    // Step 2. False (Step::write) on a failed write; the writer is then abandoned.
    bool append(const void* data, std::size_t size);
    // Step 3. On failure the step tells which; EEXIST at Step::rename is a collision with an
    // existing final name. Before the rename succeeded the writer is abandoned.
    bool commit(const std::string& final_name);
    // Unlinks the temporary entry if it is still the held file, and closes the file.
    void abandon();

    // The open file while created and not yet committed or abandoned (-1 otherwise).
    platform::NativeHandle handle() const { return file_.get(); }
    Step failed_step() const { return step_; }
    // errno of the failed step (EIO for an injected fault, 0 for the identity check).
    int failed_errno() const { return errno_; }

  private:
    bool fail(Step step, int error);

    platform::NativeHandle folder_ = platform::kNoHandle;
    platform::UniqueFd file_;
    std::string temporary_name_;  // empty for an unnamed file
    bool renamed_ = false;
    Step step_ = Step::none;
    int errno_ = 0;
};

}  // namespace zediz::internal
