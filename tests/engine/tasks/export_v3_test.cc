// The version-3 export request through the exported interface: every refusal's document in
// full (parsed by jq), the byte bounds measured without reading past them (an unreadable page
// right after the limit), busy and cancelled exports, a completion whose document carries the
// published manifest and the stored batch byte for byte and whose files load back into a
// fresh PostgreSQL 16 row for row, and a completion whose document is larger than the request
// alone can foretell. The bounded writer and the document's length on their own.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "foundation/test_hooks.h"
#include "recovery/sql_dump_writer.h"
#include "support/ingest_fixtures.h"
#include "support/oracle_tables.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "tasks/export_v3_document.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// A working copy of a fixture cluster, checked unchanged at the end.
class ClusterCopy {
  public:
    explicit ClusterCopy(const char* name) : path_(dir_ / "data") {
        copy_tree(pg16_data(name), path_);
        before_ = tree_snapshot(path_);
    }
    ~ClusterCopy() { EXPECT_EQ(tree_snapshot(path_), before_) << "the input was written"; }
    std::string path() const { return path_.string(); }

  private:
    TempDir dir_;
    fs::path path_;
    std::string before_;
};

// A recovery task of main_road that reached AWAITING_SELECTION, with its table ids sorted.
struct MainRoadTask {
    MainRoadTask() : copy("main_road") {
        id = create_task({copy.path()});
        state = wait_terminal(id);
        char* json = zediz_task_get_tables_json(id);
        if (json == nullptr) return;
        const std::string text(json);
        zediz_free_string(json);
        const std::string marker = "\"table_id\":\"";
        std::set<std::string> unique;
        for (std::size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + 1)) {
            const std::size_t begin = at + marker.size();
            unique.insert(text.substr(begin, text.find('"', begin) - begin));
        }
        ids.assign(unique.begin(), unique.end());
    }
    ~MainRoadTask() { zediz_task_release(id); }
    std::size_t descriptors() const {
        const auto task = TaskManager::instance().find_task(id);
        std::shared_lock<std::shared_mutex> lock(task->data_mutex);
        return task->tables.size();
    }
    ClusterCopy copy;
    std::int64_t id = 0;
    std::int32_t state = -1;
    std::vector<std::string> ids;
};

ExportRequestV3 make_request(std::int64_t task, std::int32_t mode, const char* const* ids,
                             std::uint32_t count, const char* root,
                             ProgressCallback callback = nullptr, void* user_data = nullptr) {
    ExportRequestV3 request{};
    request.struct_size = 64;
    request.abi_version = 3;
    request.task_id = task;
    request.mode = mode;
    request.table_ids = ids;
    request.table_count = count;
    request.output_root = root;
    request.callback = callback;
    request.user_data = user_data;
    return request;
}

// The document of one call (code 0 expected); empty when the call failed.
std::string call_v3(const ExportRequestV3& request) {
    char* text = nullptr;
    const std::int32_t code = zediz_task_export_v3(&request, &text);
    EXPECT_EQ(code, 0) << zediz_last_error_message();
    if (code != 0 || text == nullptr) return {};
    std::string out(text);
    zediz_free_string(text);
    return out;
}

// jq's verdict on the text as one JSON document.
bool jq_parses(const std::string& json) {
    TempDir dir;
    write_file(dir / "doc.json", json);
    return run_command("jq -e . " + shell_quote((dir / "doc.json").string()) + " >/dev/null")
               .exit_code == 0;
}

// The operation id of a document, checked for its form and task id.
std::string operation_id_of(const std::string& doc, std::int64_t task) {
    const std::string marker = "\"operation_id\":\"";
    const std::size_t at = doc.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + marker.size();
    const std::string id = doc.substr(begin, doc.find('"', begin) - begin);
    const std::regex form("zediz-export-" + std::to_string(task) + "-[0-9]+-[0-9]+");
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    return id;
}

// JSON string of test texts (ASCII and control bytes only).
std::string json_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[7];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

struct Expected {
    std::int64_t task_id = 0;
    std::int32_t mode = 3;
    std::vector<std::string> ids;
    std::uint32_t count = 0;
    std::string root;
    std::string terminal = "failed";
    bool retryable = false;
    std::int32_t legacy = 1;
    std::string code, stage, token;
    std::int64_t index = -1;
};

