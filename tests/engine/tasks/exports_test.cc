// The exported interface called as the UI calls it: the answers of the set-up and polling
// calls, the last error they leave, and one table of bad input over all 26 exports. Each
// answers its failure value and code, leaves the last error as documented and never
// crashes (this binary also runs under AddressSanitizer).

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "foundation/test_hooks.h"
#include "tasks/last_error.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::arm_test_hook_failure;
using zediz::internal::reset_test_hooks;
using zediz::internal::set_last_error;

// No row of the bad-input table expects code 77, so finding it after a call shows that the call
// left the last error alone.
constexpr std::int32_t kSentinelCode = 77;
constexpr const char* kSentinelText = "sentinel";

// The table calls this before each row; otherwise an error left by one row could pass for the
// answer of the next.
void put_sentinel() { set_last_error(kSentinelCode, kSentinelText); }

// The version is asked before a WorkRoot exists and again after zediz_shutdown, so its answer must
// not depend on the engine being set up.
TEST(Exports, SetUpAndErrorCallsAnswerWithoutATask) {
    EXPECT_STREQ(zediz_version(), "1.7.5");
    WorkRoot root;
    EXPECT_EQ(zediz_last_error_code(), 0);
    EXPECT_STREQ(zediz_last_error_message(), "");
    char* disks = zediz_list_disks_json();
    ASSERT_NE(disks, nullptr);
    EXPECT_STREQ(disks, "[]");
    // The caller owns the returned text and gives it back through zediz_free_string, which must
    // also accept null, as the next call checks.
    zediz_free_string(disks);
    zediz_free_string(nullptr);
    zediz_shutdown();
    EXPECT_STREQ(zediz_version(), "1.7.5");
}

// The code and text are one value shared by all threads, while the pointer a thread gets back is
// its own snapshot. The UI can therefore read an error that a worker thread stored.
TEST(Exports, LastErrorMessagesAreSnapshotsOfTheCallingThread) {
    set_last_error(2, "first text");
    // Kept as a bare pointer on purpose: a std::string copy would hide a change made to the
    // snapshot by the other thread.
    const char* mine = zediz_last_error_message();
    // A std::string, because the other thread's snapshot should not be relied on once that thread
    // has ended.
    std::string other_seen;
    std::thread other([&] {
        set_last_error(3, "second text");
        other_seen = zediz_last_error_message();
    });
    // The join orders the other thread's write before the reads below; without it they would race.
    other.join();
    EXPECT_STREQ(mine, "first text");  // unchanged by the other thread's write
    EXPECT_EQ(other_seen, "second text");
    // Asking again on this thread takes a new snapshot. `mine` is not read after this call, which
    // may replace the text it points to.
    EXPECT_STREQ(zediz_last_error_message(), "second text");
    EXPECT_EQ(zediz_last_error_code(), 3);
}

TEST(Exports, ACaughtStandardExceptionIsStoredWithItsOwnText) {
    WorkRoot root;
    // The armed point throws std::runtime_error; the frame keeps its text byte for byte.
    arm_test_hook_failure("scan_report.read");
    EXPECT_EQ(zediz_scan_task_get_report_json(1), nullptr);
    // Disarmed before the checks, so that the failure point cannot fire in a later test.
    reset_test_hooks();
    // A null answer alone would not show that the hook fired, since an unknown scan task also
    // answers null, with code 1. Code 99 tells the two apart.
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_STREQ(zediz_last_error_message(), "scan report read failed");
}

TEST(Exports, InitMakesTheRootAbsoluteAndNormal) {
    TempDir dir;
    // `a/b` has to exist for the `..` after it to resolve on disk; `a/c` is left for zediz_init to
    // create.
    fs::create_directories(dir / "a" / "b");
    // The empty last part adds a trailing slash, so the root is passed as `a/b/../c/`. Dropping
    // `b/..` and the slash gives `a/c`, where the logs and the task folder are looked for.
    const std::string with_dots = (dir / "a" / "b" / ".." / "c" / "").string();
    ASSERT_EQ(zediz_init(with_dots.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "c" / "logs"));
    const std::string input = (dir / "a").string();
    const std::int64_t id = create_task({input});
    ASSERT_GT(id, 0);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "c" / "tasks" / std::to_string(id)));
    // The task is brought to its end before it is released, the order used throughout these tests.
    wait_terminal(id);
    zediz_task_release(id);
}

