#pragma once
// The atomic export writer of write_export_file_atomically (export/export_documents.h) in its
// three moves, for a caller that makes the content while it writes it: open proves the place
// and creates the temporary file (unnamed, or the locked ".partial" where the file system has
// no unnamed files), append writes, publish flushes and gives the final name. Until publish
// succeeded nothing is visible under the final name; a writer dropped, failed or abandoned
// before that leaves no temporary file. Tokens as write_export_file_atomically's.
//
// Thread-safety: a writer belongs to one thread.

#include <cstddef>
#include <string>

#include "foundation/durable_file.h"
#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

class ExportFileWriter {
  public:
    ExportFileWriter() = default;
    ExportFileWriter(const ExportFileWriter&) = delete;
    ExportFileWriter& operator=(const ExportFileWriter&) = delete;

    // Steps 1 to 3 (the folder is created with its missing parents when absent).
    bool open(const NativePath& folder, const std::string& file_name, std::string& error);
    // False with the disk's token once a write failed; the file is then abandoned.
    bool append(const void* data, std::size_t size, std::string& error);
    // Step 4; `final_path` is set on success.
    bool publish(NativePath& final_path, std::string& error);
    void abandon();

  private:
    platform::UniqueFd pinned_;
    DurableFileWriter file_;
    NativePath resolved_;
    std::string file_name_;
    bool open_ = false;
};

}  // namespace zediz::internal
