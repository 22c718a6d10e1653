/*
 * Renders recovered rows as a PostgreSQL script: session settings, schema and table definitions,
 * then one INSERT per accepted row. SqlDumpRenderer.begin checks the descriptor and prepares the
 * quoted names and the statement prefix that each add_row reuses. A failure drops that state and
 * records a token, so add_row keeps refusing until begin succeeds again. Rows with invalid text
 * are counted and left out without failing the dump. write_table_sql_dump drives one renderer over
 * a whole table into a single string.
 */
#include "recovery/sql_dump_writer.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "catalog/sql_type_name.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"

namespace zediz::internal {

namespace {

void set_error(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
}

// The single quote is not in this set: it is doubled, which works in both literal forms.
bool needs_escape_form(std::string_view value) {
    for (char c : value) {
        if (c == '\\' || c == '\r' || c == '\n' || c == '\t') return true;
    }
    return false;
}

// Copies unchanged stretches in one piece and replaces only special characters. The value C:\o'x
// holds a backslash, so it takes the E form: the runs "C:", "o" and "x" are copied around a
// doubled backslash and a doubled quote, giving E'C:\\o''x'.
void append_literal(std::string& out, std::string_view value) {
    const bool escape = needs_escape_form(value);
    out += escape ? "E'" : "'";
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char* replacement = nullptr;
        switch (c) {
            case '\'':
                replacement = "''";
                break;
            case '\\':
                replacement = escape ? "\\\\" : nullptr;
                break;
            case '\r':
                replacement = escape ? "\\r" : nullptr;
                break;
            case '\n':
                replacement = escape ? "\\n" : nullptr;
                break;
            case '\t':
                replacement = escape ? "\\t" : nullptr;
                break;
            default:
                break;
        }
        if (replacement == nullptr) continue;
        out.append(value.data() + run, i - run);
        out += replacement;
        run = i + 1;
    }
    out.append(value.data() + run, value.size() - run);
    out += '\'';
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), without NUL.
// U+FFFD is a character like any other: the text conversion never produces it in place of
// unreadable bytes (bytes it cannot read are passed on as they are, and fail here).
bool text_is_valid(std::string_view text) {
    // Read as unsigned, because plain char may be signed and bytes from 0x80 up would then compare
    // as negative.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b >= 0x01 && b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        // The smallest code point that needs this sequence length; a lower decoded value is an
        // overlong form. C0 80 decodes to 0, below 0x80, and fails, while E2 82 AC decodes to
        // 0x20AC, above 0x800, and passes.
        std::uint32_t least = 0;
        if (b >= 0xC0 && b < 0xE0) {
            length = 2, cp = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b < 0xF0) {
            length = 3, cp = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b < 0xF8) {
            length = 4, cp = b & 0x07, least = 0x10000;
        } else {
            return false;  // NUL, a continuation byte, or 0xF8 and above
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end fails
        // without reading past the text. The subtraction cannot wrap, as i is below n.
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // ED A0 80 decodes to the surrogate 0xD800 and F4 90 80 80 to 0x110000, just past the
        // limit; both are refused.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The name points into the descriptor given to begin, so that descriptor must stay alive and
// unchanged while rows are added.
struct KeptColumn {
    const std::string* name;
    std::string quoted;
    std::string sql_type;
};

// Finds, for each kept column, the first cell of a row that bears its name. A row laid out
// as the descriptor lays it out (the producers' form) is recognised in one pass; any other
// row gets its own first-index map.
class CellMatcher {
  public:
    // expected_ gives each kept column the index of the first one with the same name, because
    // emplace keeps an existing entry. Columns a, b, a give 0, 1, 0, so both a's take the first
    // cell, just as the map in match would choose.
    explicit CellMatcher(const std::vector<KeptColumn>& kept) : kept_(kept) {
        expected_.reserve(kept.size());
        std::unordered_map<std::string_view, std::size_t> first;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const auto [it, inserted] = first.emplace(*kept[k].name, k);
            expected_.push_back(it->second);
        }
    }

    // Fills cells[k] with the matching cell of kept column k; false when one has none.
    bool match(const RecoveredRow& row, std::vector<const RecoveredCell*>& cells) {
        // The resulting pointers refer into the row and are valid only as long as it is.
        cells.assign(kept_.size(), nullptr);
        bool standard = row.size() == kept_.size();
        for (std::size_t k = 0; standard && k < kept_.size(); ++k) {
            standard = row[k].name == *kept_[k].name;
        }
        if (standard) {
            for (std::size_t k = 0; k < kept_.size(); ++k) cells[k] = &row[expected_[k]];
            return true;
        }
        std::unordered_map<std::string_view, const RecoveredCell*> first;
        first.reserve(row.size());
        // emplace ignores later duplicates, so the first cell of a name wins. Cell order does not
        // matter here, and cells that match no kept column are ignored.
        for (const RecoveredCell& cell : row) first.emplace(cell.name, &cell);
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            const auto it = first.find(*kept_[k].name);
            if (it == first.end()) return false;
            cells[k] = it->second;
        }
        return true;
    }

  private:
    const std::vector<KeptColumn>& kept_;
    std::vector<std::size_t> expected_;
};

}  // namespace