// The head of a document up to and including "retryable" (generation null).
std::string expected_head(const std::string& operation_id, const Expected& e) {
    const char* modes[] = {"UNKNOWN", "SCHEMA", "DATA", "BOTH"};
    std::string out = "{\"result_version\":3,\"abi_version\":3,\"operation_id\":\"" + operation_id +
                      "\",\"request\":{\"task_id\":" + std::to_string(e.task_id) + ",\"mode\":\"" +
                      modes[e.mode >= 1 && e.mode <= 3 ? e.mode : 0] +
                      "\",\"mode_value\":" + std::to_string(e.mode) + ",\"table_ids\":[";
    for (std::size_t i = 0; i < e.ids.size(); ++i) out += (i ? "," : "") + json_quoted(e.ids[i]);
    out += "],\"table_count\":" + std::to_string(e.count) +
           ",\"snapshot_complete\":" + (e.ids.size() == e.count ? "true" : "false") +
           ",\"output_root\":" + json_quoted(e.root) + "},\"terminal_state\":\"" + e.terminal +
           "\",\"kind\":\"generation\",\"generation\":";
    return out;
}

std::string expected_failure(const std::string& operation_id, const Expected& e) {
    std::string out =
        expected_head(operation_id, e) + "null,\"retryable\":" + (e.retryable ? "true" : "false") +
        ",\"failure\":{\"legacy_code\":" + std::to_string(e.legacy) + ",\"code\":\"" + e.code +
        "\",\"stage\":\"" + e.stage + "\",\"token\":\"" + e.token + "\",\"index\":";
    out += e.index < 0 ? "null" : std::to_string(e.index);
    out += ",\"failed_table_id\":";
    out += e.index >= 0 && static_cast<std::size_t>(e.index) < e.ids.size()
               ? json_quoted(e.ids[static_cast<std::size_t>(e.index)])
               : "null";
    return out + "}}";
}

// Equal texts; otherwise the first differing offset with some context (documents here run
// to megabytes).
void expect_same_text(const std::string& got, const std::string& expected) {
    if (got == expected) return;
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << "texts differ at byte " << at << " (sizes " << got.size() << ", "
                  << expected.size() << ")\n got: " << got.substr(from, 240)
                  << "\nwant: " << expected.substr(from, 240);
}

// Checks a document against the expected failure text and jq; answers its operation id.
std::string expect_failure_document(const std::string& doc, const Expected& e) {
    const std::string operation_id = operation_id_of(doc, e.task_id);
    expect_same_text(doc, expected_failure(operation_id, e));
    EXPECT_TRUE(jq_parses(doc)) << doc.substr(0, 400);
    return operation_id;
}

TEST(ExportV3Document, BoundedWriterKeepsOneByteFreeAndEscapesEveryByteClass) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    {
        BoundedTextWriter w(buffer, 4);
        EXPECT_TRUE(w.append("abc"));
        EXPECT_STREQ(buffer, "abc");
        EXPECT_FALSE(w.append("d")) << "the last byte stays free";
        EXPECT_FALSE(w.ok);
        EXPECT_FALSE(w.append("")) << "a failed writer stays failed";
        EXPECT_STREQ(buffer, "abc");
    }
    {
        BoundedTextWriter w(buffer, 5);
        EXPECT_FALSE(w.append_json_string("abcdef"));
        EXPECT_LT(w.length, 5u);
        EXPECT_EQ(std::strlen(buffer), w.length) << "terminated also after a partial string";
    }
    {
        BoundedTextWriter w(buffer, 3);
        EXPECT_FALSE(w.append_int64(-10)) << "a number is written whole or not at all";
        EXPECT_STREQ(buffer, "");
    }
    {
        BoundedTextWriter w(nullptr, 10);
        EXPECT_FALSE(w.append(""));
    }
    struct Case {
        const char* name;
        std::function<bool(BoundedTextWriter&)> append;
        std::string expected;
    };
    const std::string every = std::string("\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9 a/", 15) + '\0' + "z";
    const std::vector<Case> cases = {
        {"int64 min",
         [](BoundedTextWriter& w) {
             return w.append_int64(std::numeric_limits<std::int64_t>::min());
         },
         "-9223372036854775808"},
        {"int64 max",
         [](BoundedTextWriter& w) {
             return w.append_int64(std::numeric_limits<std::int64_t>::max());
         },
         "9223372036854775807"},
        {"int32 min",
         [](BoundedTextWriter& w) {
             return w.append_int32(std::numeric_limits<std::int32_t>::min());
         },
         "-2147483648"},
        {"zero", [](BoundedTextWriter& w) { return w.append_int32(0); }, "0"},
        {"every byte class", [&](BoundedTextWriter& w) { return w.append_json_string(every); },
         "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9 a/\\u0000z\""},
        {"null text of length 0",
         [](BoundedTextWriter& w) { return w.append_json_string(nullptr, 0); }, "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedTextWriter w(buffer, sizeof buffer);
        EXPECT_TRUE(c.append(w));
        EXPECT_EQ(std::string(buffer, w.length), c.expected);
        EXPECT_EQ(buffer[w.length], '\0');
    }
    BoundedTextWriter w(buffer, sizeof buffer);
    EXPECT_FALSE(w.append_json_string(nullptr, 3));
    EXPECT_FALSE(w.ok);
}

