// The pair task's refusals and seams: admission refusals leave no task folder; heap paths
// that are links, folders or missing fail the task; a source swapped or growing while it is
// sealed is refused and never copied; cancel before the heap seal; the preview page, the
// query form and the preview file of a finished task; and the restore of a stored pair task.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"
#include "tasks/pair_task.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::pg16_cluster;
using zediz::testing::pg16_data;
using zediz::testing::read_tsv;
using zediz::testing::run_command;
using zediz::testing::TempDir;
using zediz::testing::wait_terminal;
using zediz::testing::WorkRoot;

// One table with mixed column types, quoted names and a keyword as a name. The last default reads
// '\'::text in the file: the backslash is an ordinary character there, so the quote after it
// closes the literal.
constexpr const char* kTypedDdl =
    "CREATE TABLE public.typed (\n    id integer NOT NULL,\n    amount numeric(10,2),\n"
    "    label character varying(12),\n    code character(3),\n"
    "    at timestamp with time zone,\n    nums integer[],\n    words text[],\n"
    "    \"MixedCase\" text,\n    \"select\" bigint,\n    bs text DEFAULT '\\'::text\n);\n";
constexpr const char* kToastDdl =
    "CREATE TABLE public.toast_vals (id integer, inline_c text, ext text);\n";

