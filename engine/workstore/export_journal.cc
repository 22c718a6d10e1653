// The export journal's writers (the generation row and its file rows) and the export file
// name rules they check.
#include <sqlite3.h>

#include <limits>
#include <string>

#include "foundation/export_stage.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

// Digits and underscores only. The generation becomes part of folder names such as
// "ZeDIZ_stage_<g>", so separators and dots must not get in.
bool is_generation_text(const std::string& generation) {
    if (generation.empty()) return false;
    for (const char c : generation) {
        if (!(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

// A SHA-256 digest is 32 bytes, hence 64 characters. Upper case is refused, so a digest has just
// one stored spelling.
bool is_lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Reads one or more digits at `at` with a value from 1 to `bound`; advances `at`.
bool read_bounded_number(std::string_view text, std::size_t& at, std::uint64_t bound,
                         std::uint64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tests for overflow before multiplying. With bound 4294967295 and value 429496729, digit
        // 5 gives a limit of 429496729 and passes; digit 6 gives 429496728 and is refused.
        if (value > (bound - digit) / 10) return false;
        value = value * 10 + digit;
        ++at;
    }
    // Fails when no digit was read or the number is 0. Leading zeros pass: "007" reads as 7.
    return at > start && value >= 1;
}

// Moves `at` only on a match, so it never passes the end of the text and substr cannot throw. A
// remainder shorter than the literal simply compares unequal.
bool take(std::string_view text, std::size_t& at, std::string_view literal) {
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
}

}  // namespace

// Says only whether the name is an accepted one, not which kind it is.
bool classify_export_file_name(std::string_view name) {
    return name == "confirmed.sql" || name == "recovery_report.json" ||
           is_prefixed_sql_file_name(name, "confirmed_") ||
           is_prefixed_sql_file_name(name, "rescue_");
}

// Reads the name strictly from left to right: "ZeDIZ_task_7_export_db_5_nsp_2200_rel_16384.sql"
// gives 7, 5, 2200 and 16384. Each output may be null, and none is written unless the whole name
// matches.
bool parse_task_export_file_name(std::string_view name, int64_t* task_id, uint32_t* database_oid,
                                 uint32_t* namespace_oid, uint32_t* relation_oid) {
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return false;
    }
    constexpr std::uint64_t kTaskBound = std::numeric_limits<int64_t>::max();
    constexpr std::uint64_t kOidBound = std::numeric_limits<uint32_t>::max();
    std::size_t at = 0;
    std::uint64_t task = 0;
    std::uint64_t db = 0;
    std::uint64_t nsp = 0;
    std::uint64_t rel = 0;
    // The last test refuses trailing text, such as ".sql.bak".
    if (!take(name, at, "ZeDIZ_task_") || !read_bounded_number(name, at, kTaskBound, task) ||
        !take(name, at, "_export_db_") || !read_bounded_number(name, at, kOidBound, db) ||
        !take(name, at, "_nsp_") || !read_bounded_number(name, at, kOidBound, nsp) ||
        !take(name, at, "_rel_") || !read_bounded_number(name, at, kOidBound, rel) ||
        !take(name, at, ".sql") || at != name.size()) {
        return false;
    }
    if (task_id != nullptr) *task_id = static_cast<int64_t>(task);
    if (database_oid != nullptr) *database_oid = static_cast<uint32_t>(db);
    if (namespace_oid != nullptr) *namespace_oid = static_cast<uint32_t>(nsp);
    if (relation_oid != nullptr) *relation_oid = static_cast<uint32_t>(rel);
    return true;
}

// First step of the journal: the row starts as 'exporting', the state in which file rows can be
// added and from which 'publishing' can be reached.
bool WorkStore::begin_export_generation(const std::string& generation,
                                        const std::string& export_root,
                                        const std::string& final_leaf,
                                        const std::string& exact_manifest) {
    if (db == nullptr || !is_generation_text(generation) || final_leaf.empty() ||
        exact_manifest.empty() || export_root.empty()) {
        return false;
    }
    NativePath canonical;
    // The root must already exist. Its resolved form is what gets stored, so recovery in a later
    // run finds the same folder whatever the working directory is then. A text that cannot become
    // a path throws and counts as a refusal.
    try {
        if (!pf::real_path(utf8_to_path(export_root), canonical)) return false;
    } catch (...) {
        return false;
    }
    pf::FileStatus status;
    // real_path also succeeds for a plain file, so the kind is checked; links are not followed, so
    // a link now standing at that path is refused.
    if (!pf::status_at(pf::kNoHandle, canonical, /*follow_links=*/false, status) ||
        status.kind != pf::FileKind::kDirectory) {
        return false;
    }
    const std::string canonical_utf8 = path_to_utf8(canonical);
    if (canonical_utf8.empty()) return false;
    StatementGuard statement;
    if (!statement.prepare(db,
                           "INSERT INTO export_generation(generation,export_root,final_leaf,"
                           "exact_manifest,state,error_token) "
                           "VALUES(?,?,?,?,'exporting','')")) {
        return false;
    }
    bind_text(statement.get(), 1, generation);
    bind_text(statement.get(), 2, canonical_utf8);
    bind_text(statement.get(), 3, final_leaf);
    bind_text(statement.get(), 4, exact_manifest);
    return sqlite3_step(statement.get()) == SQLITE_DONE && sqlite3_changes(db) == 1;
}

// Call it after begin_export_generation and before the state moves to 'publishing'; later calls
// add nothing and return false.
bool WorkStore::record_export_generation_file(const std::string& generation,
                                              const std::string& leaf, int64_t file_size,
                                              const std::string& sha256) {
    if (db == nullptr) return false;
    if (!parse_task_export_file_name(leaf, nullptr, nullptr, nullptr, nullptr) &&
        !classify_export_file_name(leaf)) {
        return false;
    }
    // An empty file is allowed, so size 0 passes.
    if (!is_lower_hex_digest(sha256) || file_size < 0) return false;
    StatementGuard statement;
    // The state check and the insert are one statement, so the state cannot change between them.
    if (!statement.prepare(db,
                           "INSERT INTO export_generation_file(generation,opaque_leaf,"
                           "file_size,sha256) SELECT ?,?,?,? WHERE EXISTS(SELECT 1 FROM "
                           "export_generation WHERE generation=? AND state='exporting')")) {
        return false;
    }
    bind_text(statement.get(), 1, generation);
    bind_text(statement.get(), 2, leaf);
    sqlite3_bind_int64(statement.get(), 3, file_size);
    bind_text(statement.get(), 4, sha256);
    bind_text(statement.get(), 5, generation);
    // When the generation is not 'exporting', the statement still finishes with SQLITE_DONE but
    // inserts no row; only the change count shows it.
    return sqlite3_step(statement.get()) == SQLITE_DONE && sqlite3_changes(db) == 1;
}

}  // namespace zediz::internal