// The counted length is exact: length + 1 bytes hold the document, length bytes do not.
TEST(ExportV3Document, CountedLengthIsTheWrittenLength) {
    const char* ids[] = {"a", "b\x01"};
    const ExportRequestV3 request = make_request(-7, 9, ids, 3, "/out\"root");
    const std::vector<std::string> accepted = {"a", std::string("b\x01\n")};
    ExportV3Outcome completed;
    completed.terminal_state = ExportV3TerminalState::completed;
    completed.generation = "7_1";
    completed.directory = "/out/ZeDIZ_generation_7_1";
    completed.manifest_path = "/out/ZeDIZ_generation_7_1/ZeDIZ_manifest.json";
    completed.manifest = "{\"x\":[1]}";
    ExportV3Outcome failed;
    failed.legacy_code = -3;
    failed.code = "c\t";
    failed.index = 1;
    ExportV3Outcome outside = failed;
    outside.index = 2;
    for (const ExportV3Outcome* outcome : {&completed, &failed, &outside}) {
        const std::uint64_t length =
            export_v3_result_json_length(request, "op", accepted, "/out\"root", *outcome);
        std::vector<char> exact(length + 1);
        ASSERT_TRUE(write_export_v3_result_json(exact.data(), exact.size(), request, "op", accepted,
                                                "/out\"root", *outcome));
        EXPECT_EQ(std::strlen(exact.data()), length);
        EXPECT_TRUE(jq_parses(exact.data())) << exact.data();
        std::vector<char> short_by_one(length);
        EXPECT_FALSE(write_export_v3_result_json(short_by_one.data(), short_by_one.size(), request,
                                                 "op", accepted, "/out\"root", *outcome));
    }
    char small[51];
    EXPECT_FALSE(
        write_export_v3_result_json(small, sizeof small, request, "op", accepted, "", failed));
    EXPECT_FALSE(write_export_v3_result_json(nullptr, 4096, request, "op", accepted, "", failed));
    EXPECT_EQ(std::strlen(kExportV3FixedInvariantResult), 428u);
    EXPECT_TRUE(jq_parses(kExportV3FixedInvariantResult));
}

