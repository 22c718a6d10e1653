// The statement scan of user DDL text, column items, the choice of one definition for a
// table and the reading of a DDL file.

#include "recovery/user_ddl.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "recovery/user_ddl_lex.h"

namespace zediz::internal {
namespace {

using ddl::is_space;
using ddl::Step;

constexpr std::array<std::string_view, 7> kTableElementWords = {
    "constraint", "primary", "foreign", "unique", "check", "exclude", "like"};
constexpr std::array<std::string_view, 11> kColumnConstraintWords = {
    "collate",   "constraint", "not",     "null",       "check",   "default",
    "generated", "unique",     "primary", "references", "identity"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    for (const std::string_view w : words) {
        if (w == word) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

void set_error(std::string* error, std::string message) {
    if (error) *error = std::move(message);
}

ParsedDdl failed(std::string* error, std::string message) {
    set_error(error, std::move(message));
    return ParsedDdl{};
}

// Reads one unquoted word starting at `i` (lower case); `i` moves past the whole run of word
// bytes so a word inside another never matches.
std::string read_word(std::string_view text, std::size_t& i) {
    std::string word;
    while (i < text.size() && ddl::is_word_byte(static_cast<unsigned char>(text[i]))) {
        word.push_back(ddl::lower(static_cast<unsigned char>(text[i])));
        ++i;
    }
    return word;
}

// The next "create" keyword at or after `pos` outside comments, literals and quotes.
std::size_t find_create(std::string_view text, std::size_t pos, std::string* error) {
    while (pos < text.size()) {
        if (ddl::step_over_construct(text, pos, error) != Step::kNone) continue;
        if (ddl::keyword_at(text, pos, "create")) return pos;
        ++pos;
    }
    return std::string_view::npos;
}

// The right parenthesis that closes the one at `open`; npos when the text ends first (also
// when an unterminated construct runs to the end).
std::size_t find_matching_paren(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    std::size_t i = open;
    while (i < text.size()) {
        const Step step = ddl::step_over_construct(text, i, nullptr);
        if (step == Step::kUnterminated) return std::string_view::npos;
        if (step == Step::kDone) continue;
        if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            if (--depth == 0) return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

// The items of a column list: split at the commas of depth 0 outside constructs, trimmed,
// empty ones dropped (a trailing comma is harmless). Read one at a time, so a list of
// millions of items costs no memory and a refusal stops the walk.
class TopLevelItems {
  public:
    explicit TopLevelItems(std::string_view list) : list_(list) {}

    // The next item; false once the list is exhausted.
    bool next(std::string_view& item) {
        while (start_ <= list_.size()) {
            std::size_t depth = 0;
            std::size_t i = start_;
            while (i < list_.size()) {
                if (ddl::step_over_construct(list_, i, nullptr) != Step::kNone) continue;
                const char c = list_[i];
                if (c == '(') {
                    ++depth;
                } else if (c == ')') {
                    if (depth > 0) --depth;
                } else if (c == ',' && depth == 0) {
                    break;
                }
                ++i;
            }
            const std::string_view found = trim(list_.substr(start_, i - start_));
            start_ = i + 1;
            if (!found.empty()) {
                item = found;
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view list_;
    std::size_t start_ = 0;
};

bool is_table_constraint_item(std::string_view item) {
    std::size_t pos = 0;
    ddl::skip_space_and_comments(item, pos, nullptr);
    if (pos >= item.size() || item[pos] == '"') return false;
    const unsigned char first = static_cast<unsigned char>(item[pos]);
    if (!ddl::is_letter(first) && first != '_') return false;
    return is_one_of(kTableElementWords, read_word(item, pos));
}

// Where the type text of a column ends: the first column-constraint word at depth 0 outside
// constructs, or the end of the item. A quoted identifier first makes the rest the type.
std::size_t find_column_type_end(std::string_view item, std::size_t start) {
    std::size_t depth = 0;
    std::size_t i = start;
    while (i < item.size()) {
        const unsigned char c = static_cast<unsigned char>(item[i]);
        if (c == '"' && depth == 0) return item.size();
        if (ddl::step_over_construct(item, i, nullptr) != Step::kNone) continue;
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (ddl::is_word_byte(c)) {
            const std::size_t word_start = i;
            const std::string word = read_word(item, i);
            if (depth == 0 && (ddl::is_letter(c) || c == '_') &&
                is_one_of(kColumnConstraintWords, word)) {
                return word_start;
            }
            continue;
        }
        ++i;
    }
    return item.size();
}

std::string table_label(const ParsedDdlTable& table) {
    return table.schema_qualified ? table.schema_name + "." + table.table_name : table.table_name;
}

}  // namespace

bool parse_column_definition(std::string_view item, int attnum, ColumnDescriptor& column,
                             std::string* error) {
    std::size_t pos = 0;
    std::string name;
    if (!ddl::read_identifier(item, pos, name, nullptr)) {
        set_error(error, "invalid column definition: " + std::string(trim(item)));
        return false;
    }
    ddl::skip_space_and_comments(item, pos, nullptr);
    const std::size_t end = find_column_type_end(item, pos);
    const std::string_view type_text = trim(item.substr(pos, end - pos));
    if (type_text.empty()) {
        set_error(error, "");
        return false;
    }
    ColumnDescriptor filled;
    filled.name = std::move(name);
    if (!parse_user_column_type(type_text, filled, error)) return false;
    filled.attnum = attnum;
    column = std::move(filled);
    return true;
}

namespace {

// After CREATE at `pos`: moves `pos` past "[TEMP | TEMPORARY | UNLOGGED] TABLE" and answers
// true, or answers false for any other CREATE (GLOBAL TEMP TABLE, UNLOGGED SEQUENCE, TEMP
// VIEW, INDEX ...), which the scan passes over. The persistence of a table does not change
// how its rows lie on disk, and pg_dump writes UNLOGGED for unlogged tables.
bool table_keywords_at(std::string_view text, std::size_t& pos, std::string* error) {
    ddl::skip_space_and_comments(text, pos, error);
    for (const std::string_view persistence : {"temporary", "temp", "unlogged"}) {
        if (ddl::keyword_at(text, pos, persistence)) {
            pos += persistence.size();
            ddl::skip_space_and_comments(text, pos, error);
            break;
        }
    }
    if (!ddl::keyword_at(text, pos, "table")) return false;
    pos += 5;
    return true;
}

}  // namespace

ParsedDdl parse_create_table_statements(std::string_view text, std::string* error,
                                        const DdlParseScope& scope) {
    set_error(error, "");
    ParsedDdl result;
    std::size_t accepted = 0;
    std::size_t search = 0;
    while (scope.stop_after == 0 || accepted < scope.stop_after) {
        const std::size_t create = find_create(text, search, error);
        if (create == std::string_view::npos) break;
        std::size_t pos = create + 6;
        if (!table_keywords_at(text, pos, error)) {
            search = create + 6;
            continue;
        }
        ddl::skip_space_and_comments(text, pos, error);
        if (ddl::keyword_at(text, pos, "if")) {
            pos += 2;
            ddl::skip_space_and_comments(text, pos, error);
            if (!ddl::keyword_at(text, pos, "not")) {
                return failed(error, "expected IF NOT EXISTS after CREATE TABLE");
            }
            pos += 3;
            ddl::skip_space_and_comments(text, pos, error);
            if (!ddl::keyword_at(text, pos, "exists")) {
                return failed(error, "expected IF NOT EXISTS after CREATE TABLE");
            }
            pos += 6;
        }
        ParsedDdlTable table;
        std::string first;
        if (!ddl::read_identifier(text, pos, first, nullptr)) {
            return failed(error, "expected table name after CREATE TABLE");
        }
        ddl::skip_space_and_comments(text, pos, error);
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            std::string second;
            if (!ddl::read_identifier(text, pos, second, nullptr)) {
                return failed(error, "expected table name after schema qualifier");
            }
            table.schema_name = std::move(first);
            table.table_name = std::move(second);
            table.schema_qualified = true;
            ddl::skip_space_and_comments(text, pos, error);
            if (pos >= text.size()) return failed(error, "expected '(' after CREATE TABLE name");
            if (text[pos] == '.') {
                return failed(error,
                              "CREATE TABLE names may contain only schema and table components");
            }
        } else {
            table.table_name = std::move(first);
        }
        if (pos >= text.size() || text[pos] != '(') {
            return failed(error, "expected '(' after CREATE TABLE name");
        }
        const std::size_t close = find_matching_paren(text, pos);
        if (close == std::string_view::npos)
            return failed(error, "unterminated CREATE TABLE column list");

        const std::string suffix = " (table " + table_label(table) + ")";
        int attnum = 0;
        std::unordered_set<std::string> names;
        TopLevelItems items(text.substr(pos + 1, close - pos - 1));
        for (std::string_view item; items.next(item);) {
            if (is_table_constraint_item(item)) continue;
            if (table.columns.size() == kMaxDdlColumns) {
                return failed(error, "too many columns in DDL: more than " +
                                         std::to_string(kMaxDdlColumns) + suffix);
            }
            ColumnDescriptor column;
            std::string message;
            if (!parse_column_definition(item, attnum + 1, column, &message)) {
                if (!message.empty()) message += suffix;
                return failed(error, std::move(message));
            }
            // Cells are matched by name downstream; two columns of one name would both get
            // the first one's value. PostgreSQL refuses such a table too.
            if (!names.insert(column.name).second) {
                return failed(error, "duplicate column name in DDL: " + column.name + suffix);
            }
            table.columns.push_back(std::move(column));
            ++attnum;
        }
        if (table.columns.empty()) {
            return failed(error,
                          "CREATE TABLE contains no supported columns: " + table_label(table));
        }
        ++accepted;
        if (!scope.table_name || table.table_name == *scope.table_name) {
            result.tables.push_back(std::move(table));
        }
        search = close + 1;
    }
    if (accepted == 0) return failed(error, "no CREATE TABLE statement found");
    result.ok = true;
    return result;
}

std::optional<ParsedDdlTable> ParsedDdl::find_table(
    const std::vector<std::pair<std::string, std::string>>& known, std::string_view schema_name,
    std::string_view table_name) const {
    bool is_known = false;
    std::size_t sharing = 0;
    for (const auto& [schema, table] : known) {
        if (schema == schema_name && table == table_name) is_known = true;
        if (table == table_name) ++sharing;
    }
    if (!is_known) return std::nullopt;
    const ParsedDdlTable* qualified = nullptr;
    std::size_t qualified_count = 0;
    for (const ParsedDdlTable& t : tables) {
        if (t.schema_qualified && t.schema_name == schema_name && t.table_name == table_name) {
            qualified = &t;
            ++qualified_count;
        }
    }
    if (qualified_count == 1) return *qualified;
    if (qualified_count > 1 || sharing != 1) return std::nullopt;
    const ParsedDdlTable* unqualified = nullptr;
    std::size_t unqualified_count = 0;
    for (const ParsedDdlTable& t : tables) {
        if (!t.schema_qualified && t.table_name == table_name) {
            unqualified = &t;
            ++unqualified_count;
        }
    }
    if (unqualified_count == 1) return *unqualified;
    return std::nullopt;
}

ParsedDdl parse_ddl_file(std::string_view utf8_path, std::string* error,
                         const DdlParseScope& scope) {
    const std::string not_regular =
        "DDL file does not exist or is not a regular file: " + std::string(utf8_path);
    if (utf8_path.empty() || !is_regular_file_at(utf8_path)) return failed(error, not_regular);
    std::string bytes;
    platform::UniqueFd fd =
        platform::open_at(platform::kNoHandle, utf8_to_path(utf8_path), platform::kOpenRead);
    if (fd.valid()) {
        platform::FileStatus status;
        if (!platform::status_of_handle(fd.get(), status) ||
            status.kind != platform::FileKind::kRegular) {
            return failed(error, not_regular);
        }
        if (status.size > kMaxDdlFileBytes) {
            return failed(error, "DDL file too large: " + std::string(utf8_path));
        }
        // One allocation of the file's size: growing by doubling would briefly hold twice it.
        bytes.reserve(static_cast<std::size_t>(status.size));
        // Read to the end, but never past the bound: the file may grow while it is read.
        char chunk[65536];
        while (true) {
            std::size_t got = 0;
            if (!platform::read_some(fd.get(), chunk, sizeof chunk, &got) || got == 0) break;
            if (bytes.size() + got > static_cast<std::size_t>(kMaxDdlFileBytes)) {
                return failed(error, "DDL file too large: " + std::string(utf8_path));
            }
            bytes.append(chunk, got);
        }
    }
    return parse_create_table_statements(bytes, error, scope);
}

}  // namespace zediz::internal