// Finds the relation's heap file through the first two columns of files.tsv. An unknown name
// records a failure and returns an empty string, so the caller runs on and its own checks fail as
// well.
std::string relation_file(const std::string& relname) {
    for (const auto& row : read_tsv(pg16_cluster("pair_road") / "oracle" / "files.tsv")) {
        if (row.at(0) == relname) return (pg16_data("pair_road") / *row.at(1)).string();
    }
    ADD_FAILURE() << "no file for " << relname;
    return {};
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// bytes are written out before the path is returned.
std::string write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pointers go through untouched, null included, so the refusal cases can reach the library's own
// checks. The defaults are the encoding and major version that it accepts.
std::int64_t create_pair(const char* ddl, const char* heap, const char* encoding = "UTF-8",
                         std::int32_t major = 16) {
    PairParams p{};
    p.ddl_path = ddl;
    p.heap_path = heap;
    p.pg_major = major;
    p.source_encoding = encoding;
    return zediz_pair_task_create(&p);
}

// Null turns into the marker "<null>", which keeps "no answer" apart from an empty answer.
std::string take(char* text) {
    if (text == nullptr) return "<null>";
    std::string out = text;
    zediz_free_string(text);
    return out;
}

// Takes data_mutex shared, so it must not be called by a thread that already holds that lock. The
// id has to name a task the manager can find; a task without pair_info gives an empty string.
std::string pair_id_of(std::int64_t id) {
    const auto task = TaskManager::instance().find_task(id);
    std::shared_lock<std::shared_mutex> lock(task->data_mutex);
    return task->pair_info ? task->pair_info->pair_id : std::string();
}

// Computed by the command-line tool and so independent of the engine's own hashing. The pipeline
// leaves the 64 hex digits without a newline, ready for a direct comparison. The path is put in
// single quotes and must not contain one.
std::string sha256sum(const fs::path& path) {
    return run_command("sha256sum '" + path.string() + "' | cut -c1-64 | tr -d '\\n'").output;
}

TEST(PairTaskInput, AdmissionRefusalsMakeNoTaskFolder) {
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kTypedDdl);
    const std::string two = write_file(root / "two.sql", std::string(kTypedDdl) + kToastDdl);
    const std::string none = write_file(root / "none.sql", "select 1;");
    const std::string absent = (root / "absent.sql").string();
    const std::string heap = relation_file("typed");
    struct Case {
        const char* name;
        const char* ddl;
        const char* heap;
        const char* encoding;
        std::int32_t major;
        std::int32_t code;
        const char* message;
    };
    // Each case departs in one argument from a request built of t.sql, the typed heap, "UTF-8" and
    // 16, so the refusal can be laid to that argument. The encoding has to match exactly: "utf-8"
    // and "UTF8" are both refused. An unreadable definition gets the same answer as one with no
    // table. The pointers refer to the strings above, which must outlive this list.
    const std::vector<Case> cases = {
        {"ddl null", nullptr, heap.c_str(), "UTF-8", 16, 1, "PAIR_PATHS_REQUIRED"},
        {"ddl empty", "", heap.c_str(), "UTF-8", 16, 1, "PAIR_PATHS_REQUIRED"},
        {"heap null", ddl.c_str(), nullptr, "UTF-8", 16, 1, "PAIR_PATHS_REQUIRED"},
        {"heap empty", ddl.c_str(), "", "UTF-8", 16, 1, "PAIR_PATHS_REQUIRED"},
        {"major 15", ddl.c_str(), heap.c_str(), "UTF-8", 15, 14, "unsupported_pg_major"},
        {"lower case", ddl.c_str(), heap.c_str(), "utf-8", 16, 1, "PAIR_ENCODING_UNSUPPORTED"},
        {"no dash", ddl.c_str(), heap.c_str(), "UTF8", 16, 1, "PAIR_ENCODING_UNSUPPORTED"},
        {"empty encoding", ddl.c_str(), heap.c_str(), "", 16, 1, "PAIR_ENCODING_UNSUPPORTED"},
        {"null encoding", ddl.c_str(), heap.c_str(), nullptr, 16, 1, "PAIR_ENCODING_UNSUPPORTED"},
        {"two tables", two.c_str(), heap.c_str(), "UTF-8", 16, 8, "PAIR_DDL_COUNT_INVALID"},
        {"no table", none.c_str(), heap.c_str(), "UTF-8", 16, 8, "PAIR_DDL_COUNT_INVALID"},
        {"missing ddl", absent.c_str(), heap.c_str(), "UTF-8", 16, 8, "PAIR_DDL_COUNT_INVALID"},
        {"heap as ddl", heap.c_str(), heap.c_str(), "UTF-8", 16, 8, "PAIR_DDL_COUNT_INVALID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_pair(c.ddl, c.heap, c.encoding, c.major), 0);
        EXPECT_EQ(zediz_last_error_code(), c.code);
        EXPECT_STREQ(zediz_last_error_message(), c.message);
        // Checked inside the loop, so a folder left behind is reported under the case that made
        // it.
        EXPECT_TRUE(root.task_folders().empty());
    }
}

TEST(PairTaskInput, HeapPathsThatAreNotRegularFilesFailTheTask) {
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kTypedDdl);
    fs::create_directories(root / "folder");
    // The link leads to a heap file that would decode, so what is refused is the link itself and
    // not the content behind it.
    fs::create_symlink(relation_file("typed"), root / "link");
    const std::vector<std::string> heaps = {(root / "folder").string(), (root / "link").string(),
                                            (root / "missing").string()};
    for (const std::string& heap : heaps) {
        SCOPED_TRACE(heap);
        const std::int64_t id = create_pair(ddl.c_str(), heap.c_str());
        // Unlike the admission refusals, a bad heap path still yields a task id; the error appears
        // only once the task has run.
        ASSERT_GT(id, 0);
        EXPECT_EQ(wait_terminal(id), 6);
        EXPECT_EQ(zediz_last_error_code(), 2);
        EXPECT_STREQ(zediz_last_error_message(), "PAIR_SOURCE_NOT_REGULAR");
        const fs::path task_dir = root / "tasks" / std::to_string(id);
        // The definition is already stored in the task folder when the heap is refused, and no
        // heap copy exists beside it.
        EXPECT_EQ(read_text(task_dir / "pair" / "schema.sql"), kTypedDdl);
        EXPECT_FALSE(fs::exists(task_dir / "pair" / "source.heap"));
        zediz_task_release(id);
    }
}