TEST(ExportV3, EveryRefusalAndItsEdgesGiveTheirDocument) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    ASSERT_GE(task.ids.size(), 2u);
    const std::size_t n = task.descriptors();
    const std::string out = (root / "out").string();
    const std::vector<const char*> many(65537, "x");
    const std::string root_32768 = "/" + std::string(32767, 'r');
    const std::string root_32769 = root_32768 + "r";
    const std::string id_4096(4096, 'i');
    const std::string id_4097(4097, 'i');
    const std::string a = task.ids[0], b = task.ids[1];
    const char* aba[] = {a.c_str(), b.c_str(), a.c_str()};
    const char* with_empty[] = {a.c_str(), ""};
    const char* with_null[] = {a.c_str(), nullptr};
    const char* long_id[] = {a.c_str(), id_4097.c_str()};
    const char* edge_id[] = {id_4096.c_str()};
    const char* unknown[] = {"db_1__rel_2"};
    std::vector<const char*> too_many(n + 1, a.c_str());
    const auto state = TaskManager::instance().find_task(task.id);

    struct Case {
        const char* name;
        ExportRequestV3 request;
        Expected expected;
        std::function<void()> before = nullptr;
        std::function<void()> after = nullptr;
    };
    const auto failure = [&](std::vector<std::string> ids, std::uint32_t count, std::string r,
                             std::string code, std::string token, std::int64_t index = -1,
                             std::string stage = "validation") {
        Expected e;
        e.task_id = task.id;
        e.ids = std::move(ids);
        e.count = count;
        e.root = std::move(r);
        e.code = std::move(code);
        e.stage = std::move(stage);
        e.token = std::move(token);
        e.index = index;
        return e;
    };
    Expected mode1 = failure({}, 1, "", "unsupported_mode", "schema_mode_not_implemented");
    mode1.mode = 1;
    mode1.terminal = "unsupported";
    Expected mode2 = failure({}, 1, "", "unsupported_mode", "data_mode_not_implemented");
    mode2.mode = 2;
    mode2.terminal = "unsupported";
    Expected mode7 = failure({}, 1, "", "invalid_mode", "unknown_export_mode");
    mode7.mode = 7;
    Expected count_first = failure({}, 65537, "", "invalid_count", "table_count_limit");
    count_first.mode = 1;
    Expected unknown_task = failure({}, 1, "", "task_not_found", "task_not_found", -1, "lookup");
    unknown_task.task_id = task.id + 1000;
    Expected busy = failure({}, 1, out, "busy", "task_operation_busy", -1, "admission");
    busy.terminal = "busy";
    busy.retryable = true;
    busy.legacy = 10;
    Expected released = busy;
    released.token = "task_release_requested";
    // Accepted edges run the export, which finds no known table.
    Expected root_edge = failure({"db_1__rel_2"}, 1, root_32768, "no_selectable_tables",
                                 "no_selectable_tables", -1, "recover");
    root_edge.legacy = 9;
    Expected id_edge =
        failure({id_4096}, 1, out, "no_selectable_tables", "no_selectable_tables", -1, "recover");
    id_edge.legacy = 9;
    std::unique_lock<std::mutex> held(state->operation_mutex, std::defer_lock);

    const std::vector<Case> cases = {
        {"65537 ids with mode 1", make_request(task.id, 1, many.data(), 65537, out.c_str()),
         count_first},
        {"mode 1", make_request(task.id, 1, aba, 1, out.c_str()), mode1},
        {"mode 2", make_request(task.id, 2, aba, 1, out.c_str()), mode2},
        {"mode 7", make_request(task.id, 7, aba, 1, out.c_str()), mode7},
        {"no ids", make_request(task.id, 3, aba, 0, out.c_str()),
         failure({}, 0, "", "invalid_count", "no_tables_selected")},
        {"unknown task", make_request(task.id + 1000, 3, aba, 1, out.c_str()), unknown_task},
        {"null id array", make_request(task.id, 3, nullptr, 1, out.c_str()),
         failure({}, 1, "", "invalid_request", "table_ids_required")},
        {"null root", make_request(task.id, 3, aba, 1, nullptr),
         failure({}, 1, "", "invalid_request", "output_root_invalid")},
        {"empty root", make_request(task.id, 3, aba, 1, ""),
         failure({}, 1, "", "invalid_request", "output_root_invalid")},
        {"root of 32769 bytes", make_request(task.id, 3, aba, 1, root_32769.c_str()),
         failure({}, 1, "", "invalid_request", "output_root_invalid")},
        {"root of 32768 bytes", make_request(task.id, 3, unknown, 1, root_32768.c_str()),
         root_edge},
        {"operation mutex held", make_request(task.id, 3, aba, 1, out.c_str()), busy,
         [&] { held.lock(); }, [&] { held.unlock(); }},
        {"more ids than descriptors",
         make_request(task.id, 3, too_many.data(), static_cast<std::uint32_t>(n + 1), out.c_str()),
         failure({}, static_cast<std::uint32_t>(n + 1), out, "invalid_count",
                 "table_count_exceeds_catalog")},
        {"empty id", make_request(task.id, 3, with_empty, 2, out.c_str()),
         failure({a}, 2, out, "invalid_table_id", "table_id_invalid", 1)},
        {"null id", make_request(task.id, 3, with_null, 2, out.c_str()),
         failure({a}, 2, out, "invalid_table_id", "table_id_invalid", 1)},
        {"id of 4097 bytes", make_request(task.id, 3, long_id, 2, out.c_str()),
         failure({a}, 2, out, "invalid_table_id", "table_id_invalid", 1)},
        {"id of 4096 bytes", make_request(task.id, 3, edge_id, 1, out.c_str()), id_edge},
        {"a, b, a", make_request(task.id, 3, aba, 3, out.c_str()),
         failure({a, b, a}, 3, out, "duplicate_table_id", "duplicate_table_id", 2)},
        {"release requested", make_request(task.id, 3, aba, 1, out.c_str()), released,
         [&] {
             std::lock_guard<std::mutex> lock(state->release_mutex);
             state->release_requested.store(true);
         }},
    };
    std::set<std::string> operation_ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        set_last_error(77, "sentinel");
        operation_ids.insert(expect_failure_document(call_v3(c.request), c.expected));
        EXPECT_EQ(zediz_last_error_code(), c.expected.legacy == 9 ? 9 : 77)
            << "refusals leave the last error alone; the export sets its own";
        if (c.after) c.after();
        EXPECT_EQ(state->operation.load(), TaskOperation::NONE);
    }
    EXPECT_EQ(operation_ids.size(), cases.size()) << "every call has its own operation id";
    // The export's own end finalised the released task.
    EXPECT_TRUE(wait_until([&] { return TaskManager::instance().find_task(task.id) == nullptr; }));
}

