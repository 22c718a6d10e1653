// Engine log files: line format, what is written and what is dropped, the log folder, and
// the small text helpers that travel with the logger.

#include "foundation/logger.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/task_run_state.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::run_command;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// Tests write through a logger, read the files back as lines and match them against a pattern with
// a variable time stamp. The fixture gives each test its own folder and the expected paths below
// it, and the remaining tests check the text helpers directly. A last line without its line feed
// gets a visible marker here, so an incomplete write fails the match instead of passing unnoticed.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A fragment to be joined with a level and a text; it includes the brackets and the blank after
// them.
const char* const kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";

class LoggerFiles : public ::testing::Test {
  protected:
    // Neither task nor 17 exists at the start, so making the logger has to create every level down
    // to logs.
    fs::path base() const { return tmp / "task" / "17"; }
    fs::path backend() const { return base() / "logs" / "backend.log"; }
    fs::path combined() const { return base() / "logs" / "combined.log"; }
    TempDir tmp;
};

TEST_F(LoggerFiles, WarningAndErrorWriteOnlyTheirFixedWords) {
    LoggerOwner logger = create_backend_logger(base().string());
    ASSERT_TRUE(fs::is_directory(base() / "logs"));  // parents made too
    EXPECT_FALSE(fs::exists(backend()));             // files appear with the first line
    EXPECT_EQ(logger->backend_log_path, backend().string());
    EXPECT_EQ(logger->combined_log_path, combined().string());

    // The message holds a word that is easy to search for; the check for it below shows that
    // caller text never reaches the backend file.
    log_warning(logger.get(), "secret path /home/user/db and a count 42");
    log_error(logger.get(), "reason text");

    std::vector<std::string> back = lines_of(backend());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(std::regex_match(back[0],
                                 std::regex(std::string(kStamp) + R"(\[WARN\] operation_warning)")))
        << back[0];
    EXPECT_TRUE(std::regex_match(back[1],
                                 std::regex(std::string(kStamp) + R"(\[ERROR\] operation_failed)")))
        << back[1];
    std::vector<std::string> comb = lines_of(combined());
    ASSERT_EQ(comb.size(), 2u);
    EXPECT_TRUE(std::regex_match(comb[0], std::regex(R"(\[backend\] )" + std::string(kStamp) +
                                                     R"(\[WARN\] operation_warning)")))
        << comb[0];
    EXPECT_EQ(read_file(backend()).find("secret"), std::string::npos);
    EXPECT_EQ(read_file(backend()).find('\r'), std::string::npos);
}

TEST_F(LoggerFiles, DebugInfoAndClosedLoggerWriteNothing) {
    LoggerOwner logger = create_backend_logger(base().string());
    log_debug(logger.get(), "debug");
    log_info(logger.get(), "info");
    EXPECT_FALSE(fs::exists(backend()));
    EXPECT_FALSE(fs::exists(combined()));
    // Error and warning would be written by an open logger, so the files still missing afterwards
    // show the effect of close and not of the level.
    logger->close();
    log_error(logger.get(), "after close");
    log_warning(logger.get(), "after close");
    EXPECT_FALSE(fs::exists(backend()));
    EXPECT_FALSE(fs::exists(combined()));
    log_error(nullptr, "no logger is no crash");
}

TEST_F(LoggerFiles, LinesAreAppendedBesideOtherWriters) {
    LoggerOwner logger = create_backend_logger(base().string());
    // The text has no line feed of its own; append_line_to_file must add it, or both entries would
    // come back as a single line.
    append_line_to_file(combined().string(), "[frontend] [2024-03-01 14:05:09.042] [INFO] ui.x y");
    log_error(logger.get(), "");
    std::vector<std::string> comb = lines_of(combined());
    ASSERT_EQ(comb.size(), 2u);
    EXPECT_EQ(comb[0], "[frontend] [2024-03-01 14:05:09.042] [INFO] ui.x y");
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_TRUE(comb[1].rfind("[backend] [", 0) == 0);
}

// The threshold, the text and the level name are chosen separately. The value 7 passes the
// threshold, gets the warning text because it isn't the error level, and takes INFO as the name
// for unknown values.
TEST_F(LoggerFiles, LevelsOutsideTheFourFollowTheirRules) {
    LoggerOwner logger = create_backend_logger(base().string());
    logger->write(static_cast<LogLevel>(-3), "x");  // like INFO: dropped
    EXPECT_FALSE(fs::exists(backend()));
    logger->write(static_cast<LogLevel>(7), "x");  // above ERROR: warning text, named INFO
    std::vector<std::string> back = lines_of(backend());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        back[0], std::regex(std::string(kStamp) + R"(\[INFO\] operation_warning)")));
}

