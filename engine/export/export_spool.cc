#include "export/export_spool.h"

#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

constexpr std::size_t kPiece = 1u << 20;

}  // namespace

ExportSqlSpool::~ExportSqlSpool() { remove(); }

bool ExportSqlSpool::open(const NativePath& task_folder, const std::string& generation) {
    remove();
    NativePath final_path;
    if (!open_pinned_directory(task_folder, task_fd_, final_path)) return false;
    // A spool another export of this task holds (in another process) stays.
    remove_abandoned_export_spools(task_fd_.get());
    folder_leaf_ = export_spool_leaf(generation);
    if (!is_safe_leaf_name(folder_leaf_) || !pf::make_directory_at(task_fd_.get(), folder_leaf_)) {
        folder_leaf_.clear();
        return false;
    }
    folder_fd_ = pf::open_at(task_fd_.get(), folder_leaf_,
                             pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    if (!folder_fd_.valid() || !take_export_owner_lock(folder_fd_.get())) {
        remove();
        return false;
    }
    return true;
}

std::shared_ptr<const SpooledSql> ExportSqlSpool::spool(std::string_view sql) {
    if (!folder_fd_.valid()) return nullptr;
    const std::string name = "sql_" + std::to_string(counter_++);
    Sha256 hash;
    DurableFileWriter writer;
    if (!writer.create(folder_fd_.get(), name + ".part")) return nullptr;
    for (std::size_t offset = 0; offset < sql.size();) {
        const std::size_t piece = std::min(kPiece, sql.size() - offset);
        hash.update(sql.data() + offset, piece);
        if (!writer.append(sql.data() + offset, piece)) return nullptr;
        offset += piece;
    }
    if (!writer.commit(name)) return nullptr;
    auto spooled = std::make_shared<SpooledSql>();
    spooled->file = pf::open_at(folder_fd_.get(), name, pf::kOpenRead | pf::kOpenNoFollow);
    if (!spooled->file.valid() || !file_has_expected_attributes(spooled->file.get(), false)) {
        return nullptr;
    }
    spooled->size = sql.size();
    spooled->sha256 = hash.finish_hex();
    return spooled;
}

void ExportSqlSpool::remove() {
    folder_fd_.reset();  // gives up the lock, so the removal below may take it
    if (task_fd_.valid() && !folder_leaf_.empty()) {
        remove_unheld_folder(task_fd_.get(), folder_leaf_, is_export_spool_entry_name);
    }
    folder_leaf_.clear();
    task_fd_.reset();
}

bool write_staged_spooled_file(ExportStage* stage, const std::string& leaf,
                               const SpooledSql& spooled, std::string* error) {
    // The spool is read back and hashed again while it streams into the stage: a spool that
    // changed since it was written fails the file before its rename.
    return write_staged_file_with(
        stage, leaf,
        [&spooled](const StagedContentAppend& append) {
            std::vector<char> buffer(kPiece);
            Sha256 hash;
            std::uint64_t offset = 0;
            for (;;) {
                std::size_t got = 0;
                if (!pf::read_at(spooled.file.get(), offset, buffer.data(), buffer.size(), &got)) {
                    return false;
                }
                if (got == 0) break;
                hash.update(buffer.data(), got);
                if (!append(buffer.data(), got)) return false;
                offset += got;
            }
            return offset == spooled.size && hash.finish_hex() == spooled.sha256;
        },
        error);
}

}  // namespace zediz::internal