// A task of many descriptors and no store, registered for the byte budget and the capacity
// bound; both refusals come before anything would touch the store.
TEST(ExportV3, ByteBudgetAndResultCapacityBound) {
    WorkRoot root;
    const auto task = make_task_state();
    task->id = 900000001;
    TableMap tables;
    std::vector<std::string> names;
    for (int i = 0; i < 8300; ++i) {
        names.push_back("t" + std::to_string(i));
        TableDescriptor d;
        d.table_id = names.back();
        d.schema_name = "public";
        d.relation_name = names.back();
        tables.emplace(names.back(), d);
    }
    replace_task_tables(*task, std::move(tables));
    {
        std::lock_guard<std::mutex> lock(TaskManager::instance().registry_mutex);
        TaskManager::instance().registry[task->id] = task;
    }
    const std::string out = (root / "out").string();
    // 1,025 ids of 4,096 bytes pass 4,194,304 bytes at the last one.
    std::vector<std::string> big;
    for (int i = 0; i < 1025; ++i) {
        std::string id(4096, 'a');
        std::snprintf(id.data(), 8, "%07d", i);
        id[7] = 'a';
        big.push_back(id);
    }
    std::vector<const char*> big_pointers;
    for (const std::string& s : big) big_pointers.push_back(s.c_str());
    Expected budget;
    budget.task_id = task->id;
    budget.ids.assign(big.begin(), big.end() - 1);
    budget.count = 1025;
    budget.root = out;
    budget.code = "request_budget_exceeded";
    budget.stage = "validation";
    budget.token = "table_id_bytes_limit";
    budget.index = 1024;
    expect_failure_document(
        call_v3(make_request(task->id, 3, big_pointers.data(), 1025, out.c_str())), budget);

    // 8,200 short known ids: 8,192 bytes each already pass 67,108,864.
    std::vector<const char*> pointers;
    for (int i = 0; i < 8200; ++i) pointers.push_back(names[static_cast<std::size_t>(i)].c_str());
    Expected bound = budget;
    bound.ids.assign(names.begin(), names.begin() + 8200);
    bound.count = 8200;
    bound.token = "result_capacity_limit";
    bound.index = -1;
    expect_failure_document(call_v3(make_request(task->id, 3, pointers.data(), 8200, out.c_str())),
                            bound);
    EXPECT_EQ(task->operation.load(), TaskOperation::NONE);
    EXPECT_FALSE(fs::exists(out));
    std::lock_guard<std::mutex> lock(TaskManager::instance().registry_mutex);
    TaskManager::instance().registry.erase(task->id);
}

// Pages of which the last is unreadable; `text(n)` is n readable bytes ending right before it.
class GuardedPages {
  public:
    explicit GuardedPages(std::size_t readable) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        readable_ = (readable + page - 1) / page * page;
        size_ = readable_ + page;
        base_ = static_cast<char*>(
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        if (mprotect(base_ + readable_, page, PROT_NONE) != 0) {
            munmap(base_, size_);
            base_ = nullptr;
        }
    }
    ~GuardedPages() {
        if (base_ != nullptr) munmap(base_, size_);
    }
    // n bytes of `fill`, no NUL, the unreadable page right after them.
    const char* text(std::size_t n, char fill) {
        char* start = base_ + readable_ - n;
        std::memset(start, fill, n);
        return start;
    }
    bool ok() const { return base_ != nullptr; }

  private:
    char* base_ = nullptr;
    std::size_t readable_ = 0, size_ = 0;
};

