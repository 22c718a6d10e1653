// Attaching a stored task: a recovery task of the selection_road cluster selected, released
// and attached again, untouched or with its preview files and task.db edited by the sqlite3
// CLI; and the admission's answers for folders copied and changed on disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "recovery/preview_database.h"
#include "support/test_support.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Drives stored tasks through attach and checks what comes back: the same previews, rebuilt
// previews, tables offered again, or a refusal. The common path is to run a task to its end, keep
// the JSON it shows, release it with forget, change its folder or a copy, and attach that folder.
// An admission refusal is answered by zediz_task_attach itself with id 0, while damage found later
// shows as the state that wait_terminal returns. The changes are made after forget, when the
// task's state is gone and no longer works on the folder. The task id is read from the folder's
// name, so copies under new names become separate tasks.
constexpr std::int32_t kAwaitingSelection = 2;
constexpr std::int32_t kFinished = 5;
constexpr std::int32_t kFailed = 6;
// The log keeps a fixed text per entry; the attach warns once when it rebuilds.
constexpr const char* kWarning = "[WARN] operation_warning";

void sqlite_exec(const fs::path& db, const std::string& sql) {
    // The timeout lets the CLI wait up to ten seconds for a lock, as a released store may still be
    // closing. Error output is joined to the normal output so that a failure message shows it.
    const CommandResult r =
        run_command("sqlite3 -cmd '.timeout 10000' " + shell_quote(db.string()) + " " +
                    shell_quote(sql) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << sql << ": " << r.output;
}

// Takes over a string returned by the library, copies it and gives it back to zediz_free_string. A
// null result becomes an empty string, so a comparison with "" also accepts null.
std::string take(char* text) {
    if (text == nullptr) return {};
    std::string out(text);
    zediz_free_string(text);
    return out;
}

// Releases the task and waits until its state is gone (its task.db closed), as after a
// restart of the process.
void forget(std::int64_t id) {
    // A weak pointer, so that the wait does not keep the state alive itself. A caller holding a
    // shared pointer to the state must drop it first, or the wait can never succeed.
    std::weak_ptr<zediz::internal::TaskState> state =
        zediz::internal::TaskManager::instance().find_task(id);
    zediz_task_release(id);
    ASSERT_TRUE(wait_until([&] { return state.expired(); }));
}

// A file that cannot be opened reads as an empty string, so callers that depend on the content
// check it themselves.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What a user sees of a task at one moment, kept as raw text so that two moments can be compared
// byte for byte.
struct Shown {
    std::string tables;
    std::map<std::string, std::string> pages;
};

Shown shown(std::int64_t id, const std::vector<std::string>& ids) {
    Shown s;
    s.tables = take(zediz_task_get_tables_json(id));
    // The paging arguments are the same for each snapshot, so a difference between two snapshots
    // comes from the task. A table without a preview is kept as an empty page.
    for (const std::string& t : ids)
        s.pages[t] = take(zediz_preview_get_page_json(id, t.c_str(), 0, 200));
    return s;
}

// The folder of the direct copy of a relation's main file inside the task folder.
fs::path proven_copy_of(const fs::path& folder, const std::string& relative) {
    // The search goes by file name alone and takes the first hit in the task folder. It returns an
    // empty path if there is none, which the caller must test before removing anything.
    const std::string filenode = fs::path(relative).filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() == filenode) return entry.path();
    }
    return {};
}

// One change to a released task folder and the result expected from the attach. The code and text
// count for kFailed alone, and rebuilt is looked at only when previews_as_before is true, because
// the loop leaves the other cases earlier.
struct RecoveryCase {
    const char* name;
    std::function<void(const fs::path& folder, const std::string& hot)> change;
    std::int32_t state;
    std::int32_t code;        // last error after a failure
    std::string text;         // its text (a prefix), after a failure
    bool previews_as_before;  // the pages and the tables document equal the first run's
    bool rebuilt;             // the attach warned and rebuilt; a third attach verifies
};