TEST(Exports, ARootThatIsNotUtf8FailsInsteadOfFallingBackToTheDefault) {
    WorkRoot root;
    // The bytes FF and FE occur nowhere in valid UTF-8, so this name cannot be decoded.
    const std::string bad = (root.path() / "\xff\xfe").string();
    EXPECT_EQ(zediz_init(bad.c_str()), 99);
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_STRNE(zediz_last_error_message(), "");
    // The refused root must not have been created on disk either.
    EXPECT_FALSE(fs::exists(bad));
    // The previous root stays in use.
    const std::int64_t id = create_task({root.path().string()});
    ASSERT_GT(id, 0);
    EXPECT_TRUE(fs::is_directory(root / "tasks" / std::to_string(id)));
    wait_terminal(id);
    zediz_task_release(id);
}

// ---- Bad input over every export -------------------------------------------------------

struct BadInputCase {
    // Shown by SCOPED_TRACE when a row fails. The rows added once per id share a name, so the
    // trace does not say which id failed.
    const char* name;
    std::function<std::int64_t()> call;  // the export's answer (strings: 0 null, 1 not null)
    // 64 bits wide, so that task ids and 32-bit result codes go through the same comparison.
    std::int64_t expected;
    std::int32_t code;    // -1: the last error is left untouched
    // Null leaves the text open and checks the code alone, as in the two failing init rows.
    const char* message;  // checked when code >= 0
};

// Reduces a returned string to whether there was one, and frees it so that no row leaks; the
// content is lost.
std::int64_t string_answer(char* text) {
    if (text == nullptr) return 0;
    zediz_free_string(text);
    return 1;
}