// Sealed (size 0) and handed to the decoder, which finds no page: the task fails with the
// decoder's code and still has its report; no table is published.
TEST(PairTaskInput, AnEmptyHeapFileIsSealedAndDecoded) {
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kTypedDdl);
    const std::string heap = write_file(root / "empty.heap", "");
    const std::int64_t id = create_pair(ddl.c_str(), heap.c_str());
    ASSERT_GT(id, 0);
    ASSERT_EQ(wait_terminal(id), 6);
    // The error code and the task state are separate numbers that happen to be 6 in both checks.
    EXPECT_EQ(zediz_last_error_code(), 6);
    EXPECT_STREQ(zediz_last_error_message(), "PAIR_NO_VALID_HEAP_PAGE");
    const auto task = TaskManager::instance().find_task(id);
    EXPECT_EQ(task->store->get_task_metadata("pair_heap_size"), "0");
    EXPECT_EQ(task->store->get_task_metadata("pair_heap_sha256"), sha256sum(heap));
    const std::string report = take(zediz_pair_task_get_report_json(id));
    // The report handed out must be the stored text byte for byte, even though the task failed.
    EXPECT_EQ(report, task->store->get_task_metadata("pair_report_json"));
    EXPECT_EQ(report.front(), '{');
    EXPECT_EQ(take(zediz_preview_get_page_json(id, ("pair:" + pair_id_of(id)).c_str(), 0, 100)),
              "<null>");
    zediz_task_release(id);
}

TEST(PairTaskInput, CancelBeforeTheHeapIsSealed) {
    // Without the hooks compiled in, the worker could not be stopped at a known step.
    if (!kTestHooksCompiledIn) GTEST_SKIP() << "needs the test hooks";
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kTypedDdl);
    // Clears hook state that an earlier test may have left, before the new hold is set. The hold
    // must be in place before the task is created, or the worker could pass the step first.
    reset_test_hooks();
    hold_test_hook("pair_seal.after_validate");
    const std::int64_t id = create_pair(ddl.c_str(), relation_file("typed").c_str());
    ASSERT_GT(id, 0);
    // Cancelling only after the worker has reached the hook fixes the order: the source is
    // validated, the cancel arrives, and then the worker goes on.
    ASSERT_TRUE(wait_for_test_hook("pair_seal.after_validate", 1, std::chrono::seconds(30)));
    EXPECT_EQ(zediz_task_cancel(id), 0);
    // The worker is let go only now, so the cancel request is already there when it continues.
    // While it is held the task could not finish.
    release_test_hook("pair_seal.after_validate");
    // A cancelled task ends in 7, apart from 5 for a finished one and 6 for a failed one.
    EXPECT_EQ(wait_terminal(id), 7);
    EXPECT_EQ(zediz_last_error_code(), 3);
    EXPECT_STREQ(zediz_last_error_message(), "PAIR_CANCELLED");
    EXPECT_FALSE(fs::exists(root / "tasks" / std::to_string(id) / "pair" / "source.heap"));
    reset_test_hooks();
    zediz_task_release(id);
}