TEST(AttachTask, RecoveryRoadRestoresOrRebuildsThePreviews) {
    const std::string hot_id = road_table_id("hot");
    const std::string many_id = road_table_id("many_rows");
    const auto tamper_cell = [](const fs::path& folder, const std::string& hot) {
        const fs::path file = folder / "preview" / zediz::internal::preview_file_name(hot);
        // The preview file name is derived from the table id, but the table inside it has to be
        // looked up in sqlite_master before it can be changed.
        const CommandResult name =
            run_command("sqlite3 " + shell_quote(file.string()) +
                        " \"SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                        "'ZeDIZ_preview_db_%'\"");
        ASSERT_EQ(name.exit_code, 0);
        std::string table = name.output;
        while (!table.empty() && (table.back() == '\n' || table.back() == '\r')) table.pop_back();
        // One cell of one row changes and the row count stays the same, so the attach has to
        // notice it from the content.
        sqlite_exec(file, "UPDATE \"" + table +
                              "\" SET \"note\"='tampered' WHERE rowid=(SELECT min(rowid) FROM \"" +
                              table + "\")");
    };
    const std::vector<RecoveryCase> cases = {
        {"untouched", [](const fs::path&, const std::string&) {}, kFinished, 0, "", true, false},
        {"a preview cell changed", tamper_cell, kFinished, 0, "", true, true},
        {"a fingerprinted row edited",
         [](const fs::path& folder, const std::string&) {
             // The previews are left as they were; the edited row belongs to the data they were
             // sealed against, and that alone makes the attach rebuild them.
             sqlite_exec(folder / "task.db",
                         "UPDATE table_recovery_availability SET reason=reason||'x' WHERE "
                         "rowid=(SELECT min(rowid) FROM table_recovery_availability)");
         },
         kFinished, 0, "", true, true},
        {"preview folder removed",
         [](const fs::path& folder, const std::string&) { fs::remove_all(folder / "preview"); },
         kAwaitingSelection, 0, "", false, false},
        {"a preview cell changed and the proven copy removed",
         [&](const fs::path& folder, const std::string& hot) {
             // The changed cell forces a rebuild, and the rebuild then lacks the copy of the
             // relation it would read. Both changes are needed to reach the blocked recovery.
             tamper_cell(folder, hot);
             const fs::path copy = proven_copy_of(folder, road_table_file("hot"));
             ASSERT_FALSE(copy.empty());
             // Removing a file needs write permission on its folder, not on the file.
             fs::permissions(copy.parent_path(), fs::perms::owner_all, fs::perm_options::add);
             fs::remove(copy);
         },
         kFailed, 6, "exact recovery blocked for table hot: ", false, false},
        {"preview replaced by a regular file",
         [](const fs::path& folder, const std::string&) {
             // A regular file takes the place of the folder, so the rebuild cannot create the
             // directory it writes to.
             fs::remove_all(folder / "preview");
             std::ofstream(folder / "preview") << "x";
         },
         kFailed, 99, "preview folder could not be created", false, false},
    };

    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new task for each case, because the change is made in the task's own folder and not in
        // a copy.
        RoadTask task;
        ASSERT_EQ(task.state_after_create(), kAwaitingSelection) << zediz_last_error_message();
        ASSERT_EQ(run_selection(task.id(), {{hot_id, ""}, {many_id, ""}}), kFinished)
            << zediz_last_error_message();
        const Shown before = shown(task.id(), {hot_id, many_id});
        // Makes sure the first run showed real rows; otherwise two empty pages would compare equal
        // later.
        ASSERT_NE(before.pages.at(hot_id).find("row 1"), std::string::npos);
        forget(task.id());

        const std::string log_file = (task.folder() / "logs" / "backend.log").string();
        // The log carries over from the first run, so the warnings are counted before the attach
        // and compared as a difference.
        const std::size_t warnings = count_of(read_text(log_file), kWarning);
        c.change(task.folder(), hot_id);
        // The attach hands out the id even for the cases that fail, since the damage is found
        // after admission.
        ASSERT_EQ(zediz_task_attach(task.folder().c_str(), 16), task.id())
            << zediz_last_error_message();
        const std::int32_t state = wait_terminal(task.id());
        ASSERT_EQ(state, c.state) << zediz_last_error_message();
        TaskProgress progress{};
        ASSERT_EQ(zediz_task_get_progress(task.id(), &progress), 0);
        if (c.state == kFailed) {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            // A search backwards from position 0 can match only at the start, which makes this a
            // prefix test; the rest of the message is left open.
            EXPECT_EQ(std::string(zediz_last_error_message()).rfind(c.text, 0), 0u)
                << zediz_last_error_message();
            EXPECT_STREQ(progress.message, "attaching task");
            continue;
        }
        EXPECT_EQ(progress.stage, 1);
        EXPECT_EQ(progress.percent, 100.0);
        EXPECT_STREQ(progress.message, "task attached");
        // With the preview folder gone the task returns to the selection, so no page is served
        // until tables are selected again.
        if (!c.previews_as_before) {
            EXPECT_EQ(take(zediz_preview_get_page_json(task.id(), hot_id.c_str(), 0, 200)), "");
            continue;
        }
        const Shown after = shown(task.id(), {hot_id, many_id});
        EXPECT_TRUE(after.pages == before.pages);
        // The edited availability row is shown in the tables document as it now reads.
        if (std::string(c.name) != "a fingerprinted row edited") {
            EXPECT_TRUE(after.tables == before.tables);
        }
        // Exactly one new warning for a rebuild and none for previews that verified.
        EXPECT_EQ(count_of(read_text(log_file), kWarning), warnings + (c.rebuilt ? 1u : 0u));
        if (!c.rebuilt) continue;

        // The rebuilt previews were written again and sealed: a third attach verifies them
        // and shows the first run's rows, never the tampered ones.
        forget(task.id());
        // Nothing is changed before this attach, so it shows that the rebuild left a folder which
        // verifies by itself. The count at the end stays at one warning, so there was no second
        // rebuild.
        ASSERT_EQ(zediz_task_attach(task.folder().c_str(), 16), task.id());
        ASSERT_EQ(wait_terminal(task.id()), kFinished) << zediz_last_error_message();
        EXPECT_TRUE(shown(task.id(), {hot_id, many_id}).pages == before.pages);
        EXPECT_EQ(count_of(read_text(log_file), kWarning), warnings + 1u);
    }
}

