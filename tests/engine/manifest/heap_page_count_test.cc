// Counting valid heap pages in a copy, on pages a real server wrote.

#include <gtest/gtest.h>

#include "manifest/immutable_copy.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using internal::count_valid_heap_pages;

// Page 0 of pg_class in the fresh cluster: a heap page as PostgreSQL 16 wrote it.
std::string real_heap_page() {
    const std::string file = read_file(pg16_cluster_data("fresh") / "base/5/1259");
    // An ASSERT would need a function that returns void, so a short file is reported here and the
    // test goes on.
    EXPECT_GE(file.size(), 8192u);
    return file.substr(0, 8192);
}

// Records the calls in order. The callback keeps a pointer to this object, so the log has to
// outlive it and must not be moved while it is in use.
struct ProgressLog {
    std::vector<std::pair<double, std::string>> calls;
    internal::ProgressCallback callback() {
        return [this](double p, const std::string& t) { calls.emplace_back(p, t); };
    }
};

TEST(CountValidHeapPages, ReportsProgressOnValidPagesAtMultiplesOf256) {
    TempDir dir;
    const std::string page = real_heap_page();
    std::string file;
    for (int i = 0; i < 1000; ++i) file += page;
    write_file(dir / "1000pages", file);
    ProgressLog log;
    // The last two numbers are the starting value of the progress and the span it covers, not its
    // two ends: progress runs from 10 towards 60.
    EXPECT_EQ(count_valid_heap_pages((dir / "1000pages").string(), 1000 * 8192, log.callback(), {},
                                     10.0, 50.0),
              1000);
    // Multiples of 256 below 1000 are 256, 512 and 768; there is no extra call at the end. The
    // size is asserted because the loop indexes the calls.
    ASSERT_EQ(log.calls.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Gives 22.8, 35.6 and 48.4.
        EXPECT_DOUBLE_EQ(log.calls[i].first, 10.0 + 50.0 * (256.0 * (i + 1)) / 1000.0);
        EXPECT_EQ(log.calls[i].second, "1000pages");
    }

    // Blanks the page at index 256, exactly where the first report was due. A report is made only
    // when the page there is valid, so that one is skipped, the first call is the one for 512, at
    // 51.2, and the count drops by one.
    file.replace(256 * 8192, 8192, std::string(8192, '\0'));
    write_file(dir / "hole", file);
    ProgressLog without;
    EXPECT_EQ(count_valid_heap_pages((dir / "hole").string(), 1000 * 8192, without.callback(), {},
                                     0, 100),
              999);
    ASSERT_EQ(without.calls.size(), 2u);
    EXPECT_DOUBLE_EQ(without.calls[0].first, 100.0 * 512 / 1000);
}

TEST(CountValidHeapPages, LooksOnlyAtWholePagesWithinTheGivenSize) {
    TempDir dir;
    const std::string page = real_heap_page();
    // Two pages are 16384 bytes, and the 3616 after them make 20000. The rest is no whole page and
    // is neither counted nor treated as an error.
    write_file(dir / "20000", page + page + std::string(3616, 'x'));
    EXPECT_EQ(count_valid_heap_pages((dir / "20000").string(), 20000, {}, {}, 0, 0), 2);
    // Less than one page is a valid result of 0, unlike the -1 for a file that cannot be read.
    write_file(dir / "short", page.substr(0, 8000));
    EXPECT_EQ(count_valid_heap_pages((dir / "short").string(), 8000, {}, {}, 0, 0), 0);
    // An index page is a page but not a heap page.
    const std::string index =
        read_file(pg16_cluster_data("fresh") / "base/5/2662").substr(8192, 8192);
    // The index page is the second one of pg_class_oid_index, because the first page of a B-tree
    // is its metapage. It has a proper page header, so telling it from a heap page takes more than
    // a header check.
    write_file(dir / "index", page + index);
    EXPECT_EQ(count_valid_heap_pages((dir / "index").string(), 16384, {}, {}, 0, 0), 1);
}

TEST(CountValidHeapPages, AFileThatCannotBeReadWholeIsAFailureNotAnUndercount) {
    TempDir dir;
    const std::string page = real_heap_page();
    write_file(dir / "two", page + page);
    // The caller promises three pages and the file has two. Returning 2 would hide that the file
    // is shorter than expected, so the result is -1.
    EXPECT_EQ(count_valid_heap_pages((dir / "two").string(), 3 * 8192, {}, {}, 0, 0), -1);
    EXPECT_EQ(count_valid_heap_pages((dir / "missing").string(), 8192, {}, {}, 0, 0), -1);
    EXPECT_EQ(count_valid_heap_pages(dir.path().string(), 8192, {}, {}, 0, 0), -1);
}

TEST(CountValidHeapPages, CancelStopsWithTheCountSoFar) {
    TempDir dir;
    const std::string page = real_heap_page();
    write_file(dir / "three", page + page + page);
    // The cancel callback is asked once before every page: two answers of false let two pages
    // through, and the third stops the count.
    int asked = 0;
    EXPECT_EQ(count_valid_heap_pages((dir / "three").string(), 3 * 8192, {},
                                     [&] { return ++asked > 2; }, 0, 0),
              2);
}

TEST(Utf8FileName, IsTheLastComponent) {
    EXPECT_EQ(internal::utf8_file_name("/a/b/16384_fsm"), "16384_fsm");
    // Two three-byte UTF-8 characters with a slash between them; the bytes after the slash must
    // come back unchanged.
    EXPECT_EQ(internal::utf8_file_name("\xe6\x95\xb0/\xe6\x8d\xae"), "\xe6\x8d\xae");
}

}  // namespace
}  // namespace zediz::testing