TEST_F(LoggerFiles, UnwritableFileLosesOnlyItsLine) {
    LoggerOwner logger = create_backend_logger(base().string());
    // A folder of that name can't be opened for writing, so the backend line is lost; the combined
    // file must still get its own.
    fs::create_directory(backend());  // a folder where the backend file should be
    log_warning(logger.get(), "x");
    EXPECT_EQ(lines_of(combined()).size(), 1u);
}

TEST_F(LoggerFiles, LogFolderThatCannotBeMadeRaisesCreateDirectories) {
    // A regular file can't have children, so creating logs beneath it must fail, and the exception
    // has to carry the full path that was wanted.
    write_file(tmp / "file", "");
    try {
        create_backend_logger((tmp / "file").string());
        FAIL() << "no error raised";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos);
        EXPECT_EQ(e.path1(), tmp / "file" / "logs");
    }
    EXPECT_EQ(ensure_log_directory(base().string()), (base() / "logs").string());
}

TEST(LogTimestamp, MillisecondsHaveLeadingZerosAndLocalTimeMatchesDate) {
    using namespace std::chrono;
    // With no fraction in the base value, the milliseconds in the result come only from what is
    // added: 5 must print as 005.
    const std::int64_t second = 1709301909;  // a full second
    auto when = system_clock::time_point(seconds(second) + milliseconds(5));
    std::string stamp = format_log_timestamp(when);
    // The date command converts the same second with the machine's own time zone, so the expected
    // text holds in any zone.
    auto date = run_command("date -d @" + std::to_string(second) + " '+%Y-%m-%d %H:%M:%S'");
    ASSERT_EQ(date.exit_code, 0);
    // The command's output ends in a line feed, which is cut off before the fraction is appended.
    EXPECT_EQ(stamp, date.output.substr(0, date.output.size() - 1) + ".005");
    // 5 + 994 = 999, the largest fraction that stays within the second. Date, blank and time take
    // 10 + 1 + 8 = 19 characters, so the fraction starts at index 19.
    EXPECT_EQ(format_log_timestamp(when + milliseconds(994)).substr(19), ".999");
    EXPECT_TRUE(std::regex_match(format_log_timestamp(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST(LogText, LevelNamesTaskStateNamesAndTruncation) {
    EXPECT_STREQ(log_level_name(LogLevel::kDebug), "DEBUG");
    EXPECT_STREQ(log_level_name(LogLevel::kInfo), "INFO");
    EXPECT_STREQ(log_level_name(LogLevel::kWarn), "WARN");
    EXPECT_STREQ(log_level_name(LogLevel::kError), "ERROR");
    EXPECT_STREQ(log_level_name(static_cast<LogLevel>(4)), "INFO");

    // Value 8 is a declared state, SCAN_READY, yet it shares the name UNKNOWN with values outside
    // the enum such as 9 and -1.
    const std::pair<int, const char*> states[] = {
        {0, "PENDING"},    {1, "RUNNING"},   {2, "AWAITING_SELECTION"},
        {3, "PREVIEWING"}, {4, "EXPORTING"}, {5, "FINISHED"},
        {6, "FAILED"},     {7, "CANCELLED"}, {8, "UNKNOWN"},
        {9, "UNKNOWN"},    {-1, "UNKNOWN"}};
    for (const auto& [value, name] : states) {
        EXPECT_STREQ(task_state_name(static_cast<TaskRunState>(value)), name) << value;
    }
    EXPECT_EQ(static_cast<int>(TaskRunState::SCAN_READY), 8);

    // The limit counts the kept characters and not the dots: limit 4 turns ten characters into
    // seven. Text that fits, including empty text at limit 0, gets no dots.
    EXPECT_EQ(truncate_with_ellipsis("0123456789", 10), "0123456789");
    EXPECT_EQ(truncate_with_ellipsis("0123456789", 4), "0123...");
    EXPECT_EQ(truncate_with_ellipsis("0123456789", 0), "...");
    EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

}  // namespace
}  // namespace zediz::internal