// A seal raced by a change of its source at a held step: the change is done while the step
// is held, then the seal goes on and must refuse; the destination keeps what it held.
TEST(PairTaskInput, ASourceChangedWhileSealedIsNeverCopied) {
    if (!kTestHooksCompiledIn) GTEST_SKIP() << "needs the test hooks";
    struct Case {
        const char* name;
        const char* point;
        // A plain function pointer, so the lambdas below cannot capture; they get the source path
        // and the case's folder as arguments.
        void (*change)(const fs::path& source, const fs::path& dir);
    };
    const std::vector<Case> cases = {
        {"replaced by another file", "pair_seal.after_validate",
         [](const fs::path& s, const fs::path& d) {
             // The rename puts a different regular file under the same path in one step, so the
             // path is never missing. It holds 8192 bytes where the source had 24576.
             write_file(d / "other", std::string(8192, 'o'));
             fs::rename(d / "other", s);
         }},
        {"replaced by a link", "pair_seal.after_validate",
         [](const fs::path& s, const fs::path& d) {
             // The link target is an ordinary readable file, so a seal that followed links would
             // find something to copy.
             write_file(d / "other", std::string(8192, 'o'));
             fs::remove(s);
             fs::create_symlink(d / "other", s);
         }},
        {"replaced by a fifo", "pair_seal.after_validate",
         [](const fs::path& s, const fs::path&) {
             fs::remove(s);
             // A plain blocking open of a fifo for reading waits for a writer, and none ever comes
             // here. A seal that opened it that way would never return, and the join below would
             // hang.
             ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0);
         }},
        {"removed", "pair_seal.after_validate",
         [](const fs::path& s, const fs::path&) { fs::remove(s); }},
        {"grows while copied", "pair_seal.copy_piece",
         [](const fs::path& s, const fs::path&) {
             // Appending takes the source from 24576 to 24676 bytes while the copy is under way.
             std::ofstream(s, std::ios::binary | std::ios::app) << std::string(100, 'g');
         }},
        {"rewritten while copied", "pair_seal.copy_piece",
         [](const fs::path& s, const fs::path&) {
             // Opened for reading and writing, the file is not truncated: one byte at offset 10
             // changes and the length stays 24576. A comparison of sizes alone would miss this
             // change.
             std::fstream f(s, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(10);
             f << 'X';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "task" / "pair");
        const fs::path source = dir / "source";
        write_file(source, std::string(3 * 8192, 's'));
        // An earlier sealed copy with known content, so the last check of the loop can tell
        // whether a refused seal touched it.
        write_file(dir / "task" / "pair" / "source.heap", "kept");
        // Done for each case, so the wait below sees this case's arrival at the hook and not the
        // one before.
        reset_test_hooks();
        hold_test_hook(c.point);
        // The outputs start with values the checks below reject (7, "x" and true), so a seal that
        // left them alone would not pass.
        std::uint64_t size = 7;
        std::string digest = "x";
        std::string error;
        bool ok = true;
        // The seal needs its own thread because the hook blocks it while this one changes the
        // source. It writes the locals by reference, so they are read only after the join.
        std::thread seal([&] {
            ok = seal_pair_file(source.string(), (dir / "task").string(), "source.heap", size,
                                digest, error);
        });
        ASSERT_TRUE(wait_for_test_hook(c.point, 1, std::chrono::seconds(30)));
        c.change(source, dir.path());
        release_test_hook(c.point);
        seal.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "PAIR_SOURCE_CHANGED");
        // A refusal clears size and digest, so a caller cannot mistake them for those of a sealed
        // file.
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(digest, "");
        EXPECT_EQ(read_text(dir / "task" / "pair" / "source.heap"), "kept");
    }
    reset_test_hooks();
}