TEST(ExportV3, UnterminatedTextsBeforeAnUnreadablePageAndAnUnresolvableRoot) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const std::string out = (root / "out").string();
    GuardedPages id_pages(4097);
    GuardedPages root_pages(32769);
    ASSERT_TRUE(id_pages.ok() && root_pages.ok());
    const char* ids[] = {task.ids[0].c_str(), id_pages.text(4097, 'i')};
    Expected id;
    id.task_id = task.id;
    id.ids = {task.ids[0]};
    id.count = 2;
    id.root = out;
    id.code = "invalid_table_id";
    id.stage = "validation";
    id.token = "table_id_invalid";
    id.index = 1;
    expect_failure_document(call_v3(make_request(task.id, 3, ids, 2, out.c_str())), id);

    Expected bad_root = id;
    bad_root.ids.clear();
    bad_root.root.clear();
    bad_root.code = "invalid_request";
    bad_root.token = "output_root_invalid";
    bad_root.index = -1;
    expect_failure_document(call_v3(make_request(task.id, 3, ids, 2, root_pages.text(32769, 'r'))),
                            bad_root);

    // A relative root while the working folder is gone cannot be made absolute: code 99 with
    // the reason, no document, and the task free for the next call.
    const fs::path cwd = fs::current_path();
    {
        TempDir gone;
        fs::current_path(gone.path());
        fs::remove(gone.path());
        const char* known[] = {task.ids[0].c_str()};
        const ExportRequestV3 relative = make_request(task.id, 3, known, 1, "relative/out");
        char* text = reinterpret_cast<char*>(1);
        EXPECT_EQ(zediz_task_export_v3(&relative, &text), 99);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(std::string(zediz_last_error_message())
                      .rfind("v3 output root could not be made absolute: ", 0),
                  0u)
            << zediz_last_error_message();
        fs::current_path(cwd);
    }
    const auto state = TaskManager::instance().find_task(task.id);
    EXPECT_EQ(state->operation.load(), TaskOperation::NONE);
    std::unique_lock<std::mutex> free(state->operation_mutex, std::try_to_lock);
    EXPECT_TRUE(free.owns_lock());
}

// Records the progress of one export; cancels its task at the report of the third table.
struct Progress {
    int tables = 0;
    std::vector<std::string> messages;
    static void callback(void* user, std::int64_t id, std::int32_t stage, double percent,
                         const char* message) {
        auto* self = static_cast<Progress*>(user);
        self->messages.push_back(message == nullptr ? "" : message);
        if (stage != 3 || percent <= 0.0 || percent >= 100.0) return;
        if (++self->tables == 3) zediz_task_cancel(id);
    }
};

TEST(ExportV3, BusyWhileAnotherExportRunsAndACancelFromTheCallback) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    ASSERT_GE(task.ids.size(), 5u);
    const std::string out = (root / "out").string();
    const char* one[] = {task.ids[0].c_str()};
    Expected busy;
    busy.task_id = task.id;
    busy.count = 1;
    busy.root = out;
    busy.terminal = "busy";
    busy.retryable = true;
    busy.legacy = 10;
    busy.code = "busy";
    busy.stage = "admission";
    busy.token = "task_operation_busy";

    // A list export on another thread, held while it verifies its generation.
    reset_test_hooks();
    hold_test_hook("export_verify.after_hash");
    std::int32_t other = -1;
    std::thread exporter([&] {
        other = zediz_task_export_tables_v2(task.id, one, 1, (root / "other").c_str(), nullptr,
                                            nullptr);
    });
    const bool reached =
        wait_for_test_hook("export_verify.after_hash", 1, std::chrono::milliseconds(60000));
    if (reached)
        expect_failure_document(call_v3(make_request(task.id, 3, one, 1, out.c_str())), busy);
    release_test_hook("export_verify.after_hash");
    exporter.join();
    reset_test_hooks();
    ASSERT_TRUE(reached);
    EXPECT_EQ(other, 0) << zediz_last_error_message();

    // A cancel at the report of the third of five tables stops before the fourth.
    Progress progress;
    const char* five[] = {task.ids[0].c_str(), task.ids[1].c_str(), task.ids[2].c_str(),
                          task.ids[3].c_str(), task.ids[4].c_str()};
    const std::string doc =
        call_v3(make_request(task.id, 3, five, 5, out.c_str(), &Progress::callback, &progress));
    Expected cancelled;
    cancelled.task_id = task.id;
    cancelled.ids.assign(task.ids.begin(), task.ids.begin() + 5);
    cancelled.count = 5;
    cancelled.root = out;
    cancelled.terminal = "cancelled";
    cancelled.retryable = true;
    cancelled.legacy = 3;
    cancelled.code = "cancelled";
    cancelled.stage = "recover";
    cancelled.token = "export_cancelled";
    cancelled.index = 3;
    expect_failure_document(doc, cancelled);
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.front(), operation_id_of(doc, task.id))
        << "the first report names the operation";
    EXPECT_EQ(zediz_task_get_status(task.id), 7);
    EXPECT_FALSE(fs::exists(out));
}

