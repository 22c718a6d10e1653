// A task attached by a later process: each case forks a process A that loads the shared
// library by file name, creates a task on one road (recovery, scan, pair), selects its tables,
// exports them and shuts the library down; a process B loads it afresh on the same work root,
// attaches the task's folder and answers what it shows; for a tampered preview a third
// process C attaches after B. The test process itself never loads the library, so every
// process starts from a clean engine. What B (and C) show must equal what A showed: the
// tables document, every selected table's preview page, the exported SQL files and the pair
// report.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAwaitingSelection = 2;
constexpr std::int32_t kPreviewing = 3;
constexpr std::int32_t kFinished = 5;
constexpr std::int32_t kScanReady = 8;
constexpr const char* kWarning = "[WARN] operation_warning";

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The command's standard output; its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr) *status = rc;
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The table ids of a tables document that begin with `prefix`, in document order.
std::vector<std::string> ids_in(const std::string& tables, const std::string& prefix) {
    std::vector<std::string> ids;
    const std::string marker = "\"table_id\":\"" + prefix;
    for (std::size_t at = tables.find(marker); at != std::string::npos;
         at = tables.find(marker, at + 1)) {
        const std::size_t begin = at + 12;
        ids.push_back(tables.substr(begin, tables.find('"', begin) - begin));
    }
    return ids;
}

std::string id_named(const std::string& tables, const std::string& name) {
    const std::size_t at = tables.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return {};
    const std::size_t id = tables.rfind("\"table_id\":\"", at);
    if (id == std::string::npos) return {};
    const std::size_t begin = id + 12;
    return tables.substr(begin, tables.find('"', begin) - begin);
}

fs::path fixtures() { return VARNHOLT_FIXTURE_ROOT; }

// ---- Inside a forked process: the library bound by name ------------------------------------

struct Core {
    void* handle = nullptr;
    decltype(&zediz_init) init = nullptr;
    decltype(&zediz_shutdown) shutdown = nullptr;
    decltype(&zediz_last_error_message) last_error_message = nullptr;
    decltype(&zediz_free_string) free_string = nullptr;
    decltype(&zediz_task_create) task_create = nullptr;
    decltype(&zediz_scan_task_create_v2) scan_task_create_v2 = nullptr;
    decltype(&zediz_pair_task_create) pair_task_create = nullptr;
    decltype(&zediz_task_attach) task_attach = nullptr;
    decltype(&zediz_task_get_status) task_get_status = nullptr;
    decltype(&zediz_task_get_progress) task_get_progress = nullptr;
    decltype(&zediz_task_get_tables_json) task_get_tables_json = nullptr;
    decltype(&zediz_task_select_tables) task_select_tables = nullptr;
    decltype(&zediz_preview_get_page_json) preview_get_page_json = nullptr;
    decltype(&zediz_task_export_tables_v2) task_export_tables_v2 = nullptr;
    decltype(&zediz_pair_task_get_report_json) pair_task_get_report_json = nullptr;

    template <typename F>
    bool bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(dlsym(handle, name));
        return slot != nullptr;
    }

    bool open() {
        handle = dlopen(VARNHOLT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        return handle != nullptr && bind(init, "zediz_init") && bind(shutdown, "zediz_shutdown") &&
               bind(last_error_message, "zediz_last_error_message") &&
               bind(free_string, "zediz_free_string") && bind(task_create, "zediz_task_create") &&
               bind(scan_task_create_v2, "zediz_scan_task_create_v2") &&
               bind(pair_task_create, "zediz_pair_task_create") &&
               bind(task_attach, "zediz_task_attach") &&
               bind(task_get_status, "zediz_task_get_status") &&
               bind(task_get_progress, "zediz_task_get_progress") &&
               bind(task_get_tables_json, "zediz_task_get_tables_json") &&
               bind(task_select_tables, "zediz_task_select_tables") &&
               bind(preview_get_page_json, "zediz_preview_get_page_json") &&
               bind(task_export_tables_v2, "zediz_task_export_tables_v2") &&
               bind(pair_task_get_report_json, "zediz_pair_task_get_report_json");
    }

    std::string take(char* text) const {
        if (text == nullptr) return {};
        std::string out(text);
        free_string(text);
        return out;
    }

    // Polls while the task is in one of `busy`; answers the state.
    std::int32_t wait_while(std::int64_t id, std::vector<std::int32_t> busy) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        std::int32_t state = task_get_status(id);
        while (std::find(busy.begin(), busy.end(), state) != busy.end() &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            state = task_get_status(id);
        }
        return state;
    }
};