// ---- The pair road ------------------------------------------------------------------------

struct PairAttachCase {
    // One change to a stored pair task. A null error means that the task should finish and show
    // its first page and report again.
    const char* name;
    std::function<void(const fs::path& folder)> change;
    std::int32_t state;
    const char* error;  // after a failure
};

TEST(AttachTask, PairRoadRestoresThePairOrRefusesAChangedOne) {
    const fs::path oracle = pg16_cluster("pair_road") / "oracle";
    std::string heap;
    for (const auto& row : read_tsv(oracle / "files.tsv")) {
        // The first column names the relation and the second gives its path below the cluster's
        // data folder. The check after the loop catches a list without that relation.
        if (row.at(0) == "typed") heap = (pg16_data("pair_road") / *row.at(1)).string();
    }
    ASSERT_FALSE(heap.empty());
    const std::string ddl_text =
        read_text(pg16_cluster("pair_road_pg15") / "oracle" / "dump_typed.sql");
    const std::vector<PairAttachCase> cases = {
        {"untouched", [](const fs::path&) {}, kFinished, nullptr},
        {"source.heap altered",
         [](const fs::path& folder) {
             const fs::path file = folder / "pair" / "source.heap";
             // Adds the write permission first, because the stored copy may be read-only and
             // opening it for output would then fail.
             fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
             std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
             // One byte is overwritten in place and the file keeps its size, so the content has to
             // give the change away. The case relies on byte 100 not being 0x5a already.
             f.seekp(100);
             f.put('\x5a');
         },
         kFailed, "PAIR_SOURCE_CHANGED"},
        {"pair id of 31 characters",
         [](const fs::path& folder) {
             // Shortens the stored pair id and leaves the pair files alone, so the refusal comes
             // from the task's own state.
             sqlite_exec(folder / "task.db",
                         "UPDATE task_metadata SET value=substr(value,1,31) WHERE key='pair_id'");
         },
         kFailed, "PAIR_TASK_STATE_INVALID"},
    };
    for (const PairAttachCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkRoot root;
        const fs::path ddl = root / "typed.sql";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the task reads it.
        std::ofstream(ddl, std::ios::binary) << ddl_text;
        PairParams params{};
        // The parameters hold bare pointers, so this string and heap must stay alive until the
        // create call returns.
        const std::string ddl_path = ddl.string();
        params.ddl_path = ddl_path.c_str();
        params.heap_path = heap.c_str();
        params.pg_major = 16;
        params.source_encoding = "UTF-8";
        const std::int64_t id = zediz_pair_task_create(&params);
        ASSERT_GT(id, 0) << zediz_last_error_message();
        ASSERT_EQ(wait_terminal(id), kFinished) << zediz_last_error_message();
        auto state = zediz::internal::TaskManager::instance().find_task(id);
        ASSERT_NE(state, nullptr);
        const fs::path folder = state->task_dir;
        std::string table;
        {
            // The pair id is read under the shared lock, and the block ends before the exported
            // calls below, so the lock is not held across them.
            std::shared_lock<std::shared_mutex> lock(state->data_mutex);
            ASSERT_NE(state->pair_info, nullptr);
            table = "pair:" + state->pair_info->pair_id;
        }
        const std::string page = take(zediz_preview_get_page_json(id, table.c_str(), 0, 100));
        const std::string report = take(zediz_pair_task_get_report_json(id));
        ASSERT_FALSE(page.empty());
        // Drops this test's own reference. With it still held, forget would wait for a state that
        // cannot go away.
        state.reset();
        forget(id);

        c.change(folder);
        ASSERT_EQ(zediz_task_attach(folder.c_str(), 16), id) << zediz_last_error_message();
        ASSERT_EQ(wait_terminal(id), c.state) << zediz_last_error_message();
        TaskProgress progress{};
        ASSERT_EQ(zediz_task_get_progress(id, &progress), 0);
        // The error is the full text here, and the progress stays at the message the attach
        // started with.
        if (c.error != nullptr) {
            EXPECT_EQ(zediz_last_error_code(), 2);
            EXPECT_STREQ(zediz_last_error_message(), c.error);
            EXPECT_STREQ(progress.message, "attaching task");
        } else {
            EXPECT_EQ(progress.stage, 2);
            EXPECT_EQ(progress.percent, 100.0);
            EXPECT_STREQ(progress.message, "task attached");
            EXPECT_EQ(take(zediz_preview_get_page_json(id, table.c_str(), 0, 100)), page);
            EXPECT_EQ(take(zediz_pair_task_get_report_json(id)), report);
        }
        zediz_task_release(id);
    }
}