// matcher keeps a reference to kept, so kept must be declared, and thus initialized, first.
// Copying or moving the whole object would leave that reference on the old vector; it is therefore
// built in place on the heap. cells is scratch space reused from row to row.
struct SqlDumpRenderer::Columns {
    std::vector<KeptColumn> kept;
    std::string insert;  // the statement's start, up to and with "VALUES (" (or whole)
    CellMatcher matcher;
    std::vector<const RecoveredCell*> cells;

    explicit Columns(std::vector<KeptColumn> columns)
        : kept(std::move(columns)), matcher(kept) {}
};

// Defined after Columns is complete, since destroying columns_ needs the full type.
SqlDumpRenderer::SqlDumpRenderer() = default;
SqlDumpRenderer::~SqlDumpRenderer() = default;

// Resets everything first, so one renderer can serve several tables in turn. Nothing is appended
// to out until every check has passed, so a refusal leaves out as it was.
bool SqlDumpRenderer::begin(const TableDescriptor& descriptor, std::string& out) {
    columns_.reset();
    token_ = nullptr;
    left_out_ = 0;
    if (!descriptor.is_complete()) return fail("metadata_unverified");
    const bool user_ddl = has_user_ddl_sql_identity(descriptor);
    const bool proven = allows_exact_recovery(descriptor) || user_ddl;
    std::string table;
    std::string error;
    // Only a user DDL identity may go without a schema: relation t then becomes "t", and with
    // schema s it becomes "s"."t". An empty schema on any other route ends as
    // schema_metadata_unproven.
    const bool named =
        descriptor.schema_name.empty() && user_ddl
            ? quote_sql_identifier(descriptor.relation_name, table, &error)
            : quote_qualified_table_name(descriptor.schema_name, descriptor.relation_name, proven,
                                         table, &error);
    if (!named) {
        // The text is mapped back to literals because fail stores just the pointer, and the local
        // error string is gone after the return.
        return fail(error == "schema_metadata_unproven" ? "schema_metadata_unproven"
                                                        : "invalid_sql_identifier");
    }
    std::string schema;
    if (!descriptor.schema_name.empty() && !quote_sql_identifier(descriptor.schema_name, schema)) {
        return fail("invalid_sql_identifier");
    }
    std::vector<KeptColumn> kept;
    for (const ColumnDescriptor& column : descriptor.columns) {
        if (column.attisdropped) continue;
        KeptColumn k{&column.name, {}, sql_type_for_column(column)};
        if (!quote_sql_identifier(column.name, k.quoted)) return fail("invalid_sql_identifier");
        if (k.sql_type.empty()) return fail("unsupported_export_type");
        kept.push_back(std::move(k));
    }

    out += "SET standard_conforming_strings = on;\n";
    // Matches text_is_valid, which lets only UTF-8 cell text into the script.
    out += "SET client_encoding = 'UTF8';\n";
    if (!schema.empty()) out += "CREATE SCHEMA IF NOT EXISTS " + schema + ";\n";
    out += "CREATE TABLE " + table + " (\n";
    for (std::size_t k = 0; k < kept.size(); ++k) {
        out += "  " + kept[k].quoted + " " + kept[k].sql_type;
        out += k + 1 < kept.size() ? ",\n" : "\n";
    }
    out += ");\n";

    std::string insert = "INSERT INTO " + table;
    // PostgreSQL allows tables without columns but no empty column list in INSERT, so here the
    // stored text is a whole statement and not a prefix.
    if (kept.empty()) {
        insert += " DEFAULT VALUES;\n";
    } else {
        insert += " (";
        for (std::size_t k = 0; k < kept.size(); ++k) insert += (k ? ", " : "") + kept[k].quoted;
        insert += ") VALUES (";
    }
    // kept is emptied by this move, so the prefix had to be built from its quoted names
    // beforehand.
    columns_ = std::make_unique<Columns>(std::move(kept));
    columns_->insert = std::move(insert);
    return true;
}