// What one process shows of a task, written into `out`: state, last progress, the tables
// document, each selected table's page, the pair report and an export of the selected tables.
void record(const Core& core, std::int64_t id, const std::vector<std::string>& ids,
            const fs::path& out) {
    TaskProgress progress{};
    core.task_get_progress(id, &progress);
    write_text(out / "state", std::to_string(core.task_get_status(id)));
    write_text(out / "progress", std::to_string(progress.stage) + " " +
                                     std::to_string(progress.percent) + " " + progress.message);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        write_text(out / ("page_" + std::to_string(i) + ".json"),
                   core.take(core.preview_get_page_json(id, ids[i].c_str(), 0, 200)));
    }
    write_text(out / "pair_report.json", core.take(core.pair_task_get_report_json(id)));
    fs::create_directories(out / "export");
    std::vector<const char*> pointers;
    for (const std::string& t : ids) pointers.push_back(t.c_str());
    // A worker shows its final state a moment before it frees the task's operation slot, so
    // an export asked for at once may be answered busy (10); asked again, as a caller does,
    // within a bound.
    std::int32_t rc = 10;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        rc = core.task_export_tables_v2(id, pointers.data(),
                                        static_cast<std::uint32_t>(ids.size()),
                                        (out / "export").c_str(), nullptr, nullptr);
        if (rc != 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    write_text(out / "export_rc", std::to_string(rc));
    // After the export: the document carries the stored export report.
    write_text(out / "tables.json", core.take(core.task_get_tables_json(id)));
}

// The road of a case: how process A makes and selects its task.
enum class Road { kRecovery, kScanBound, kScanUserDdl, kPair };

// Process A. Answers an error text, empty on success.
std::string make_task(Road road, const char* leave_out, const fs::path& root, const fs::path& input,
                      const fs::path& out) {
    Core core;
    if (!core.open()) return std::string("library not loaded: ") + dlerror();
    if (core.init(root.c_str()) != 0) return core.last_error_message();
    std::int64_t id = 0;
    std::int32_t created = 0;
    const std::string input_text = input.string();
    if (road == Road::kRecovery) {
        const char* paths[] = {input_text.c_str()};
        TaskParams params{};
        params.paths = paths;
        params.path_count = 1;
        params.pg_version = 16;
        params.kind = 1;
        id = core.task_create(&params);
        created = kAwaitingSelection;
    } else if (road == Road::kPair) {
        const std::string ddl = (input / "typed.sql").string();
        const std::string heap = read_text(input / "heap_path");
        PairParams params{};
        params.ddl_path = ddl.c_str();
        params.heap_path = heap.c_str();
        params.pg_major = 16;
        params.source_encoding = "UTF-8";
        id = core.pair_task_create(&params);
        created = kFinished;
    } else {
        const ScanSourceV2 source{1, input_text.c_str(), 0, 0};
        ScanParamsV2 params{};
        params.abi_version = 2;
        params.struct_size = sizeof params;
        params.sources = &source;
        params.source_count = 1;
        params.pg_major = 16;
        id = core.scan_task_create_v2(&params);
        created = road == Road::kScanBound ? kAwaitingSelection : kScanReady;
    }
    if (id <= 0) return std::string("create: ") + core.last_error_message();
    if (core.wait_while(id, {0, 1}) != created)
        return std::string("created state: ") + core.last_error_message();

    const std::string tables = core.take(core.task_get_tables_json(id));
    std::vector<std::string> ids;
    std::vector<TableSelection> picks;
    const std::string ddl = (root / "heap_rows.sql").string();
    if (road == Road::kRecovery) {
        const std::string left = leave_out == nullptr ? "" : id_named(tables, leave_out);
        for (const std::string& t : ids_in(tables, "db_"))
            if (t != left) ids.push_back(t);
        for (const std::string& t : ids) picks.push_back({t.c_str(), nullptr});
    } else if (road == Road::kScanBound) {
        ids = {id_named(tables, "heap_rows")};
        picks.push_back({ids.front().c_str(), nullptr});
    } else if (road == Road::kScanUserDdl) {
        write_text(ddl, read_text(fixtures() / "pg16" / "scan_source_pg15" / "oracle" /
                                  "dump_heap_rows.sql"));
        ids = ids_in(tables, "s2b:");
        for (const std::string& t : ids) picks.push_back({t.c_str(), ddl.c_str()});
    } else {
        ids = ids_in(tables, "pair:");
    }
    if (ids.empty() || ids.front().empty()) return "nothing to select in " + tables;
    if (!picks.empty()) {
        if (core.task_select_tables(id, picks.data(), static_cast<std::uint32_t>(picks.size()),
                                    nullptr, nullptr) != 0)
            return std::string("select: ") + core.last_error_message();
        if (core.wait_while(id, {kPreviewing}) != kFinished)
            return std::string("selection: ") + core.last_error_message();
    }
    std::string listed;
    for (const std::string& t : ids) listed += t + "\n";
    write_text(out / "ids", listed);
    write_text(out / "id", std::to_string(id));
    record(core, id, ids, out);
    core.shutdown();
    return {};
}