TEST(PairTaskInput, ASealedCopyEqualsItsSource) {
    TempDir dir;
    const std::string source = relation_file("churn");
    std::uint64_t size = 0;
    std::string digest;
    std::string error;
    // Only the task folder is made here; the seal has to create the pair folder inside it.
    fs::create_directories(dir / "task");
    ASSERT_TRUE(seal_pair_file(source, (dir / "task").string(), "source.heap", size, digest, error))
        << error;
    // Two comparisons form a chain: the returned digest matches the source, and the copy on disk
    // matches the returned digest.
    EXPECT_EQ(digest, sha256sum(source));
    EXPECT_EQ(sha256sum(dir / "task" / "pair" / "source.heap"), digest);
    EXPECT_EQ(size, fs::file_size(source));
    // No partial file may stay beside the finished copy.
    EXPECT_FALSE(fs::exists(dir / "task" / "pair" / "source.heap.part"));
    // A pair folder that is a link is not written through.
    TempDir other;
    fs::create_directories(dir / "task2");
    fs::create_directory_symlink(other.path(), dir / "task2" / "pair");
    EXPECT_FALSE(
        seal_pair_file(source, (dir / "task2").string(), "source.heap", size, digest, error));
    EXPECT_EQ(error, "PAIR_SOURCE_COPY_FAILED");
    // Nothing may have been created in the folder behind the link, not even a partial file.
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(PairTaskInput, PreviewPageQueryAndFileOfAFinishedTask) {
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kToastDdl);
    const std::int64_t id = create_pair(ddl.c_str(), relation_file("toast_vals").c_str());
    ASSERT_GT(id, 0);
    ASSERT_EQ(wait_terminal(id), 5) << zediz_last_error_message();
    const std::string table = "pair:" + pair_id_of(id);
    // "pair:" is 5 characters and the id has 32, which makes 37.
    ASSERT_EQ(table.size(), 37u);

    // Rows in (block, item) order; the U+FFFD row is held; the external value's tuple is not.
    const std::string page = take(zediz_preview_get_page_json(id, table.c_str(), 0, 100));
    // 800 times 13 characters is 10400, more than a heap page of 8192 bytes, so the value fits in
    // the page only in compressed form. The preview has to show it expanded.
    const std::string inline_text = [] {
        std::string t;
        for (int i = 0; i < 800; ++i) t += "compressible ";
        return t;
    }();
    // The whole page is compared, so field order and spacing count too. Row 2 is absent and the
    // total is 3. The literal is broken before b because b is a hex digit and would otherwise be
    // read as part of the \xbd escape.
    EXPECT_EQ(page,
              "{\"identity\":{\"database_oid\":0,\"namespace_oid\":0,\"relation_oid\":0,"
              "\"schema_name\":\"public\",\"relation_name\":\"toast_vals\","
              "\"schema_metadata_proven\":false,\"schema_proof_kind\":\"unproven\","
              "\"visibility_kind\":\"unproven\",\"recovery_state\":\"quarantined\","
              "\"recovery_reason\":\"availability_not_evaluated\"},"
              "\"columns\":[\"id\",\"inline_c\",\"ext\"],\"rows\":[[\"1\",\"" +
                  inline_text +
                  "\",null],[\"3\",\"a\xef\xbf\xbd"
                  "b\",null],[\"4\",\"short\",\"short\"]],"
                  "\"total\":3,\"truncated\":false}");
    // Offset 1 and limit 1 give the second row alone, while the total still counts the 3 rows of
    // the table.
    const std::string second = take(zediz_preview_get_page_json(id, table.c_str(), 1, 1));
    EXPECT_NE(second.find("\"rows\":[[\"3\",\"a\xef\xbf\xbd"
                          "b\",null]],\"total\":3,"),
              std::string::npos)
        << second;
    struct Query {
        const char* sql;
        bool answered;
    };
    // The text must begin with "select" in lower case or "SELECT" in capitals; mixed case, a
    // leading space or a shorter word is refused. The rest is not used: "FROM anything" returns
    // the same page as the bare word.
    for (const Query& q : std::vector<Query>{{"SELECT * FROM anything", true},
                                             {"select", true},
                                             {"Select *", false},
                                             {" select", false},
                                             {"selec", false}}) {
        SCOPED_TRACE(q.sql);
        const std::string got = take(zediz_preview_query_json(id, table.c_str(), q.sql));
        if (q.answered) {
            EXPECT_EQ(got, page);
        } else {
            EXPECT_EQ(got, "<null>");
            EXPECT_EQ(zediz_last_error_code(), 1);
            EXPECT_STREQ(zediz_last_error_message(), "select only");
        }
    }
    EXPECT_EQ(take(zediz_preview_get_page_json(id, "pair:0", 0, 100)), "<null>");

    // The preview file as the sqlite3 CLI shows it: identity schema and every row, the one
    // holding a stored U+FFFD included.
    const fs::path db =
        root / "tasks" / std::to_string(id) / "preview" / ("pair_" + pair_id_of(id) + ".db");
    // Asserted before the shell calls, because the sqlite3 tool opens a missing path as a new
    // empty database and would hide the real cause.
    ASSERT_TRUE(fs::is_regular_file(db));
    EXPECT_EQ(run_command("sqlite3 -batch '" + db.string() + "' '.schema ZeDIZ_identity'").output,
              "CREATE TABLE ZeDIZ_identity(database_oid INTEGER,namespace_oid INTEGER,"
              "relation_oid INTEGER,schema_name TEXT,relation_name TEXT,schema_metadata_proven "
              "INTEGER,column_count INTEGER,row_count INTEGER);\n");
    EXPECT_EQ(run_command("sqlite3 -batch '" + db.string() +
                          "' 'SELECT column_count, row_count, relation_name FROM ZeDIZ_identity'")
                  .output,
              "3|3|toast_vals\n");
    zediz_task_release(id);
}

