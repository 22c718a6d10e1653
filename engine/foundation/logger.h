#pragma once
// The engine's log files. A Logger owns the two files of one base folder (the work root or a
// task folder): `<base>/logs/backend.log` and `<base>/logs/combined.log`, which the UI
// appends to as well. Only WARN and ERROR produce a line, and its text is one fixed word per
// level ("operation_warning", "operation_failed"), never the caller's message: paths,
// counts and reasons stay out of the files. Lines look like
//     [2024-03-01 14:05:09.042] [WARN] operation_warning
// in backend.log and the same behind "[backend] " in combined.log, each ending in one LF.
//
// Thread-safety: any thread may write to any logger; the logger's mutex serialises writes
// and close, and each line is appended with one write call on a file opened for appending,
// so lines never interleave inside a line. The current logger (current_logger.h) is
// per thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zediz::internal {

// A 32-bit level; values other than these four are accepted (named "INFO"; above ERROR
// they write the warning text).
enum class LogLevel : std::int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class Logger {
  public:
    Logger(std::string backend_log_path, std::string combined_log_path, bool write_combined);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends the level's fixed line for WARN and above; nothing for DEBUG and INFO, and
    // nothing at all once closed. `message` is never written. A file that cannot be opened
    // loses its line silently; the other file is still tried.
    void write(LogLevel level, std::string_view message);
    // Final: after close nothing more is written. A write already holding the mutex ends first.
    void close();

    std::mutex mutex;
    const std::string backend_log_path;
    const std::string combined_log_path;
    const bool write_combined;
    bool closed = false;  // guarded by mutex

  private:
    // Formats and appends one line; called with the mutex held.
    void write_line(LogLevel level, std::string_view text, std::string_view source_tag);
};

void destroy_logger(Logger* logger);

struct LoggerDeleter {
    void operator()(Logger* logger) const { destroy_logger(logger); }
};
using LoggerOwner = std::unique_ptr<Logger, LoggerDeleter>;

// The logger of a base folder: creates `<base>/logs` with its missing parents and answers a
// logger writing to both files (they appear with the first line). Throws
// std::filesystem::filesystem_error ("create_directories", with the path) when the folder
// cannot be created.
LoggerOwner create_backend_logger(std::string_view base_folder_utf8);
// Creates `<base>/logs` with any missing parents and answers its UTF-8 path; throws as above.
std::string ensure_log_directory(std::string_view base_folder_utf8);

void log_debug(Logger* logger, std::string_view message);
void log_info(Logger* logger, std::string_view message);
void log_warning(Logger* logger, std::string_view message);
void log_error(Logger* logger, std::string_view message);

// Appends `text` and one LF to the file (created when missing), in one write call; nothing
// happens and nothing is reported when the file cannot be opened or written.
void append_line_to_file(const std::string& utf8_path, std::string_view text);

// Local time as "%Y-%m-%d %H:%M:%S.mmm" (milliseconds with leading zeros), of now or of
// the given instant.
std::string format_log_timestamp();
std::string format_log_timestamp(std::chrono::system_clock::time_point when);

// "DEBUG", "INFO", "WARN", "ERROR"; any other value is "INFO".
const char* log_level_name(LogLevel level);

// The text, or its first `limit` bytes followed by "..." when it is longer (a multi-byte
// UTF-8 character at the cut may be split).
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace zediz::internal