// A stored task folder of the sector-scan kind: its task.db carries a locked identity.
class StoredTask {
  public:
    // Over an empty folder unless a source is given.
    explicit StoredTask(const fs::path& source = {}) {
        // The empty folder gives the task a valid source without any data. Which end state it
        // reaches does not matter, as the tests need the stored folder and its identity.
        fs::create_directories(input_ / "empty");
        id_ = create_task({source.empty() ? (input_ / "empty").string() : source.string()}, 0);
        EXPECT_GT(id_, 0) << zediz_last_error_message();
        wait_terminal(id_);
        // The shared pointer lives only inside this if, so it is gone before forget waits for the
        // state to expire.
        if (const auto state = zediz::internal::TaskManager::instance().find_task(id_)) {
            folder_ = state->task_dir;
        }
        forget(id_);
        EXPECT_TRUE(fs::exists(folder_ / "task.db")) << folder_;
    }
    const fs::path& folder() const { return folder_; }
    const WorkRoot& root() const { return root_; }
    // A copy of the folder named `name` in a scratch folder of its own.
    fs::path copy_as(const std::string& name) const {
        // The name given here decides the id, or the refusal, that an attach of the copy gets.
        const fs::path target = scratch_ / name;
        // The released task's store closes just after its state is gone: its WAL may still go.
        EXPECT_TRUE(wait_until([&] {
            std::error_code ec;
            // Each try starts from an empty target, because a copy without an overwrite option
            // fails on files left by the try before. The error code turns a file that vanishes
            // during the copy into another try instead of an exception.
            fs::remove_all(target, ec);
            fs::copy(folder(), target, fs::copy_options::recursive, ec);
            return !ec;
        }));
        return target;
    }

  private:
    // Declared first, so the work root is set up before the task is created and torn down after
    // the other folders.
    WorkRoot root_;
    TempDir input_;
    TempDir scratch_;
    std::int64_t id_ = 0;
    fs::path folder_;
};

// A folder prepared in some way and the answer of the admission. The folder is a function so that
// the copy is made when its case runs, not when the table is built.
struct AdmissionCase {
    const char* name;
    std::function<std::string(const StoredTask&)> folder;  // the text handed to the attach
    std::int32_t major;
    std::int64_t id;  // the answer; 0: refused with code and text
    std::int32_t code;
    const char* text;
};