// Process B (or C): attaches <root>/tasks/<id> and records what it shows.
std::string attach_task(const fs::path& root, const fs::path& made, const fs::path& out) {
    Core core;
    if (!core.open()) return std::string("library not loaded: ") + dlerror();
    if (core.init(root.c_str()) != 0) return core.last_error_message();
    const std::string id_text = read_text(made / "id");
    const std::int64_t id = std::stoll(id_text);
    const fs::path folder = root / "tasks" / id_text;
    const std::int64_t attached = core.task_attach(folder.c_str(), 16);
    write_text(out / "attached", std::to_string(attached));
    if (attached != id) return std::string("attach: ") + core.last_error_message();
    core.wait_while(id, {0, 1});
    record(core, id, lines_of(read_text(made / "ids")), out);
    core.shutdown();
    return {};
}

// Runs `role` in a forked process; answers its error text (empty when it succeeded).
std::string in_process(const std::function<std::string()>& role) {
    const fs::path error_file =
        fs::temp_directory_path() / ("attach_process_" + std::to_string(::getpid()) + ".err");
    fs::remove(error_file);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string error = role();
        if (!error.empty()) write_text(error_file, error);
        std::fflush(nullptr);
        ::_exit(error.empty() ? 0 : 1);
    }
    if (child < 0) return "fork failed";
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string error = read_text(error_file);
    fs::remove(error_file);
    if (!WIFEXITED(status)) return "process ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0 && error.empty()) error = "process failed";
    return error;
}

// ---- The test process --------------------------------------------------------------------

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "attach_processes_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Copied cluster files may be read-only.
        run("chmod -R u+w " + quote(path_.string()) + " 2>/dev/null");
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void sqlite_exec(const fs::path& db, const std::string& sql) {
    int status = 0;
    const std::string out =
        run("sqlite3 -cmd '.timeout 10000' " + quote(db.string()) + " " + quote(sql) + " 2>&1",
            &status);
    ASSERT_EQ(status, 0) << sql << ": " << out;
}

// Changes one cell of the first row of every preview file, the row counts kept.
void tamper_previews(const fs::path& folder) {
    std::size_t changed = 0;
    for (const auto& entry : fs::directory_iterator(folder / "preview")) {
        if (entry.path().extension() != ".db") continue;
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        std::string table =
            run("sqlite3 " + quote(entry.path().string()) +
                " \"SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                "'ZeDIZ_preview_db_%'\"");
        while (!table.empty() && (table.back() == '\n' || table.back() == '\r')) table.pop_back();
        // The last column of the table, whatever its name: a text cell of the row's values.
        std::string column = run("sqlite3 " + quote(entry.path().string()) +
                                 " \"SELECT name FROM pragma_table_info('" + table +
                                 "') ORDER BY cid DESC LIMIT 1\"");
        while (!column.empty() && (column.back() == '\n' || column.back() == '\r'))
            column.pop_back();
        sqlite_exec(entry.path(), "UPDATE \"" + table + "\" SET \"" + column +
                                      "\"='tampered' WHERE rowid=(SELECT min(rowid) FROM \"" +
                                      table + "\")");
        ++changed;
    }
    ASSERT_GT(changed, 0u);
}

// Every .sql file of an export, by file name.
std::map<std::string, std::string> sql_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().extension() == ".sql")
            files[e.path().filename().string()] = read_text(e.path());
    return files;
}

std::string generations(const fs::path& db) {
    return run("sqlite3 " + quote(db.string()) +
               " \"SELECT generation||':'||active FROM ZeDIZ_preview_cache_generation ORDER BY "
               "generation\" 2>/dev/null");
}

struct ProcessCase {
    const char* name;
    Road road;
    const char* leave_out;  // a table not selected on the recovery road
    bool tamper;            // the preview files changed between A and B; C attaches after B
    bool rebuilt;           // B warns, rebuilds the previews and seals a new generation
    const char* progress;   // B's last progress
};

// The shown files that must be equal between the processes.
void expect_same_shown(const fs::path& a, const fs::path& b, std::size_t pages) {
    EXPECT_EQ(read_text(b / "tables.json"), read_text(a / "tables.json"));
    for (std::size_t i = 0; i < pages; ++i) {
        const std::string name = "page_" + std::to_string(i) + ".json";
        EXPECT_EQ(read_text(b / name), read_text(a / name)) << name;
    }
    EXPECT_EQ(read_text(b / "pair_report.json"), read_text(a / "pair_report.json"));
    EXPECT_EQ(read_text(b / "export_rc"), "0");
    EXPECT_EQ(sql_files(b / "export"), sql_files(a / "export"));
}

