/*
 * Appends fixed warning and error lines to log files, opening the file anew for each line. The
 * log_ helpers pass a call on to Logger::write, which filters by level and closed state under the
 * mutex before write_line builds the text and appends it. Folder creation comes first and reports
 * failure by throwing; a later append that fails is dropped, so logging does not disturb the work
 * being logged.
 */
#include "foundation/logger.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

constexpr std::string_view kWarningText = "operation_warning";
constexpr std::string_view kFailureText = "operation_failed";
constexpr std::string_view kBackendTag = "backend";

// UTF-8 text of a path built from the caller's UTF-8; when the result is not strict UTF-8
// (the caller's own bytes were not), the bytes are kept as they are.
std::string utf8_text_of(const NativePath& path) {
    std::string text = path_to_utf8(path);
    return text.empty() ? path.string() : text;
}

}  // namespace

// Inside the initialisers the bare names mean the parameters, which hide the members, so each move
// takes from the argument.
Logger::Logger(std::string backend_log_path, std::string combined_log_path, bool write_combined)
    : backend_log_path(std::move(backend_log_path)),
      combined_log_path(std::move(combined_log_path)),
      write_combined(write_combined) {}

void Logger::write(LogLevel level, std::string_view /*message: never written*/) {
    std::lock_guard<std::mutex> lock(mutex);
    // Compared as a number because values outside the enumerators are accepted. Negative ones are
    // dropped with DEBUG and INFO; 4 would be written with the warning text under the label INFO.
    auto value = static_cast<std::int32_t>(level);
    if (closed || value <= 1) {
        return;
    }
    write_line(level, value == 3 ? kFailureText : kWarningText, kBackendTag);
}

// Taking the mutex makes close wait for a line in progress. Closing twice is harmless, and there
// is no file to close because none stays open between lines.
void Logger::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
}

void Logger::write_line(LogLevel level, std::string_view text, std::string_view source_tag) {
    std::string line;
    // A WARN or ERROR line comes to 50 bytes, 23 of them the timestamp, so this avoids regrowth.
    line.reserve(64);
    line += '[';
    line += format_log_timestamp();
    line += "] [";
    line += log_level_name(level);
    line += "] ";
    line += text;
    // The line is built once, so both files carry the same timestamp. A failure here returns
    // normally, and the combined file still gets its turn.
    append_line_to_file(backend_log_path, line);
    if (write_combined) {
        std::string tagged;
        tagged.reserve(line.size() + source_tag.size() + 3);
        tagged += '[';
        tagged += source_tag;
        tagged += "] ";
        tagged += line;
        append_line_to_file(combined_log_path, tagged);
    }
}

void destroy_logger(Logger* logger) { delete logger; }

std::string ensure_log_directory(std::string_view base_folder_utf8) {
    NativePath logs;
    try {
        // A NUL byte in the folder text makes utf8_to_path throw. It is turned into
        // filesystem_error so that callers have one exception type to handle for a bad folder; no
        // path is attached because none was built.
        logs = utf8_to_path(base_folder_utf8) / "logs";
    } catch (const std::invalid_argument&) {
        throw std::filesystem::filesystem_error("create_directories",
                                                std::make_error_code(std::errc::invalid_argument));
    }
    int error = 0;
    if (!platform::make_directories(logs, &error)) {
        // The platform layer reports errno values, which the generic category interprets.
        throw std::filesystem::filesystem_error("create_directories", logs,
                                                std::error_code(error, std::generic_category()));
    }
    return utf8_text_of(logs);
}

LoggerOwner create_backend_logger(std::string_view base_folder_utf8) {
    // The folder must exist before the first write, because appending creates a missing file but
    // not its parent folder.
    NativePath logs = utf8_to_path(ensure_log_directory(base_folder_utf8));
    return LoggerOwner(
        new Logger(utf8_text_of(logs / "backend.log"), utf8_text_of(logs / "combined.log"), true));
}

void log_debug(Logger* logger, std::string_view message) {
    // A null logger means logging is off, so callers need no check of their own; the three helpers
    // below follow the same rule.
    if (logger != nullptr) logger->write(LogLevel::kDebug, message);
}
void log_info(Logger* logger, std::string_view message) {
    if (logger != nullptr) logger->write(LogLevel::kInfo, message);
}
void log_warning(Logger* logger, std::string_view message) {
    if (logger != nullptr) logger->write(LogLevel::kWarn, message);
}
void log_error(Logger* logger, std::string_view message) {
    if (logger != nullptr) logger->write(LogLevel::kError, message);
}

void append_line_to_file(const std::string& utf8_path, std::string_view text) {
    try {
        platform::UniqueFd file =
            platform::open_at(platform::kNoHandle, utf8_to_path(utf8_path),
                              platform::kOpenWrite | platform::kOpenCreate | platform::kOpenAppend);
        if (!file) {
            return;
        }
        std::string line;
        line.reserve(text.size() + 1);
        line += text;
        line += '\n';
        // One write on an append-mode file: concurrent appenders (the UI's writer included)
        // can interleave only between whole lines.
        platform::write_all(file.get(), line.data(), line.size());
    } catch (...) {
        // A path the OS cannot take loses the line, like a file that cannot be opened.
    }
}

std::string format_log_timestamp() {
    return format_log_timestamp(std::chrono::system_clock::now());
}

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
    // floor rounds down where a cast would round toward zero, keeping the remainder non-negative
    // before 1970: -1500 ms becomes -2 s and 500 ms, not -1 s and -500 ms.
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = (since_epoch - whole_seconds).count();  // 0..999
    time_t seconds_value = static_cast<time_t>(whole_seconds.count());
    struct tm local {};
    char text[40];
    // localtime_r fills the caller's own struct, so concurrent loggers share no buffer. The
    // fallback text has the same 23-character width as a real timestamp, which keeps the line
    // layout intact.
    if (::localtime_r(&seconds_value, &local) == nullptr ||
        ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "0000-00-00 00:00:00.000";
    }
    char millis_text[8];
    std::snprintf(millis_text, sizeof millis_text, ".%03d", static_cast<int>(millis));
    return std::string(text) + millis_text;
}

const char* log_level_name(LogLevel level) {
    switch (static_cast<std::int32_t>(level)) {
        case 0:
            return "DEBUG";
        case 2:
            return "WARN";
        case 3:
            return "ERROR";
        default:
            return "INFO";
    }
}

// The limit does not count the dots, so the result can reach limit + 3 bytes: "abcdef" with limit
// 4 gives "abcd...", which is longer than the input.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::string out(text.substr(0, limit));
    out += "...";
    return out;
}

}  // namespace zediz::internal
