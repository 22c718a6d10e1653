#include "export/export_spool.h"

#include <cerrno>

#include <atomic>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

constexpr std::size_t kPiece = 1u << 20;
constexpr std::string_view kSpoolPrefix = "ZeDIZ_export_spool_";
std::atomic<std::uint64_t> g_spooled_stage_counter{0};

// Removes the regular files below `leaf` (never following a link) and then the folder.
void remove_spool_folder(pf::NativeHandle parent, const std::string& leaf) {
    pf::UniqueFd folder =
        pf::open_at(parent, leaf, pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    if (!folder.valid()) return;
    std::vector<NativePath> names;
    if (pf::list_directory_at(folder.get(), names)) {
        for (const NativePath& name : names) pf::remove_file_at(folder.get(), name);
    }
    if (entry_is_handle(parent, leaf, folder.get())) pf::remove_directory_at(parent, leaf);
}

bool fail(std::string* error, const std::string& token) {
    if (error != nullptr) *error = token;
    return false;
}

}  // namespace

ExportSqlSpool::~ExportSqlSpool() { remove(); }

bool ExportSqlSpool::open(const NativePath& task_folder, const std::string& generation) {
    remove();
    NativePath final_path;
    if (!open_pinned_directory(task_folder, task_fd_, final_path)) return false;
    std::vector<NativePath> names;
    if (!pf::list_directory_at(task_fd_.get(), names)) return false;
    for (const NativePath& name : names) {
        const std::string text = path_to_utf8(name);
        if (text.rfind(kSpoolPrefix, 0) == 0) remove_spool_folder(task_fd_.get(), text);
    }
    folder_leaf_ = std::string(kSpoolPrefix) + generation;
    if (!is_safe_leaf_name(folder_leaf_) || !pf::make_directory_at(task_fd_.get(), folder_leaf_)) {
        folder_leaf_.clear();
        return false;
    }
    folder_fd_ = pf::open_at(task_fd_.get(), folder_leaf_,
                             pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    if (!folder_fd_.valid()) {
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
    folder_fd_.reset();
    if (task_fd_.valid() && !folder_leaf_.empty())
        remove_spool_folder(task_fd_.get(), folder_leaf_);
    folder_leaf_.clear();
    task_fd_.reset();
}

bool write_staged_spooled_file(ExportStage* stage, const std::string& leaf,
                               const SpooledSql& spooled, std::string* error) {
    if (error != nullptr) error->clear();
    if (!is_export_owned_name(leaf)) return fail(error, "path_containment_violation");
    if (!check_export_stage(stage, error)) return false;
    const std::string temporary = "ZeDIZ_s_" + std::to_string(g_spooled_stage_counter.fetch_add(1));
    DurableFileWriter file;
    if (!file.create(stage->stage_handle, temporary)) return fail(error, "export_write_failed");
    NativePath file_final;
    if (!pf::handle_final_path(file.handle(), file_final) ||
        !same_normalized_path(file_final.parent_path(), stage->stage_path)) {
        file.abandon();
        return fail(error, "path_containment_violation");
    }
    std::vector<char> buffer(kPiece);
    Sha256 hash;
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (!pf::read_at(spooled.file.get(), offset, buffer.data(), buffer.size(), &got)) {
            return fail(error, "export_write_failed");
        }
        if (got == 0) break;
        hash.update(buffer.data(), got);
        if (!file.append(buffer.data(), got)) return fail(error, "export_write_failed");
        offset += got;
    }
    if (offset != spooled.size || hash.finish_hex() != spooled.sha256) {
        file.abandon();
        return fail(error, "export_write_failed");
    }
    if (!file.commit(leaf)) {
        using Step = DurableFileWriter::Step;
        switch (file.failed_step()) {
            case Step::rename:
                return fail(error,
                            file.failed_errno() == EEXIST
                                ? std::string("export_target_collision")
                                : "export_rename_failed_" + std::to_string(file.failed_errno()));
            case Step::identity:
                return fail(error, "path_containment_violation");
            case Step::close:
                return fail(error, "export_close_failed");
            default:
                return fail(error, "export_flush_failed");
        }
    }
    return check_export_stage(stage, error);
}

}  // namespace zediz::internal
