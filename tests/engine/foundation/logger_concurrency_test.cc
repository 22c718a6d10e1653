// Loggers under several threads: whole lines only, and a current logger per thread.

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::read_file;
using zediz::testing::TempDir;

// The first test lets eight threads share one logger, joins them, then checks both files line by
// line for torn or lost output. The second steps two threads through a handshake of two atomic
// flags, so that both have a logger installed at the same moment and each still sees its own.
TEST(LoggerConcurrency, EightThreadsWriteOnlyWholeLines) {
    TempDir tmp;
    LoggerOwner logger = create_backend_logger(tmp.path().string());
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Installed inside the thread because the current logger is per thread; a scope opened
            // by the main thread would leave this one with null.
            ScopedCurrentLogger scope(logger.get());
            for (int i = 0; i < kLines; ++i) {
                // Adding t shifts the pattern between neighbours: at i = 0 thread 0 warns while
                // thread 1 reports an error, so lines of different length compete.
                if ((i + t) % 2 == 0) {
                    log_warning(current_logger(), "w");
                } else {
                    log_error(current_logger(), "e");
                }
                // These calls must add nothing, which is why 8 * 1000 = 8000 lines are expected
                // and not 16000.
                log_info(current_logger(), "dropped");
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // The prefix is optional so that one pattern fits both files. A match must cover the whole
    // line, so two lines run together or a cut one count as bad.
    const std::regex line(R"((\[backend\] )?\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
                          R"((\[WARN\] operation_warning|\[ERROR\] operation_failed))");
    for (const char* name : {"backend.log", "combined.log"}) {
        SCOPED_TRACE(name);
        std::string text = read_file(tmp / "logs" / name);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::size_t start = 0, count = 0, bad = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (!std::regex_match(text.substr(start, end - start), line)) ++bad;
            ++count;
            start = end + 1;
        }
        EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
        EXPECT_EQ(bad, 0u);
    }
}

TEST(LoggerConcurrency, CurrentLoggerBelongsToOneThread) {
    TempDir tmp;
    LoggerOwner mine = create_backend_logger((tmp / "a").string());
    LoggerOwner theirs = create_backend_logger((tmp / "b").string());
    EXPECT_EQ(current_logger(), nullptr);
    Logger* previous = install_current_logger(mine.get());
    EXPECT_EQ(previous, nullptr);

    std::atomic<bool> installed{false}, checked{false};
    // A non-null start value, so the later null check proves that the thread really stored what it
    // saw.
    Logger* seen_at_start = reinterpret_cast<Logger*>(1);
    Logger* seen_after_install = nullptr;
    std::thread other([&] {
        seen_at_start = current_logger();
        install_current_logger(theirs.get());
        seen_after_install = current_logger();
        // Set only after the install, and the thread then waits for checked, so the main thread
        // looks while both loggers are current. The plain pointers are read only after join.
        installed = true;
        while (!checked) std::this_thread::yield();
        restore_current_logger(nullptr);
    });
    while (!installed) std::this_thread::yield();
    EXPECT_EQ(current_logger(), mine.get());  // the other thread's install did not leak here
    checked = true;
    other.join();
    EXPECT_EQ(seen_at_start, nullptr);
    EXPECT_EQ(seen_after_install, theirs.get());

    {
        // Replaces an installed logger within one thread; leaving the block must bring back mine,
        // not null.
        ScopedCurrentLogger scope(theirs.get());
        EXPECT_EQ(current_logger(), theirs.get());
    }
    EXPECT_EQ(current_logger(), mine.get());
    restore_current_logger(previous);
    EXPECT_EQ(current_logger(), nullptr);
}

}  // namespace
}  // namespace zediz::internal
