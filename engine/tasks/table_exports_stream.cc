/*
 * Turns recovered rows into the text of a SQL script, one row at a time, and hands the text on in
 * pieces to a spool stream, to a callback or to neither. One sink does this for three uses: a live
 * recovery that pushes its rows in, a dry check of rows already held, and the writing of held rows
 * into an atomic export file. The sink relies on order: the recovery verdict must be in the result
 * before finish() reads it, and finish() comes after the last row. The folder undo at the end
 * shares nothing with the sink.
 */
#include "tasks/table_exports_stream.h"

#include <filesystem>
#include <functional>
#include <new>
#include <string_view>
#include <stdexcept>
#include <utility>

#include "export/export_documents.h"
#include "recovery/sql_dump_writer.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kPiece = 1u << 20;

// Renders and writes rows as they come; stops rendering (and drops the partial file) at the
// first refusal, the first failed write or the first row past the limit, but keeps counting
// so that the verdict can still be the road's. Without a spool stream or an output the
// script is rendered and dropped piece by piece (a check before a file is made).
class SqlStreamSink final : public RecoveredRowSink {
  public:
    using Output = std::function<bool(std::string_view)>;

    // The script's opening is rendered here, before any row arrives; if that is refused, the later
    // rows are only counted.
    SqlStreamSink(const TableDescriptor& descriptor, std::unique_ptr<SpoolStream> file,
                  Output output = nullptr)
        : file_(std::move(file)), output_(std::move(output)) {
        guarded([&] { rendering_ = renderer_.begin(descriptor, buffer_); });
        if (!rendering_) stop();
    }

    void take(RecoveredRow&& row) override {
        const RecoveredRow held = std::move(row);  // freed when this call ends
        take_copy(held);
    }

    void take_copy(const RecoveredRow& row) {
        ++rows_;
        if (!rendering_) return;
        // Row 1000000 is still rendered; row 1000001 stops the sink, and since the recovery cap is
        // 1000001 the count can reach the value over_limit() looks for.
        if (rows_ > kExportRowLimit) {
            stop();
            return;
        }
        guarded([&] { rendering_ = renderer_.add_row(row, buffer_); });
        if (!rendering_) {
            stop();
            return;
        }
        if (buffer_.size() >= kPiece) flush();
    }

    // Fills everything but `recovered`.
    void finish(StreamedTableSql& out) {
        out.rows = rows_;
        out.write_failed = write_failed_;
        // Both tests need values set earlier: `recovered` by the caller and `rows` two lines
        // above. Leaving here keeps `rendered` false and `spooled` null.
        if (!out.recovered.ok || out.over_limit()) return;
        out.rendered = rendering_;
        if (!rendering_) {
            out.render_error = token_ != nullptr ? token_ : "sql_render_failed";
            return;
        }
        out.rows_left_out = renderer_.rows_left_out();
        flush();
        // Copied a second time because the flush of the last, shorter piece can be the first one
        // the output refuses.
        out.write_failed = write_failed_;
        if (file_ != nullptr) out.spooled = file_->finish();
        file_.reset();
    }

    bool write_failed() const { return write_failed_; }

  private:
    template <typename F>
    void guarded(F&& f) {
        // Running out of memory while rendering becomes a refusal with its own token, so the sink
        // can go on counting; other exceptions pass through to the caller.
        try {
            f();
            if (!rendering_) token_ = renderer_.error_token();
        } catch (const std::bad_alloc&) {
            rendering_ = false;
            token_ = "export_write_failed";
        } catch (const std::length_error&) {
            rendering_ = false;
            token_ = "export_write_failed";
        }
    }

    void flush() {
        // Dropping the stream after a failed append leaves `spooled` null at the end, while
        // rendering and the output carry on.
        if (file_ != nullptr && !file_->append(buffer_)) file_.reset();
        if (output_ && !write_failed_ && !output_(buffer_)) write_failed_ = true;
        buffer_.clear();
    }

    void stop() {
        rendering_ = false;
        file_.reset();
        // Swapping with an empty string gives the memory back, which clear() would not do.
        std::string().swap(buffer_);
    }

    SqlDumpRenderer renderer_;
    std::unique_ptr<SpoolStream> file_;
    Output output_;
    std::string buffer_;
    bool rendering_ = false;
    bool write_failed_ = false;
    const char* token_ = nullptr;
    std::uint64_t rows_ = 0;
};

}  // namespace

StreamedTableSql stream_export_table_sql(TaskState& task, const TableDescriptor& descriptor,
                                         ExportTableKind kind, const ProgressAdapter* relay,
                                         ExportSqlSpool* spool, const SqlPieceOutput& output) {
    StreamedTableSql out;
    SqlStreamSink sink(descriptor, spool != nullptr ? spool->stream() : nullptr, output);
    out.recovered = recover_export_table_rows(task, descriptor, kind, relay, kExportRowCap, &sink);
    sink.finish(out);
    if (out.rendered) log_rows_left_out(out.rows_left_out);
    return out;
}

StreamedTableSql check_held_rows_sql(const TableDescriptor& descriptor,
                                     const std::vector<RecoveredRow>& rows) {
    StreamedTableSql out;
    // No recovery runs here, so the verdict is set by hand; otherwise finish() would return before
    // it reported the rendering.
    out.recovered.ok = true;
    SqlStreamSink sink(descriptor, nullptr);
    for (const RecoveredRow& row : rows) sink.take_copy(row);
    sink.finish(out);
    return out;
}

bool write_held_rows_file(const NativePath& folder, const std::string& file_name,
                          const TableDescriptor& descriptor, const std::vector<RecoveredRow>& rows,
                          NativePath& final_path, std::string& error) {
    return write_export_file_atomically_with(
        folder, file_name,
        [&](const StagedContentAppend& append) {
            SqlStreamSink sink(descriptor, nullptr, [&append](std::string_view piece) {
                return append(piece.data(), piece.size());
            });
            StreamedTableSql out;
            out.recovered.ok = true;
            for (const RecoveredRow& row : rows) {
                sink.take_copy(row);
                if (sink.write_failed()) return false;
            }
            sink.finish(out);
            // Too many rows also end up false here, because finish() then leaves `rendered` unset.
            return out.rendered && !sink.write_failed();
        },
        final_path, error);
}

CreatedFoldersUndo::CreatedFoldersUndo(const NativePath& folder) {
    std::error_code ec;
    // Must run before the folders are made. With only /a present, /a/b/c records /a/b/c and then
    // /a/b. Links are not followed, so a dangling link counts as present.
    for (NativePath p = folder.lexically_normal(); !p.empty() && p != p.parent_path();
         p = p.parent_path()) {
        if (std::filesystem::symlink_status(p, ec).type() !=
            std::filesystem::file_type::not_found) {
            break;
        }
        missing_.push_back(p);
    }
}

CreatedFoldersUndo::~CreatedFoldersUndo() {
    std::error_code ec;
    // Going deepest first lets a parent become empty before its own turn; errors are dropped
    // because a destructor has nobody to report to.
    for (const NativePath& p : missing_) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)) &&
            std::filesystem::is_empty(p, ec)) {
            std::filesystem::remove(p, ec);
        }
    }
}

}  // namespace zediz::internal