TEST(AttachTask, AdmissionAnswersEachFolderAsStored) {
    StoredTask stored;
    const auto copy = [](const char* name) {
        return [name](const StoredTask& s) { return s.copy_as(name).string(); };
    };
    // The lambdas keep the bare pointers they are given, which works because the names and
    // statements are string literals.
    const auto edited = [](const char* name, const char* sql) {
        return [name, sql](const StoredTask& s) {
            const fs::path folder = s.copy_as(name);
            sqlite_exec(folder / "task.db", sql);
            return folder.string();
        };
    };
    // The leading digits of the folder name give the id, so 123abc attaches as 123, while abc123
    // and 0 have none to offer. A major other than 16 is refused even for a good folder. Each
    // refused case pairs one defect with its own code and text.
    const std::vector<AdmissionCase> cases = {
        {"null", [](const StoredTask&) { return std::string("\x01"); }, 16, 0, 1,
         "task_dir required"},
        {"empty", [](const StoredTask&) { return std::string(); }, 16, 0, 1, "task_dir required"},
        {"major 15", copy("130"), 15, 0, 14, "unsupported_pg_major"},
        {"digits then letters", copy("123abc"), 16, 123, 0, ""},
        {"trailing separator", [](const StoredTask& s) { return s.copy_as("124").string() + "/"; },
         16, 124, 0, ""},
        {"leading letter", copy("abc123"), 16, 0, 1, "invalid task dir name"},
        {"zero", copy("0"), 16, 0, 1, "invalid task dir name"},
        {"no task.db, bad name",
         [](const StoredTask& s) {
             // The folder has two defects, a name without an id and no task.db. The expected text
             // shows that the missing file is reported first.
             const fs::path folder = s.copy_as("abc");
             fs::remove(folder / "task.db");
             return folder.string();
         },
         16, 0, 2, "task.db not found"},
        {"task.db is a link",
         [](const StoredTask& s) {
             const fs::path folder = s.copy_as("125");
             fs::remove(folder / "task.db");
             // The link leads to a complete task.db and still counts as not found, so a stored
             // task needs a real file of its own.
             fs::create_symlink(s.folder() / "task.db", folder / "task.db");
             return folder.string();
         },
         16, 0, 2, "task.db not found"},
        {"identity row removed",
         edited("126", "DROP TRIGGER task_pg_identity_no_delete; DELETE FROM task_pg_identity;"),
         16, 0, 16, "legacy_task_version_missing"},
        {"identity origin changed",
         edited("127",
                "DROP TRIGGER task_pg_identity_no_update; "
                "UPDATE task_pg_identity SET selection_origin='elsewhere';"),
         16, 0, 15, "task_identity_invalid"},
        // The store's own checks refuse a major other than 16 before the identity is read.
        {"identity major changed",
         edited("128",
                "PRAGMA ignore_check_constraints=1; DROP TRIGGER task_pg_identity_no_update; "
                "UPDATE task_pg_identity SET pg_major_version=15;"),
         16, 0, 2, "failed to open task db"},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = c.folder(stored);
        // A std::string cannot be null, so this one-character text stands for a null pointer in
        // the case table.
        const bool null_text = folder == "\x01";
        const std::int64_t id = zediz_task_attach(null_text ? nullptr : folder.c_str(), c.major);
        ASSERT_EQ(id, c.id) << zediz_last_error_message();
        if (id != 0) {
            // Admission is what this test is about, so any end state will do. The task is then
            // released, which frees its id.
            EXPECT_TRUE(is_terminal(wait_terminal(id)));
            forget(id);
            continue;
        }
        EXPECT_EQ(zediz_last_error_code(), c.code);
        if (c.text != nullptr) {
            EXPECT_STREQ(zediz_last_error_message(), c.text);
        }
        // A refused folder is not registered.
        EXPECT_EQ(zediz::internal::TaskManager::instance().find_task(
                      std::atoll(fs::path(folder).filename().c_str())),
                  nullptr);
    }

    // New ids continue past an attached higher one.
    const fs::path high = stored.copy_as("900");
    ASSERT_EQ(zediz_task_attach(high.c_str(), 16), 900);
    wait_terminal(900);
    TempDir input;
    // The attach registered 900, far above the ids created so far. If the counter did not move
    // with it, new tasks would run into that id later.
    const std::int64_t next = create_task({input.path().string()}, 0);
    EXPECT_GT(next, 900);
    wait_terminal(next);
    zediz_task_release(next);
    zediz_task_release(900);
    // Both tasks are released before the shutdown, and the library must then start again on the
    // same root folder.
    zediz_shutdown();
    EXPECT_EQ(zediz_init(stored.root().path().c_str()), 0) << zediz_last_error_message();
}