TEST(PairTaskInput, RestoreChecksTheSealedFilesAndTheStoredId) {
    WorkRoot root;
    const std::string ddl = write_file(root / "t.sql", kTypedDdl);
    const std::int64_t id = create_pair(ddl.c_str(), relation_file("typed").c_str());
    ASSERT_GT(id, 0);
    ASSERT_EQ(wait_terminal(id), 5) << zediz_last_error_message();
    // This reference is used to the end of the test: the restores below work on this same object
    // and only its contents are emptied.
    const auto task = TaskManager::instance().find_task(id);
    const std::string pair_id = pair_id_of(id);
    const std::string report = take(zediz_pair_task_get_report_json(id));

    // The tree after a run and after a restore: one unnamed database holding the pair table.
    const auto expect_single_table_tree = [&] {
        std::shared_lock<std::shared_mutex> lock(task->data_mutex);
        ASSERT_EQ(task->catalog_tree.size(), 1u);
        const CatalogDatabaseEntry& entry = task->catalog_tree[0];
        EXPECT_EQ(entry.oid, 0u);
        EXPECT_FALSE(entry.name_known);
        EXPECT_EQ(entry.display_name, "Single table recovery");
        EXPECT_EQ(entry.name_source, "user_explicit_pair");
        ASSERT_EQ(entry.tables.size(), 1u);
        EXPECT_EQ(entry.tables[0].table_id, "pair:" + pair_id);
        EXPECT_EQ(entry.tables[0].row_estimate, 3);
    };
    expect_single_table_tree();

    // The task as stored restores to the same table, rows, tree and report.
    {
        // Empties what the run left in memory, so the checks after the restore can pass only on
        // what it rebuilt from the store and the sealed files. The block ends before the restore,
        // so the lock is not held across that call.
        std::unique_lock<std::shared_mutex> lock(task->data_mutex);
        task->tables.clear();
        task->preview_rows.clear();
        task->pair_info.reset();
        task->catalog_tree.clear();
    }
    std::string error;
    ASSERT_TRUE(restore_pair_task(*task, &error)) << error;
    expect_single_table_tree();
    // Equal to the text taken before the state was emptied, so the report survives a restore
    // unchanged.
    EXPECT_EQ(take(zediz_pair_task_get_report_json(id)), report);
    EXPECT_NE(take(zediz_preview_get_page_json(id, ("pair:" + pair_id).c_str(), 0, 100))
                  .find("\"total\":3,"),
              std::string::npos);

    const fs::path task_dir = root / "tasks" / std::to_string(id);
    const fs::path heap = task_dir / "pair" / "source.heap";
    const fs::path schema = task_dir / "pair" / "schema.sql";
    // The good contents are kept in memory, because the cases below overwrite both sealed files.
    const std::string sealed = read_text(heap);
    const std::string definition = read_text(schema);
    ASSERT_EQ(task->store->get_task_metadata("pair_ddl_sha256"), sha256sum(schema));
    ASSERT_EQ(task->store->get_task_metadata("pair_ddl_size"), std::to_string(definition.size()));
    // The altered definition still parses to one table: only its digest tells.
    std::string renamed = definition;
    // Only the first letter of the label column changes, so the length stays the same and the size
    // check cannot catch it.
    renamed[renamed.find("label")] = 'L';
    struct Case {
        const char* name;
        std::string pair_id;
        std::string heap;
        std::string schema;
        const char* error;
    };
    // One stored item is wrong in each failing case. The id must be 32 hex digits: cutting one
    // leaves 31, and putting "g" in front brings back the length but not the form. Capitals are
    // accepted, so that case restores. "heap altered" keeps the size and changes the last byte,
    // "heap cut" drops the first 8192 bytes, and the blank line makes the definition one byte
    // longer.
    const std::vector<Case> cases = {
        {"id of 31 digits", pair_id.substr(1), sealed, definition, "PAIR_TASK_STATE_INVALID"},
        {"id not hex", "g" + pair_id.substr(1), sealed, definition, "PAIR_TASK_STATE_INVALID"},
        {"upper-case id", std::string(32, 'A'), sealed, definition, nullptr},
        {"heap altered", pair_id, sealed.substr(0, sealed.size() - 1) + "!", definition,
         "PAIR_SOURCE_CHANGED"},
        {"heap cut", pair_id, sealed.substr(8192), definition, "PAIR_SOURCE_CHANGED"},
        {"definition byte changed", pair_id, sealed, renamed, "PAIR_SOURCE_CHANGED"},
        {"definition blank line appended", pair_id, sealed, definition + "\n",
         "PAIR_SOURCE_CHANGED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Id, heap and definition are all written again for each case, so nothing carries over
        // from the one before.
        ASSERT_TRUE(task->store->set_task_metadata("pair_id", c.pair_id));
        write_file(heap, c.heap);
        write_file(schema, c.schema);
        // The case that succeeds expects an empty error, so text from the previous refusal must be
        // gone.
        error.clear();
        EXPECT_EQ(restore_pair_task(*task, &error), c.error == nullptr);
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
    }
    // Id and heap are put back here; the definition still has the last case's extra line until it
    // is written again below.
    ASSERT_TRUE(task->store->set_task_metadata("pair_id", pair_id));
    write_file(heap, sealed);

    // A task stored before the definition's digest was recorded still restores (its altered
    // definition then goes unnoticed), with a warning in its log (whose lines carry only
    // the level's fixed word).
    const auto warnings = [&] {
        const std::string log = read_text(task_dir / "logs" / "backend.log");
        std::size_t n = 0;
        for (std::size_t at = log.find("[WARN]"); at != std::string::npos;
             at = log.find("[WARN]", at + 1)) {
            ++n;
        }
        return n;
    };
    // A base count, so warnings logged earlier do not matter and exactly one new one is required.
    const std::size_t warned = warnings();
    const fs::path db = task_dir / "task.db";
    // Both keys go, digest and size, because either would still give the altered definition away.
    // The SQL stands in double quotes for the shell, which lets its own single quotes through.
    ASSERT_EQ(run_command("sqlite3 '" + db.string() +
                          "' \"DELETE FROM task_metadata WHERE key IN ('pair_ddl_sha256', "
                          "'pair_ddl_size')\"")
                  .exit_code,
              0);
    write_file(schema, renamed);
    EXPECT_TRUE(restore_pair_task(*task, &error)) << error;
    EXPECT_EQ(warnings(), warned + 1);
    // Definition and heap are good again before the last check, so the refusal comes from the
    // stored task mode alone.
    write_file(schema, definition);
    write_file(heap, sealed);
    ASSERT_TRUE(task->store->set_task_metadata("task_mode", "native"));
    EXPECT_FALSE(restore_pair_task(*task, &error));
    EXPECT_EQ(error, "PAIR_TASK_STATE_INVALID");
    zediz_task_release(id);
}

}  // namespace
}  // namespace zediz::internal