TEST(Exports, BadInputTableOverAllExports) {
    WorkRoot root;
    fs::create_directories(root / "input");
    const std::string input = (root / "input").string();

    // A released id: created, ended, released and finalised.
    const std::int64_t released = create_task({input});
    ASSERT_GT(released, 0);
    ASSERT_EQ(wait_terminal(released), 6);
    zediz_task_release(released);
    // Status 6 is also the answer for an unknown id, so this wait cannot tell a failed task from
    // one already gone. The wait on the tables document below settles that.
    ASSERT_TRUE(wait_until([&] { return zediz_task_get_status(released) == 6; }));
    // Finalised (out of the registry) once the tables document no longer finds it.
    ASSERT_TRUE(wait_until([&] {
        // Called for the last error it leaves; the answer itself is ignored, and the helper frees
        // any document still returned.
        string_answer(zediz_task_get_tables_json(released));
        return zediz_last_error_code() == 1;
    }));

    const std::string huge_path(1 << 20, 'p');
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the path is
    // malformed.
    const std::string not_utf8 = (root / "\xc3\x28").string();
    const std::vector<const char*> many_nulls(65537, nullptr);
    // The ids are well formed here and in `many_ids`, so a refusal must come from the count of
    // 65537 and not from an entry.
    std::vector<TableSelection> many_selections(65537, TableSelection{"db_1__rel_2", nullptr});
    std::vector<const char*> many_ids(65537, "db_1__rel_2");
    // Zero, a negative, the largest value and an id that was once valid: none names a live task.
    // Each gets the seven rows added in the loop below, 28 in all.
    const std::int64_t ids[] = {0, -1, INT64_MAX, released};


    // The rows run in this order against one engine. Lambdas that capture by reference rely on the
    // locals above outliving the vector.
    std::vector<BadInputCase> cases = {
        {"version", [] { return std::int64_t{std::strcmp(zediz_version(), "1.7.5") == 0}; }, 1, -1,
         nullptr},
        {"free null",
         [] {
             zediz_free_string(nullptr);
             return std::int64_t{0};
         },
         0, -1, nullptr},
        {"list disks", [] { return string_answer(zediz_list_disks_json()); }, 1, -1, nullptr},
        {"init not utf8", [&] { return std::int64_t{zediz_init(not_utf8.c_str())}; }, 99, 99,
         nullptr},
        {"init 1 MiB", [&] { return std::int64_t{zediz_init(huge_path.c_str())}; }, 99, 99,
         nullptr},
        {"create null", [] { return zediz_task_create(nullptr); }, 0, 1, "paths required"},
        {"create null paths",
         [] {
             // The count says 1 while the array pointer stays null; the next row turns this round,
             // with a real array and a count of 0.
             TaskParams p{};
             p.path_count = 1;
             p.pg_version = 16;
             return zediz_task_create(&p);
         },
         0, 1, "paths required"},
        {"create count 0",
         [&] {
             const char* one[] = {input.c_str()};
             TaskParams p{};
             p.paths = one;
             p.pg_version = 16;
             return zediz_task_create(&p);
         },
         0, 1, "paths required"},
        {"create 65537 nulls",
         [&] {
             TaskParams p{};
             p.paths = many_nulls.data();
             p.path_count = static_cast<std::uint32_t>(many_nulls.size());
             p.pg_version = 16;
             return zediz_task_create(&p);
         },
         0, 1, "paths required"},
        {"create major 15",
         [&] {
             const char* one[] = {input.c_str()};
             TaskParams p{};
             p.paths = one;
             p.path_count = 1;
             // The path and count are valid, so only the major version can cause the refusal.
             p.pg_version = 15;
             return zediz_task_create(&p);
         },
         0, 14, "unsupported_pg_major"},
        {"scan null", [] { return zediz_scan_task_create_v2(nullptr); }, 0, 1,
         "scan v2 params required"},
        {"pair null", [] { return zediz_pair_task_create(nullptr); }, 0, 1, "PAIR_PATHS_REQUIRED"},
        {"attach null", [] { return zediz_task_attach(nullptr, 16); }, 0, 1, "task_dir required"},
        {"attach 1 MiB", [&] { return zediz_task_attach(huge_path.c_str(), 16); }, 0, 2,
         "task.db not found"},
        {"attach not utf8", [&] { return zediz_task_attach(not_utf8.c_str(), 16); }, 0, 2,
         "task.db not found"},
        {"progress null out",
         [&] { return std::int64_t{zediz_task_get_progress(released, nullptr)}; }, 1, -1, nullptr},
        {"select null items",
         [&] { return std::int64_t{zediz_task_select_tables(1, nullptr, 0, nullptr, nullptr)}; },
         1, -1, nullptr},
        {"select 65537",
         [&] {
             // Null items also answer 1 but leave the last error untouched; an excessive count is
             // told apart only by the error it stores.
             return std::int64_t{zediz_task_select_tables(
                 1, many_selections.data(), static_cast<std::uint32_t>(many_selections.size()),
                 nullptr, nullptr)};
         },
         1, 1, "table count exceeds hard limit"},
        {"page null table",
         [] { return string_answer(zediz_preview_get_page_json(1, nullptr, 0, 0)); }, 0, -1,
         nullptr},
        {"query nulls", [] { return string_answer(zediz_preview_query_json(1, nullptr, nullptr)); },
         0, 1, "sql required"},
        {"query blank select",
         [] { return string_answer(zediz_preview_query_json(1, "db_1__rel_2", " select 1")); }, 0,
         1, "select only"},
        {"query unknown task",
         [] { return string_answer(zediz_preview_query_json(1, "db_1__rel_2", "SELECT")); }, 0, -1,
         nullptr},
        {"export all null dir",
         [] { return std::int64_t{zediz_task_export_all(1, nullptr, nullptr, nullptr)}; }, 1, -1,
         nullptr},
        {"export table nulls",
         [] {
             return std::int64_t{zediz_task_export_table(1, nullptr, nullptr, nullptr, nullptr)};
         },
         1, -1, nullptr},
        {"export list null",
         [] {
             return std::int64_t{
                 zediz_task_export_tables_v2(1, nullptr, 0, nullptr, nullptr, nullptr)};
         },
         1, -1, nullptr},
        {"export list 65537",
         [&] {
             return std::int64_t{zediz_task_export_tables_v2(
                 1, many_ids.data(), static_cast<std::uint32_t>(many_ids.size()), huge_path.c_str(),
                 nullptr, nullptr)};
         },
         1, 1, "table count exceeds hard limit"},
        {"v3 null result", [] { return std::int64_t{zediz_task_export_v3(nullptr, nullptr)}; }, 1,
         1, "v3 result pointer required"},
        {"v3 null request",
         [] {
             // A non-null marker that is not dereferenced. The export must overwrite it with null
             // even when it refuses the request, or the row answers -1000.
             char* out = reinterpret_cast<char*>(1);
             const std::int32_t rc = zediz_task_export_v3(nullptr, &out);
             return out == nullptr ? std::int64_t{rc} : std::int64_t{-1000};
         },
         1, 1, "v3 request required"},
        {"v3 version 2",
         [] {
             ExportRequestV3 r{};
             r.struct_size = 64;
             // Only the version is wrong here and only the size in the next row, so each of the
             // two checks is exercised alone. The count row shows that size 64 with version 3 is
             // accepted.
             r.abi_version = 2;
             char* out = nullptr;
             return std::int64_t{zediz_task_export_v3(&r, &out)};
         },
         13, 13, "v3 ABI size/version mismatch"},
        {"v3 size 63",
         [] {
             ExportRequestV3 r{};
             r.struct_size = 63;
             r.abi_version = 3;
             char* out = nullptr;
             return std::int64_t{zediz_task_export_v3(&r, &out)};
         },
         13, 13, "v3 ABI size/version mismatch"},
        {"v3 count 65537",
         [&] {
             ExportRequestV3 r{};
             r.struct_size = 64;
             r.abi_version = 3;
             r.task_id = INT64_MAX;
             r.table_ids = many_ids.data();
             r.table_count = 65537;
             char* out = reinterpret_cast<char*>(1);
             const std::int32_t rc = zediz_task_export_v3(&r, &out);
             // The call must succeed and replace the marker with a document. Otherwise the code is
             // folded into the answer: rc 13 gives -1013, and rc 0 without a document gives -1000.
             if (rc != 0 || out == nullptr || out == reinterpret_cast<char*>(1)) {
                 return std::int64_t{-1000 - rc};
             }
             // A refusal is a document; the last error stays the caller's.
             const bool refused = std::strstr(out, "\"token\":\"table_count_limit\"") != nullptr;
             // Freed only after the search above, whose result is kept in a bool.
             zediz_free_string(out);
             return std::int64_t{refused ? 0 : -1};
         },
         0, -1, nullptr},
        {"last export nulls",
         [] {
             return std::int64_t{zediz_task_get_last_export_result_json_v2(1, nullptr, 0, nullptr)};
         },
         1, -1, nullptr},
        {"scan report", [] { return string_answer(zediz_scan_task_get_report_json(0)); }, 0, 1,
         "scan task not found"},
        {"pair report", [] { return string_answer(zediz_pair_task_get_report_json(-1)); }, 0, 1,
         "pair task not found"},
    };
    // These lambdas run after the loop has ended, so they must capture `id` by value.
    for (const std::int64_t id : ids) {
        cases.push_back(
            {"status", [id] { return std::int64_t{zediz_task_get_status(id)}; }, 6, -1, nullptr});
        cases.push_back({"progress",
                         [id] {
                             TaskProgress out;
                             // Filled with non-zero bytes first, so that zeros afterwards prove
                             // the export cleared the fields even though it answers failure.
                             std::memset(&out, 0x5a, sizeof out);
                             const std::int32_t rc = zediz_task_get_progress(id, &out);
                             const bool filled = out.stage == 0 && out.percent == 0.0 &&
                                                 out.message[0] == '\0' && out.valid == 0;
                             return filled ? std::int64_t{rc} : std::int64_t{-1000};
                         },
                         1, -1, nullptr});
        cases.push_back(
            {"cancel", [id] { return std::int64_t{zediz_task_cancel(id)}; }, 1, -1, nullptr});
        cases.push_back({"release",
                         [id] {
                             // There is no result to compare, so the 0 is a filler and the row
                             // checks that the last error stays untouched. For the released id
                             // this is a second release.
                             zediz_task_release(id);
                             return std::int64_t{0};
                         },
                         0, -1, nullptr});
        // For the same unknown id the tables call stores an error, while the page call in the next
        // row answers null and stores none.
        cases.push_back({"tables", [id] { return string_answer(zediz_task_get_tables_json(id)); },
                         0, 1, "task not found"});
        cases.push_back(
            {"page",
             [id] { return string_answer(zediz_preview_get_page_json(id, "db_1__rel_2", 0, 100)); },
             0, -1, nullptr});
        cases.push_back({"export all",
                         [id, &huge_path] {
                             return std::int64_t{
                                 zediz_task_export_all(id, huge_path.c_str(), nullptr, nullptr)};
                         },
                         1, -1, nullptr});
    }

    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        put_sentinel();
        // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
        EXPECT_EQ(c.call(), c.expected);
        if (c.code < 0) {
            EXPECT_EQ(zediz_last_error_code(), kSentinelCode);
            EXPECT_STREQ(zediz_last_error_message(), kSentinelText);
        } else {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            if (c.message != nullptr) {
                EXPECT_STREQ(zediz_last_error_message(), c.message);
            }
        }
    }
    // Only the released task ever made a folder: every refusal came before the reservation.
    EXPECT_EQ(root.task_folders(), std::vector<std::string>{std::to_string(released)});

    // Paths the file system cannot use still make a task, which fails on its own.
    for (const std::string& path : {huge_path, not_utf8}) {
        // zediz_init refuses these same two strings with 99, but as input paths they are accepted
        // and the task gets an id.
        const std::int64_t id = create_task({path});
        ASSERT_GT(id, 0);
        EXPECT_EQ(wait_terminal(id), 6);
        // The failure happens after creation has succeeded, so the caller learns of it through the
        // shared last error, here code 4.
        EXPECT_EQ(zediz_last_error_code(), 4);
        zediz_task_release(id);
    }
}

}  // namespace
}  // namespace zediz::testing