// A task of the sector-scan kind holds no complete WAL evidence: the scan road refuses it.
TEST(AttachTask, ScanRoadRefusesIncompleteEvidence) {
    TempDir input;
    const fs::path image = input / "disk.img";
    // 65536 zero bytes: an image that can be scanned but holds no page data to build on.
    std::ofstream(image, std::ios::binary) << std::string(1 << 16, '\0');
    const StoredTask stored(image);
    const fs::path plain = stored.copy_as("140");
    // The folder passes admission, so the id comes back; the refusal is the task's failed state
    // afterwards.
    ASSERT_EQ(zediz_task_attach(plain.c_str(), 16), 140) << zediz_last_error_message();
    ASSERT_EQ(wait_terminal(140), kFailed);
    EXPECT_EQ(zediz_last_error_code(), 2);
    EXPECT_STREQ(zediz_last_error_message(), "scan evidence validation failed");
    zediz_task_release(140);
}

// ---- The scan road ------------------------------------------------------------------------

constexpr std::int32_t kCancelled = 7;
constexpr std::int32_t kScanReady = 8;

fs::path scan_image(const char* name) { return fixture_root() / "scan" / name; }

// The table ids of a tables document that begin with `prefix`, in document order.
std::vector<std::string> ids_in(const std::string& tables, const std::string& prefix) {
    std::vector<std::string> ids;
    // The marker ends with the prefix, while the id itself starts right behind "table_id":" which
    // is 12 characters long. The id therefore keeps its prefix when it is cut out up to the next
    // quote.
    const std::string marker = "\"table_id\":\"" + prefix;
    for (std::size_t at = tables.find(marker); at != std::string::npos;
         at = tables.find(marker, at + 1)) {
        const std::size_t begin = at + 12;
        ids.push_back(tables.substr(begin, tables.find('"', begin) - begin));
    }
    return ids;
}

// The id of the first table named `name` in a tables document.
std::string id_named(const std::string& tables, const std::string& name) {
    const std::size_t at = tables.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return {};
    // Goes back from the name to the nearest table id before it, which relies on the document
    // writing table_id ahead of name in each table. An empty string means that nothing was found.
    const std::size_t id = tables.rfind("\"table_id\":\"", at);
    if (id == std::string::npos) return {};
    const std::size_t begin = id + 12;
    return tables.substr(begin, tables.find('"', begin) - begin);
}

// Changes one cell of the first row of every preview file, the row counts kept.
void tamper_previews(const fs::path& folder, const std::string& column) {
    // Counts the changed files, because a folder without previews would otherwise leave the case
    // untouched and test nothing.
    std::size_t changed = 0;
    for (const auto& entry : fs::directory_iterator(folder / "preview")) {
        if (entry.path().extension() != ".db") continue;
        // Adds the write permission so that the sqlite3 CLI can change the file.
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        const CommandResult name =
            run_command("sqlite3 " + shell_quote(entry.path().string()) +
                        " \"SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                        "'ZeDIZ_preview_db_%'\"");
        ASSERT_EQ(name.exit_code, 0);
        std::string table = name.output;
        while (!table.empty() && (table.back() == '\n' || table.back() == '\r')) table.pop_back();
        sqlite_exec(entry.path(), "UPDATE \"" + table + "\" SET \"" + column +
                                      "\"='tampered' WHERE rowid=(SELECT min(rowid) FROM \"" +
                                      table + "\")");
        ++changed;
    }
    ASSERT_GT(changed, 0u);
}

// A scan of a fixture image through the exported calls, its tables selected, its folder
// released (the store closed) so that copies of it can be attached.
struct SelectedScan {
    // The result of one finished scan. The folder is the master that each case copies and must
    // stay unchanged itself; the picked ids and the snapshot taken before the release are what the
    // copies are compared with.
    std::int64_t id = 0;
    fs::path folder;
    std::vector<std::string> picked;
    Shown before;
};

std::int32_t wait_scan_selection(std::int64_t id) {
    // Returns the first state seen that is not kPreviewing, so the selection must already have
    // been started: before that the old state would be returned at once. If the wait runs out,
    // kPreviewing comes back and fails the caller's comparison.
    std::int32_t state = zediz_task_get_status(id);
    wait_until(
        [&] {
            state = zediz_task_get_status(id);
            return state != kPreviewing;
        },
        std::chrono::seconds(600));
    return state;
}