// A running selection makes the task busy.
TEST(ExportV3, BusyWhileASelectionRuns) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const std::string out = (root / "out").string();
    const char* one[] = {task.ids[0].c_str()};
    Expected busy;
    busy.task_id = task.id;
    busy.count = 1;
    busy.root = out;
    busy.terminal = "busy";
    busy.retryable = true;
    busy.legacy = 10;
    busy.code = "busy";
    busy.stage = "admission";
    busy.token = "task_operation_busy";
    std::vector<TableSelection> items;
    for (const std::string& id : task.ids) items.push_back({id.c_str(), nullptr});
    // The selection is held before its first table, so the export surely meets it running.
    hold_test_hook("table_selection.table");
    const std::int32_t selected = zediz_task_select_tables(
        task.id, items.data(), static_cast<std::uint32_t>(items.size()), nullptr, nullptr);
    ASSERT_EQ(selected, 0) << zediz_last_error_message();
    EXPECT_TRUE(wait_for_test_hook("table_selection.table", 1, std::chrono::milliseconds(60000)));
    expect_failure_document(call_v3(make_request(task.id, 3, one, 1, out.c_str())), busy);
    release_test_hook("table_selection.table");
    const auto state = TaskManager::instance().find_task(task.id);
    EXPECT_TRUE(wait_until([&] { return state->operation.load() == TaskOperation::NONE; }));
}

// Every oracle table of main_road, by table id.
std::map<std::string, OracleTable> main_road_oracle() {
    std::map<std::string, OracleTable> out;
    for (const auto& [name, tag] :
         {std::pair<const char*, const char*>{"Main Road", "road"}, {"dönnées", "donnees"}}) {
        for (OracleTable& t : load_oracle_tables("main_road", name, tag)) {
            const TableDescriptor& d = t.descriptor;
            out.emplace(
                "db_" + std::to_string(d.database_oid) + "__rel_" + std::to_string(d.rel_oid),
                std::move(t));
        }
    }
    return out;
}

// The lines of a command's output.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The document of a completed export: the request part as expected, then the published
// manifest and the stored batch report byte for byte. Answers the generation folder.
fs::path expect_completed_document(const std::string& doc, const Expected& e,
                                   const TaskState& state) {
    const std::string operation_id = operation_id_of(doc, e.task_id);
    EXPECT_TRUE(jq_parses(doc)) << doc.substr(0, 400);
    const std::string head = expected_head(operation_id, e);
    expect_same_text(doc.substr(0, head.size()), head);
    const std::string marker = "\"directory\":\"";
    const std::size_t at = doc.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << doc.substr(0, 2000);
        return {};
    }
    const std::size_t begin = at + marker.size();
    const fs::path folder = doc.substr(begin, doc.find('"', begin) - begin);
    EXPECT_EQ(folder.parent_path(), fs::path(e.root));
    const std::string generation = folder.filename().string().substr(17);
    const std::string manifest = read_file(folder / "ZeDIZ_manifest.json");
    const std::string batch = state.store->get_task_metadata("export_batch_report_json");
    EXPECT_FALSE(manifest.empty());
    EXPECT_FALSE(batch.empty());
    expect_same_text(doc, head + "\"" + generation + "\",\"retryable\":false,\"success\":{" +
                              "\"directory\":\"" + folder.string() + "\",\"manifest_path\":\"" +
                              (folder / "ZeDIZ_manifest.json").string() +
                              "\",\"manifest\":" + manifest + ",\"batch\":" + batch + "}}");
    return folder;
}