TEST(AttachProcesses, ALaterProcessShowsWhatTheSelectingProcessShowed) {
    // heap_types' all_types holds rows the preview writer refuses as invalid text: its file
    // counts fewer rows than were held for it, so its sealed cache never verifies and every
    // attach rebuilds it from the sources.
    const std::vector<ProcessCase> cases = {
        {"recovery, every table", Road::kRecovery, nullptr, false, true,
         "1 100.000000 task attached"},
        {"recovery, tables of valid text", Road::kRecovery, "all_types", false, false,
         "1 100.000000 task attached"},
        {"recovery, a preview cell changed", Road::kRecovery, "all_types", true, true,
         "1 100.000000 task attached"},
        {"scan, bound table", Road::kScanBound, nullptr, false, false,
         "2 100.000000 verified preview restored"},
        {"scan, user definitions", Road::kScanUserDdl, nullptr, false, false,
         "2 100.000000 verified preview restored"},
        {"pair", Road::kPair, nullptr, false, false, "2 100.000000 task attached"},
    };
    for (const ProcessCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir.path() / "root";
        const fs::path input = dir.path() / "input";
        const fs::path a = dir.path() / "a";
        const fs::path b = dir.path() / "b";
        const fs::path third = dir.path() / "c";
        for (const fs::path& p : {root, input, a, b, third}) fs::create_directories(p);
        fs::path source = input;
        if (c.road == Road::kRecovery) {
            source = input / "data";
            ASSERT_EQ(std::system(("cp -a " +
                                   quote((fixtures() / "pg16" / "heap_types" / "data").string()) +
                                   " " + quote(source.string()))
                                      .c_str()),
                      0);
        } else if (c.road == Road::kPair) {
            for (const std::string& line :
                 lines_of(read_text(fixtures() / "pg16" / "pair_road" / "oracle" / "files.tsv"))) {
                if (line.rfind("typed\t", 0) == 0) {
                    write_text(
                        input / "heap_path",
                        (fixtures() / "pg16" / "pair_road" / "data" / line.substr(6)).string());
                }
            }
            ASSERT_TRUE(fs::exists(input / "heap_path"));
            fs::copy_file(fixtures() / "pg16" / "pair_road_pg15" / "oracle" / "dump_typed.sql",
                          input / "typed.sql");
        } else {
            source =
                fixtures() / "scan" / (c.road == Road::kScanBound ? "deleted.img" : "noise.img");
        }

        ASSERT_EQ(in_process([&] { return make_task(c.road, c.leave_out, root, source, a); }), "");
        const std::size_t pages = lines_of(read_text(a / "ids")).size();
        ASSERT_GT(pages, 0u);
        ASSERT_NE(read_text(a / "page_0.json"), "");
        const fs::path folder = root / "tasks" / read_text(a / "id");
        const fs::path log = folder / "logs" / "backend.log";
        const std::string sealed = generations(folder / "task.db");
        if (c.tamper) tamper_previews(folder);
        const std::size_t warnings = count_of(read_text(log), kWarning);

        ASSERT_EQ(in_process([&] { return attach_task(root, a, b); }), "");
        EXPECT_EQ(read_text(b / "attached"), read_text(a / "id"));
        EXPECT_EQ(read_text(b / "state"), std::to_string(kFinished));
        EXPECT_EQ(read_text(b / "progress"), c.progress);
        expect_same_shown(a, b, pages);
        const std::vector<std::string> before = lines_of(sealed);
        const std::vector<std::string> after = lines_of(generations(folder / "task.db"));
        if (!c.rebuilt) {
            EXPECT_EQ(count_of(read_text(log), kWarning), warnings);
            EXPECT_EQ(after, before);
            continue;
        }
        // B warned, rebuilt and sealed a new active generation.
        EXPECT_EQ(count_of(read_text(log), kWarning), warnings + 1);
        ASSERT_EQ(after.size(), before.size() + 1);
        EXPECT_EQ(after.back().substr(after.back().size() - 2), ":1");
        if (!c.tamper) continue;
        // C verifies the rebuilt previews and shows A's values, not the tampered ones.
        ASSERT_EQ(in_process([&] { return attach_task(root, a, third); }), "");
        EXPECT_EQ(read_text(third / "state"), std::to_string(kFinished));
        expect_same_shown(a, third, pages);
        EXPECT_EQ(count_of(read_text(log), kWarning), warnings + 1);
        EXPECT_EQ(lines_of(generations(folder / "task.db")), after);
    }
}

}  // namespace