// deleted.img: its bound heap_rows table without a definition; noise.img: every unbound
// branch with heap_rows' pg_dump text.
SelectedScan scan_and_select(const WorkRoot& root, const char* image, std::int32_t scanned_state) {
    SelectedScan out;
    const std::string path = scan_image(image).string();
    // The source keeps a pointer into path, and params a pointer to the source, so both must live
    // until the create call has returned.
    const ScanSourceV2 source{1, path.c_str(), 0, 0};
    ScanParamsV2 params{};
    params.abi_version = 2;
    // The size and the version number tell the library which layout of the structure the caller
    // was built with.
    params.struct_size = sizeof params;
    params.sources = &source;
    params.source_count = 1;
    params.pg_major = 16;
    out.id = zediz_scan_task_create_v2(&params);
    EXPECT_GT(out.id, 0) << zediz_last_error_message();
    EXPECT_EQ(wait_terminal(out.id, std::chrono::seconds(600)), scanned_state)
        << zediz_last_error_message();
    out.folder = root / "tasks" / std::to_string(out.id);
    const std::string tables = take(zediz_task_get_tables_json(out.id));
    const fs::path ddl = root / "heap_rows.sql";
    write_file(ddl, read_text(pg16_cluster("scan_source_pg15") / "oracle" / "dump_heap_rows.sql"));
    std::vector<Pick> picks;
    // A table bound to the catalog brings its own structure, so it is picked with an empty
    // definition. The unbound ones have none, and each gets the same definition file.
    if (scanned_state == kAwaitingSelection) {
        out.picked = {id_named(tables, "heap_rows")};
        picks.push_back({out.picked.front(), ""});
    } else {
        out.picked = ids_in(tables, "s2b:");
        for (const std::string& id : out.picked) picks.push_back({id, ddl.string()});
    }
    EXPECT_FALSE(out.picked.empty()) << tables;
    EXPECT_EQ(start_selection(out.id, picks), 0) << zediz_last_error_message();
    EXPECT_EQ(wait_scan_selection(out.id), kFinished) << zediz_last_error_message();
    out.before = shown(out.id, out.picked);
    std::size_t previewed = 0;
    // The double bracket appears when a page has at least one row; an empty list would read
    // "rows":[]. Not each branch has to show rows, but one must, or the later comparisons would
    // prove nothing.
    for (const auto& [table, page] : out.before.pages)
        previewed += page.find("\"rows\":[[") != std::string::npos ? 1 : 0;
    EXPECT_GT(previewed, 0u) << image;
    forget(out.id);
    return out;
}

// One change to a copy of a scan folder and the state, stage and progress message expected from
// it. The error is set for kFailed alone. With previews false, each picked table must come back
// without a page.
struct ScanAttachCase {
    const char* name;
    const char* image;
    std::function<void(const fs::path& folder)> change;
    std::int32_t state;
    const char* error;  // code 2 with this text after a failure
    std::int32_t stage;
    const char* message;  // the last progress
    bool previews;        // the previews and the tables document equal the selecting run's
};

