#pragma once
// SQL texts spooled to files under the task folder, so that a batch of large tables is never
// held in memory until publication. The spool folder is "ZeDIZ_export_spool_<generation>"
// directly below the task folder, locked (flock) while the spool lives; opening a spool first
// removes every unheld spool folder an earlier (killed) run left there, and the spool removes
// its own folder when it goes away.
//
// A spooled text is written through the durable-file primitive and then held open for
// reading; its size and SHA-256 are taken while it is written. The publisher streams it into
// the stage and hashes it again (write_staged_spooled_file): a different digest means the
// spool changed, and the file is refused.
//
// Thread-safety: a spool belongs to one export on one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/durable_file.h"
#include "foundation/export_stage.h"
#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"
#include "foundation/sha256.h"

namespace zediz::internal {

struct SpooledSql {
    platform::UniqueFd file;  // open for reading
    std::uint64_t size = 0;
    std::string sha256;
};

// One text spooled while it is being made: appended piece by piece, hashed as it goes, and
// finished into a SpooledSql. A stream dropped (or failed) before finish removes its partial
// file, so a table refused halfway leaves nothing in the spool. It must not outlive its spool.
class SpoolStream {
  public:
    SpoolStream(platform::NativeHandle folder, std::string name);
    SpoolStream(const SpoolStream&) = delete;
    SpoolStream& operator=(const SpoolStream&) = delete;

    // False once any write failed (the partial file is then already gone).
    bool append(std::string_view piece);
    // Null on any failure, past or present.
    std::shared_ptr<const SpooledSql> finish();

  private:
    platform::NativeHandle folder_;
    std::string name_;
    DurableFileWriter writer_;
    Sha256 hash_;
    std::uint64_t size_ = 0;
    bool ok_ = false;
};

class ExportSqlSpool {
  public:
    ExportSqlSpool() = default;
    ~ExportSqlSpool();
    ExportSqlSpool(const ExportSqlSpool&) = delete;
    ExportSqlSpool& operator=(const ExportSqlSpool&) = delete;

    // Pins `task_folder`, removes leftover spool folders and creates this generation's one.
    bool open(const NativePath& task_folder, const std::string& generation);
    // Spools one text; null on any failure.
    std::shared_ptr<const SpooledSql> spool(std::string_view sql);
    // Starts the next text as a stream; null when the spool is not open or the file cannot be
    // made.
    std::unique_ptr<SpoolStream> stream();
    // Removes every spooled file and the folder (also done by the destructor).
    void remove();

  private:
    platform::UniqueFd task_fd_;
    platform::UniqueFd folder_fd_;
    std::string folder_leaf_;
    std::uint64_t counter_ = 0;
};

// Streams the spooled text into the stage as `leaf` in 1 MiB pieces, hashing it again; the
// same steps and tokens as write_staged_file, plus "export_write_failed" when the bytes read
// differ from the spooled size or digest.
bool write_staged_spooled_file(ExportStage* stage, const std::string& leaf,
                               const SpooledSql& spooled, std::string* error);

}  // namespace zediz::internal