// True covers a written row and a left-out one alike; only the counter tells them apart. Without a
// successful begin it returns false and keeps the earlier token.
bool SqlDumpRenderer::add_row(const RecoveredRow& row, std::string& out) {
    if (columns_ == nullptr) return false;
    // Comes before the shape checks, so a row with invalid text is skipped even when it also lacks
    // a column.
    if (row_has_invalid_text(row)) {
        ++left_out_;
        return true;
    }
    Columns& c = *columns_;
    if (c.kept.empty()) {
        if (!row.empty()) return fail("zero_column_row_not_empty");
        out += c.insert;
        return true;
    }
    if (!c.matcher.match(row, c.cells)) return fail("row_column_missing");
    // Checked before anything is written, so a refused row leaves `out` as it was.
    for (const RecoveredCell* cell : c.cells) {
        if (cell->value && holds_nul(*cell->value)) return fail("sql_literal_nul_unsupported");
    }
    out += c.insert;
    for (std::size_t k = 0; k < c.cells.size(); ++k) {
        if (k) out += ", ";
        const RecoveredCell& cell = *c.cells[k];
        if (!cell.value) {
            out += "NULL";
            continue;
        }
        append_literal(out, *cell.value);
    }
    out += ");\n";
    return true;
}

// The token must outlive the renderer's use of it, hence string literals. Dropping columns_ is
// what makes later add_row calls refuse.
bool SqlDumpRenderer::fail(const char* token) {
    token_ = token;
    columns_.reset();
    return false;
}

// out is cleared before identifier is read, so identifier must not be a view into out. On failure
// out stays empty. The name a"b becomes "a""b".
bool quote_sql_identifier(std::string_view identifier, std::string& out, std::string* error) {
    out.clear();
    if (error != nullptr) error->clear();
    if (identifier.empty() || holds_nul(identifier)) {
        set_error(error, "invalid_sql_identifier");
        return false;
    }
    out.reserve(identifier.size() + 2);
    out += '"';
    for (char c : identifier) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return true;
}

// An unproven or empty schema is reported before either name is examined, so its token wins over
// invalid_sql_identifier.
bool quote_qualified_table_name(std::string_view schema, std::string_view table, bool schema_proven,
                                std::string& out, std::string* error) {
    out.clear();
    if (error != nullptr) error->clear();
    if (!schema_proven || schema.empty()) {
        set_error(error, "schema_metadata_unproven");
        return false;
    }
    std::string quoted_schema;
    std::string quoted_table;
    if (!quote_sql_identifier(schema, quoted_schema) ||
        !quote_sql_identifier(table, quoted_table)) {
        set_error(error, "invalid_sql_identifier");
        return false;
    }
    out = quoted_schema + "." + quoted_table;
    return true;
}

// Empty text signals a NUL in the value and is unambiguous, as even an empty value gives two
// quotes. The 3 extra bytes cover the E and both quotes; escapes may grow the string further.
std::string quote_sql_literal(std::string_view value) {
    if (holds_nul(value)) return {};
    std::string out;
    out.reserve(value.size() + 3);
    append_literal(out, value);
    return out;
}

