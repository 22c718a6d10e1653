/*
 * Runs a scan through the exported C interface and collects what it leaves for the tests to judge.
 * run_scan creates the task with a Recorder as its progress callback, waits for it to end, then
 * reads the last error, the tables document and the scan report into a FinishedScan. The text
 * helpers pick values out of those documents by plain string search or through the jq and sqlite3
 * command-line tools, so both must be installed. Releasing the task is left to the caller, because
 * the later selection, preview and report calls need its id.
 */
#pragma once
// Helpers of the scan task tests: scans through the exported interface with a progress
// recorder, the documents and stored reports they leave, and the selections that follow.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/test_support.h"
#include "varnholt_core.h"

namespace zediz::testing {

namespace fs = std::filesystem;

// A disk image of tools/pg16/build_scan_images.sh.
inline fs::path image(const char* name) { return fixture_root() / "scan" / name; }

struct ProgressEvent {
    std::int32_t stage = 0;
    double percent = 0.0;
    std::string message;
};

// Records every progress call; asks for a cancel at the first call whose percent lies in
// (cancel_above, cancel_upto].
struct Recorder {
    std::mutex mutex;
    std::vector<ProgressEvent> events;
    // With both bounds at -1 the range (-1, -1] is empty, so a default Recorder just records and
    // asks for no cancel.
    double cancel_above = -1.0;
    double cancel_upto = -1.0;
    bool cancelled = false;

    static void callback(void* user_data, std::int64_t task_id, std::int32_t stage, double percent,
                         const char* message) {
        auto* self = static_cast<Recorder*>(user_data);
        // The mutex is not recursive and stays held during zediz_task_cancel below, so that call
        // must not report progress on this same thread.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({stage, percent, message == nullptr ? "" : message});
        if (!self->cancelled && percent > self->cancel_above && percent <= self->cancel_upto) {
            self->cancelled = true;
            zediz_task_cancel(task_id);
        }
    }
};

inline std::int64_t create_scan(const std::vector<ScanSourceV2>& sources,
                                Recorder* recorder = nullptr) {
    ScanParamsV2 params{};
    params.abi_version = 2;
    // The caller states the size it was built with; admission compares it, as the size 39 case of
    // the admission test shows.
    params.struct_size = sizeof params;
    params.sources = sources.data();
    params.source_count = static_cast<std::uint32_t>(sources.size());
    params.pg_major = 16;
    params.callback = recorder == nullptr ? nullptr : &Recorder::callback;
    params.user_data = recorder;
    return zediz_scan_task_create_v2(&params);
}

inline std::int64_t create_scan(const fs::path& path, std::uint32_t kind,
                                Recorder* recorder = nullptr) {
    // Static so that the pointer in ScanSourceV2 still has its text after this function returns.
    // The next call overwrites it, so it holds one path at a time.
    static std::string text;
    text = path.string();
    return create_scan({ScanSourceV2{kind, text.c_str(), 0, 0}}, recorder);
}

// Takes ownership of a string from the interface: copies it, then frees it with the library's own
// function. A null answer becomes an empty string, so callers that must tell a refusal from an
// empty document test the pointer themselves.
inline std::string take(char* text) {
    if (text == nullptr) return {};
    std::string out(text);
    zediz_free_string(text);
    return out;
}

// The key goes into the SQL unescaped, so pass plain names without quotes. A key that is not
// stored gives an empty string with exit code 0; one trailing newline, added by sqlite3, is
// removed.
inline std::string metadata(const fs::path& db, const std::string& key) {
    const CommandResult r =
        run_command("sqlite3 " + shell_quote(db.string()) +
                    " \"SELECT value FROM task_metadata WHERE key='" + key + "'\"");
    EXPECT_EQ(r.exit_code, 0);
    std::string value = r.output;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// Finds the first occurrence of the key at any depth and needs compact JSON with no space after
// the colon. In {"artifacts":12,"x":3} the key artifacts gives "12". A missing key gives an empty
// string, so two reports that both lack it compare equal.
inline std::string json_number(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const std::size_t at = json.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + marker.size();
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

// The id of the first table named `name` in a tables document.
inline std::string table_id_named(const std::string& tables, const std::string& name) {
    const std::size_t at = tables.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return {};
    const std::string marker = "\"table_id\":\"";
    // Searches backwards because the id is taken from the nearest table_id that stands before the
    // name.
    const std::size_t id = tables.rfind(marker, at);
    if (id == std::string::npos) return {};
    const std::size_t begin = id + marker.size();
    return tables.substr(begin, tables.find('"', begin) - begin);
}

struct FinishedScan {
    std::int64_t id = 0;
    std::int32_t state = 0;
    fs::path db;
    std::string tables;
    std::string report;
    ProgressEvent last;
    std::int32_t error_code = 0;  // the last error as the scan ended
    std::string error;
};

inline FinishedScan run_scan(const WorkRoot& root, const fs::path& path, std::uint32_t kind) {
    // The recorder lives in this frame, so the task must have stopped calling back before the
    // function returns; that is why the scan is waited for here.
    Recorder recorder;
    FinishedScan out;
    out.id = create_scan(path, kind, &recorder);
    EXPECT_GT(out.id, 0) << zediz_last_error_message();
    out.state = wait_terminal(out.id, std::chrono::seconds(600));
    out.error_code = zediz_last_error_code();  // before the document calls replace it
    out.error = zediz_last_error_message();
    out.db = root / "tasks" / std::to_string(out.id) / "task.db";
    out.tables = take(zediz_task_get_tables_json(out.id));
    out.report = take(zediz_scan_task_get_report_json(out.id));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (!recorder.events.empty()) out.last = recorder.events.back();
    // Progress only rises.
    for (std::size_t i = 1; i < recorder.events.size(); ++i)
        EXPECT_GE(recorder.events[i].percent, recorder.events[i - 1].percent - 1e-9);
    return out;
}

// The rows of a selected table's preview page, one tab-separated line each ("NULL" for a
// null cell).
inline std::vector<std::string> preview_lines(const WorkRoot& root, std::int64_t task,
                                              const std::string& table_id) {
    const fs::path page = root / "page.json";
    write_file(page, take(zediz_preview_get_page_json(task, table_id.c_str(), 0, 100)));
    const CommandResult rows =
        run_command("jq -r '.rows[] | map(if . == null then \"NULL\" else . end) | @tsv' " +
                    shell_quote(page.string()));
    EXPECT_EQ(rows.exit_code, 0) << rows.output;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < rows.output.size();) {
        // Relies on jq ending each row with a newline: end + 1 is then the start of the next row
        // or the size of the output, which ends the loop.
        const std::size_t end = rows.output.find('\n', at);
        out.push_back(rows.output.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The state a selection ends in (it runs in PREVIEWING).
inline std::int32_t wait_selection(std::int64_t task) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    std::int32_t state = zediz_task_get_status(task);
    // Past the deadline the function returns 3, so a caller's check of the end state fails instead
    // of hanging.
    while (state == 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = zediz_task_get_status(task);
    }
    return state;
}

inline std::string selection_report(const fs::path& db) {
    return metadata(db, "selection_batch_report_json");
}

}  // namespace zediz::testing
