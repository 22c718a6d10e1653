/*
 * Keeps rendered SQL texts on disk until they are published. Opening pins the task folder and
 * holds one locked spool folder; each text then becomes a numbered file there, hashed as it is
 * written, and finishing it yields a read handle with size and digest. That handle is what the
 * staging function copies from. Streams borrow the folder handle, so the spool has to be opened
 * before them and outlive them.
 */
#include "export/export_spool.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

// 1,048,576 bytes: the upper bound of one hash and write step, and the size of the read buffer
// when staging.
constexpr std::size_t kPiece = 1u << 20;

}  // namespace

ExportSqlSpool::~ExportSqlSpool() { remove(); }

bool ExportSqlSpool::open(const NativePath& task_folder, const std::string& generation) {
    // Reopening drops the previous folder first, so one object never holds two spools.
    remove();
    NativePath final_path;
    if (!open_pinned_directory(task_folder, task_fd_, final_path)) return false;
    // A spool another export of this task holds (in another process) stays.
    remove_abandoned_export_spools(task_fd_.get());
    folder_leaf_ = export_spool_leaf(generation);
    if (!is_safe_leaf_name(folder_leaf_) || !pf::make_directory_at(task_fd_.get(), folder_leaf_)) {
        // Forgetting the name keeps a later remove() from deleting a folder that this object did
        // not create.
        folder_leaf_.clear();
        return false;
    }
    folder_fd_ = pf::open_at(task_fd_.get(), folder_leaf_,
                             pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    if (!folder_fd_.valid() || !take_export_owner_lock(folder_fd_.get())) {
        // From here on the folder is this object's own, so a failure removes it instead of only
        // forgetting its name.
        remove();
        return false;
    }
    return true;
}

SpoolStream::SpoolStream(pf::NativeHandle folder, std::string name)
    : folder_(folder), name_(std::move(name)) {
    // The text grows under the ".part" name and gets its plain name only when finish() commits it.
    ok_ = writer_.create(folder_, name_ + ".part");
}

bool SpoolStream::append(std::string_view piece) {
    // A piece of 2.5 MiB goes out as 1, 1 and 0.5 MiB. An empty piece skips the loop and just
    // reports whether the stream is still good.
    for (std::size_t offset = 0; ok_ && offset < piece.size();) {
        const std::size_t n = std::min(kPiece, piece.size() - offset);
        hash_.update(piece.data() + offset, n);
        ok_ = writer_.append(piece.data() + offset, n);
        offset += n;
    }
    if (ok_) size_ += piece.size();
    return ok_;
}

std::shared_ptr<const SpooledSql> SpoolStream::finish() {
    if (!ok_) return nullptr;
    // Cleared before the commit, so a second finish() returns null and a later append() is
    // refused.
    ok_ = false;
    if (!writer_.commit(name_)) return nullptr;
    auto spooled = std::make_shared<SpooledSql>();
    spooled->file = pf::open_at(folder_, name_, pf::kOpenRead | pf::kOpenNoFollow);
    if (!spooled->file.valid() || !file_has_expected_attributes(spooled->file.get(), false)) {
        return nullptr;
    }
    spooled->size = size_;
    spooled->sha256 = hash_.finish_hex();
    return spooled;
}

std::unique_ptr<SpoolStream> ExportSqlSpool::stream() {
    if (!folder_fd_.valid()) return nullptr;
    auto stream = std::make_unique<SpoolStream>(folder_fd_.get(),
                                                "sql_" + std::to_string(counter_++));
    // The empty append writes nothing; it only asks whether the constructor managed to create the
    // file.
    if (!stream->append({})) return nullptr;
    return stream;
}

std::shared_ptr<const SpooledSql> ExportSqlSpool::spool(std::string_view sql) {
    std::unique_ptr<SpoolStream> text = stream();
    if (text == nullptr || !text->append(sql)) return nullptr;
    return text->finish();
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