// One bad cell condemns the whole row; SQL NULL cells are passed over.
bool row_has_invalid_text(const RecoveredRow& row) {
    for (const RecoveredCell& cell : row) {
        if (cell.value && !text_is_valid(*cell.value)) return true;
    }
    return false;
}

std::uint64_t recovered_row_count(const std::vector<RecoveredRow>& rows) { return rows.size(); }

// Without proven schema metadata, every condition of the verified-fragment route must hold
// together. The page test needs a known, fully bound count: 7 bound of 8 expected fails, and so
// does -1 against -1.
bool allows_exact_recovery(const TableDescriptor& d) {
    if (d.schema_metadata_proven) return true;
    return d.schema_proof_kind == "verified_fragment" && d.proof_kind == "verified_fragment" &&
           d.fragment_proof && d.visibility_kind == "fragment_hint" &&
           d.recovery_state == "degraded" && d.descriptor_complete && d.database_oid != 0 &&
           d.namespace_oid != 0 && d.rel_oid != 0 && d.relfilenode != 0 &&
           d.effective_tablespace_oid != 0 && !d.schema_name.empty() && !d.relation_name.empty() &&
           !d.source_identity.empty() && !d.source_generation.empty() &&
           d.source_generation == d.materialization_generation && d.target_lsn == 0 &&
           d.expected_pages >= 0 && d.bound_pages == d.expected_pages;
}

// Both source fields must hold a listed value; one alone is not enough. An empty schema name is
// accepted, which is what lets begin write an unqualified table name.
bool has_user_ddl_sql_identity(const TableDescriptor& d) {
    if (!d.is_complete() || d.relation_name.empty()) return false;
    if (d.sql_identity_source != "user_ddl" && d.sql_identity_source != "scan_s2b_catalog") {
        return false;
    }
    const std::string& m = d.relation_mapping_source;
    if (m != "user_explicit_pair" && m != "scan_s2b_branch_user_ddl" &&
        m != "scan_s2b_branch_catalog" && m != "scan_s2b_unattributed_pool_user_ddl") {
        return false;
    }
    // Quoted only as a trial, to refuse names holding NUL; the text is thrown away.
    std::string quoted;
    if (!quote_sql_identifier(d.relation_name, quoted)) return false;
    return d.schema_name.empty() || quote_sql_identifier(d.schema_name, quoted);
}

bool write_table_sql_dump(const TableDescriptor& descriptor, const std::vector<RecoveredRow>& rows,
                          std::string& sql, std::string* error, std::uint64_t* rows_left_out) {
    sql.clear();
    if (error != nullptr) error->clear();
    if (rows_left_out != nullptr) *rows_left_out = 0;
    const char* token = nullptr;
    std::uint64_t left_out = 0;
    bool ok = false;
    try {
        SqlDumpRenderer renderer;
        ok = renderer.begin(descriptor, sql);
        // A left-out row counts as success and the loop goes on; the first refused row ends it.
        for (std::size_t i = 0; ok && i < rows.size(); ++i) ok = renderer.add_row(rows[i], sql);
        token = renderer.error_token();
        left_out = renderer.rows_left_out();
    } catch (const std::bad_alloc&) {
        token = "export_write_failed";
    } catch (const std::length_error&) {
        token = "export_write_failed";
    }
    if (!ok) {
        // Swapping with a temporary releases the memory of a large partial script, which clear
        // would usually keep reserved.
        std::string().swap(sql);
        set_error(error, token);
        return false;
    }
    log_rows_left_out(left_out);
    if (rows_left_out != nullptr) *rows_left_out = left_out;
    return true;
}

// Silent for zero. Only the count is logged, never cell text or a table name.
void log_rows_left_out(std::uint64_t left_out) {
    if (left_out > 0) {
        log_info(current_logger(),
                 "rows skipped because decoded text was invalid count=" + std::to_string(left_out));
    }
}

}  // namespace zediz::internal