TEST(AttachTask, ScanRoadRestoresTheVerifiedPreviewsOrOffersTheTablesAgain) {
    WorkRoot root;
    std::map<std::string, SelectedScan> scans;
    // Each image is scanned once and its folder reused, as a scan takes far longer than an attach.
    // The two scans stop in different states, so both kinds of selection are covered.
    scans["deleted.img"] = scan_and_select(root, "deleted.img", kAwaitingSelection);
    scans["noise.img"] = scan_and_select(root, "noise.img", kScanReady);
    const auto flip_artifact = [](const fs::path& folder) {
        fs::path artifact;
        for (const auto& e : fs::recursive_directory_iterator(folder / "scan_inventory")) {
            // Takes the first file in a folder named artifacts; which one it is does not matter,
            // since a changed byte in any of them should be noticed.
            if (e.is_regular_file() && e.path().parent_path().filename() == "artifacts") {
                artifact = e.path();
                break;
            }
        }
        ASSERT_FALSE(artifact.empty());
        fs::permissions(artifact, fs::perms::owner_write, fs::perm_options::add);
        std::fstream f(artifact, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char byte = static_cast<char>(f.get());
        // The seek is needed twice: the read moved the position on by one, and a file stream must
        // be repositioned between reading and writing. Flipping the lowest bit changes the byte
        // whatever it was, and the size stays the same.
        f.seekp(100);
        f.put(static_cast<char>(byte ^ 0x01));
    };
    const auto tamper = [](const fs::path& folder) { tamper_previews(folder, "v"); };
    const auto sql = [](const char* statement) {
        return [statement](const fs::path& folder) { sqlite_exec(folder / "task.db", statement); };
    };
    // A scan preview that no longer verifies is not rebuilt as on the recovery road. The task goes
    // back to the state it had before the selection, kAwaitingSelection for the bound table and
    // kScanReady for the user definitions. Damage to the scan evidence itself fails the task, and
    // a generation stored as cancelled comes back as cancelled.
    const std::vector<ScanAttachCase> cases = {
        {"bound table, untouched", "deleted.img", [](const fs::path&) {}, kFinished, nullptr, 2,
         "verified preview restored", true},
        {"user definitions, untouched", "noise.img", [](const fs::path&) {}, kFinished, nullptr, 2,
         "verified preview restored", true},
        {"bound table, a preview cell changed", "deleted.img", tamper, kAwaitingSelection, nullptr,
         1, "WAL pages matched; tables ready", false},
        {"user definitions, a preview cell changed", "noise.img", tamper, kScanReady, nullptr, 0,
         "scan ready; table structure required", false},
        {"user definitions, a sealed column renamed", "noise.img",
         sql("UPDATE ZeDIZ_preview_cache_descriptor_column SET name=name||'x' WHERE "
             "rowid=(SELECT min(rowid) FROM ZeDIZ_preview_cache_descriptor_column)"),
         kScanReady, nullptr, 0, "scan ready; table structure required", false},
        {"a stage-1 artifact byte flipped", "deleted.img", flip_artifact, kFailed,
         "scan_inventory_artifact_hash_mismatch", 1, "attaching task", false},
        {"the stage-2 state not complete", "deleted.img",
         sql("UPDATE task_metadata SET value='running' WHERE key='scan_s2_state'"), kFailed,
         "scan evidence validation failed", 1, "attaching task", false},
        {"the stage-1 generation stored as cancelled", "noise.img",
         sql("UPDATE scan_generation SET state='cancelled', active=0"), kCancelled, nullptr, 1,
         "attaching task", false},
    };
    std::int64_t next_id = 600;
    for (const ScanAttachCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SelectedScan& scan = scans.at(c.image);
        // The number becomes the folder name and so the task id, a new one for each case.
        const std::int64_t id = next_id++;
        const fs::path folder = root / "copies" / std::to_string(id);
        fs::create_directories(folder.parent_path());
        // The released task's store closes just after its state is gone: its WAL may still go.
        ASSERT_TRUE(wait_until([&] {
            std::error_code ec;
            fs::remove_all(folder, ec);
            fs::copy(scan.folder, folder, fs::copy_options::recursive, ec);
            return !ec;
        }));
        // The change goes to the copy, so the next case starts again from the untouched scan.
        c.change(folder);
        ASSERT_EQ(zediz_task_attach(folder.c_str(), 16), id) << zediz_last_error_message();
        ASSERT_EQ(wait_terminal(id, std::chrono::seconds(600)), c.state)
            << zediz_last_error_message();
        TaskProgress progress{};
        ASSERT_EQ(zediz_task_get_progress(id, &progress), 0);
        EXPECT_EQ(progress.stage, c.stage);
        EXPECT_STREQ(progress.message, c.message);
        if (c.state == kFailed) {
            EXPECT_EQ(zediz_last_error_code(), 2);
            EXPECT_STREQ(zediz_last_error_message(), c.error);
        } else if (c.state != kCancelled) {
            // Cancelled tasks are left out of this check, as they never reach the end of the
            // attach.
            EXPECT_EQ(progress.percent, 100.0);
        }
        const Shown after = shown(id, scan.picked);
        if (c.previews) {
            EXPECT_TRUE(after.pages == scan.before.pages);
            EXPECT_EQ(after.tables, scan.before.tables);
        } else {
            // An empty page for each picked table shows that no row of an unverified preview is
            // served, the changed cell included.
            for (const auto& [table, page] : after.pages) EXPECT_EQ(page, "") << table;
        }
        // Releases the task and waits for its state to go before the next copy is attached.
        forget(id);
    }
}

}  // namespace
}  // namespace zediz::testing