TEST(ExportV3, CompletionCarriesThePublishedManifestAndBatchAndLoadsBackRowForRow) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    const std::string out = (root / "out").string();
    std::vector<const char*> pointers;
    for (const std::string& s : task.ids) pointers.push_back(s.c_str());
    const auto count = static_cast<std::uint32_t>(pointers.size());
    const std::string doc = call_v3(make_request(task.id, 3, pointers.data(), count, out.c_str()));
    Expected e;
    e.task_id = task.id;
    e.ids = task.ids;
    e.count = count;
    e.root = out;
    e.terminal = "completed";
    const fs::path folder = expect_completed_document(doc, e, *state);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(zediz_task_get_status(task.id), 5);
    std::uint32_t needed = 0;
    EXPECT_EQ(zediz_task_get_last_export_result_json_v2(task.id, nullptr, 0, &needed), 9)
        << "a version-3 export stores no legacy result";

    const CommandResult entries =
        run_command("jq -r '.tables[] | [.table_id, .file, .skipped_rows] | @tsv' " +
                    shell_quote((folder / "ZeDIZ_manifest.json").string()));
    ASSERT_EQ(entries.exit_code, 0);
    const std::map<std::string, OracleTable> oracle = main_road_oracle();
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::set<std::string> databases;
    std::size_t compared = 0;
    for (const std::string& line : lines_of(entries.output)) {
        const std::vector<std::string> fields = [&] {
            std::vector<std::string> f;
            std::size_t at = 0;
            for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
                f.push_back(line.substr(at, tab - at));
            f.push_back(line.substr(at));
            return f;
        }();
        ASSERT_EQ(fields.size(), 3u) << line;
        const auto source = oracle.find(fields[0]);
        ASSERT_NE(source, oracle.end()) << fields[0];
        const TableDescriptor& d = source->second.descriptor;
        SCOPED_TRACE(d.relation_name);
        const std::string target = "v3 export " + std::to_string(d.database_oid);
        if (databases.insert(target).second) {
            ASSERT_TRUE(create_fresh_database(fresh, target));
        }
        const CommandResult load = load_sql_script(fresh, target, folder / fields[1]);
        ASSERT_EQ(load.exit_code, 0) << load.output;
        std::string qualified;
        ASSERT_TRUE(quote_qualified_table_name(d.schema_name, d.relation_name, true, qualified));
        const CommandResult copy = fresh.query(target, "copy " + qualified + " to stdout;\n");
        ASSERT_EQ(copy.exit_code, 0) << copy.output;
        std::vector<std::string> got = lines_of(copy.output);
        std::vector<std::string> expected = source->second.copy_lines;
        // No row of these tables is left out (a stored U+FFFD is valid text).
        EXPECT_EQ(fields[2], "0");
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        ++compared;
    }
    EXPECT_GE(compared + 2, task.ids.size()) << "all but the two refused tables load back";
}

// One real table and as many unknown ids of 4,096 control bytes as the catalog allows: each
// such id stands escaped (six bytes a byte) in the request, the manifest's batch and the
// batch, far beyond what the request alone foretells. The export completes and says so.
TEST(ExportV3, CompletionLargerThanTheRequestForetellsIsReportedWhole) {
    WorkRoot root;
    MainRoadTask task;
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const auto state = TaskManager::instance().find_task(task.id);
    const std::size_t n = task.descriptors();
    ASSERT_GE(n, 2u);
    // A table that exports (the fixture's two refused tables left aside).
    std::string real;
    {
        std::shared_lock<std::shared_mutex> lock(state->data_mutex);
        for (const auto& [id, d] : state->tables) {
            if (d.relation_name != "t_default" && d.relation_name != "t_multi") real = id;
        }
    }
    ASSERT_FALSE(real.empty());
    std::vector<std::string> ids = {real};
    for (std::size_t k = 1; k < n; ++k) {
        std::string id(4096, '\x01');
        for (std::size_t bit = 0; bit < 16; ++bit) {
            if ((k >> bit) & 1u) id[bit] = '\x02';
        }
        ids.push_back(id);
    }
    std::vector<const char*> pointers;
    for (const std::string& s : ids) pointers.push_back(s.c_str());
    const std::string out = (root / "out").string();
    const std::string doc = call_v3(
        make_request(task.id, 3, pointers.data(), static_cast<std::uint32_t>(n), out.c_str()));
    Expected e;
    e.task_id = task.id;
    e.ids = ids;
    e.count = static_cast<std::uint32_t>(n);
    e.root = out;
    e.terminal = "completed";
    const fs::path folder = expect_completed_document(doc, e, *state);
    ASSERT_FALSE(folder.empty());
    const std::string manifest = read_file(folder / "ZeDIZ_manifest.json");
    EXPECT_NE(manifest.find("\"table_id\":\"" + real + "\""), std::string::npos);

    // What the request alone allows for: the root, the ids, the absolute root and the one
    // known table's names.
    TableDescriptor d;
    {
        std::shared_lock<std::shared_mutex> lock(state->data_mutex);
        d = state->tables.at(real);
    }
    const std::uint64_t foretold = 65536 + 18 * out.size() + 8192 * n + 6 * 4096 * (n - 1) +
                                   6 * real.size() + 4096 + 12 * out.size() + 4096 +
                                   12 * (d.schema_name.size() + d.relation_name.size());
    EXPECT_GT(doc.size() + 1, foretold) << "the case must outgrow the first buffer";
}

}  // namespace
}  // namespace zediz::testing
