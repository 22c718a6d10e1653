// The version-3 result document: one rendering, run either through BoundedTextWriter into a
// buffer or through a counter that only adds up the bytes it would write.

#include "tasks/export_v3_document.h"

#include <cstring>
#include <stdexcept>

namespace zediz::internal {

// Builds the JSON text of a version-3 export outcome with the template render, whose output type
// decides whether bytes are stored or merely counted. Both output types use escape_of and
// decimal_of, which keeps the counted length equal to the written one. write_export_v3_result_json
// fills a buffer supplied by its caller, while make_export_v3_failure_result sets up an outcome,
// computes a capacity, allocates and then calls that same function. A failed append ends render
// with false, which the failure path turns into an exception.
const char kExportV3FixedInvariantResult[429] =
    "{\"result_version\":3,\"abi_version\":3,\"operation_id\":\"unavailable\",\"request\":{"
    "\"task_id\":0,\"mode\":\"UNKNOWN\",\"mode_value\":0,\"table_ids\":[],\"table_count\":0,"
    "\"snapshot_complete\":true,\"output_root\":\"\"},\"terminal_state\":\"failed\",\"kind\":"
    "\"generation\",\"generation\":null,\"retryable\":false,\"failure\":{\"legacy_code\":9,"
    "\"code\":\"result_capacity_invariant\",\"stage\":\"result\",\"token\":"
    "\"result_capacity_invariant\",\"index\":null,\"failed_table_id\":null}}";

namespace {

// The opening literal of render is 51 bytes, so 52 is the smallest buffer that holds it with its
// NUL. A smaller one is refused before a writer exists, which leaves the buffer untouched.
constexpr std::size_t kMinimumCapacity = 52;

// The escape of byte `c`, written into `out` (at least 6 bytes); 0 when it is copied as is.
std::size_t escape_of(unsigned char c, char* out) {
    static const char kHex[] = "0123456789abcdef";
    char letter = 0;
    switch (c) {
        case '"':
            letter = '"';
            break;
        case '\\':
            letter = '\\';
            break;
        case '\b':
            letter = 'b';
            break;
        case '\f':
            letter = 'f';
            break;
        case '\n':
            letter = 'n';
            break;
        case '\r':
            letter = 'r';
            break;
        case '\t':
            letter = 't';
            break;
        default:
            if (c >= 0x20) return 0;
            out[0] = '\\';
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 0x0f];
            return 6;
    }
    out[0] = '\\';
    out[1] = letter;
    return 2;
}

// Decimal text of `value` into `out` (at least 20 bytes); its length. The most negative
// value is written without negating it.
std::size_t decimal_of(std::int64_t value, char* out) {
    char digits[20];
    std::size_t n = 0;
    const bool negative = value < 0;
    // Subtracting from zero in unsigned arithmetic wraps to the magnitude, so the minimum,
    // -9223372036854775808, gives 9223372036854775808 where a signed negation would overflow.
    std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The body runs once even for zero, so 0 still yields a digit. Digits come out lowest first
    // and are reversed below: -120 is collected as 0, 2, 1 and written as "-120".
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (negative) out[length++] = '-';
    while (n > 0) out[length++] = digits[--n];
    return length;
}

// Adds up the bytes a BoundedTextWriter would write for the same calls.
struct LengthCounter {
    std::uint64_t length = 0;

    // The appends of this type return true whatever the size, so render never stops early on a
    // counter and the total covers the whole document.
    bool append(std::string_view literal) {
        length += literal.size();
        return true;
    }
    bool append_int32(std::int32_t value) { return append_int64(value); }
    bool append_int64(std::int64_t value) {
        char text[21];
        length += decimal_of(value, text);
        return true;
    }
    bool append_json_string(std::string_view text) {
        char escape[6];
        // Two bytes for the surrounding quotes. The escape itself is thrown away and only its size
        // counts: the three bytes a"b add 2 + 1 + 2 + 1 = 6.
        length += 2;
        for (const char c : text) {
            const std::size_t n = escape_of(static_cast<unsigned char>(c), escape);
            length += n == 0 ? 1 : n;
        }
        return true;
    }
};

const char* terminal_state_name(ExportV3TerminalState state) {
    switch (state) {
        case ExportV3TerminalState::completed:
            return "completed";
        case ExportV3TerminalState::cancelled:
            return "cancelled";
        case ExportV3TerminalState::busy:
            return "busy";
        case ExportV3TerminalState::unsupported:
            return "unsupported";
        // Leaves the switch to share the last return with values outside the enumerators, so the
        // result is never null and can be passed to append as text.
        case ExportV3TerminalState::failed:
            break;
    }
    return "failed";
}

const char* mode_name(std::int32_t mode) {
    switch (mode) {
        case 1:
            return "SCHEMA";
        case 2:
            return "DATA";
        case 3:
            return "BOTH";
        default:
            return "UNKNOWN";
    }
}

// The one rendering of the document; stops at the first append that does not fit.
template <class Out>
bool render(Out& out, const ExportRequestV3& request, std::string_view operation_id,
            const std::vector<std::string>& table_ids, std::string_view output_root,
            const ExportV3Outcome& outcome) {
    // The chain runs left to right, so the order of the calls is the order of the text, and the
    // first false skips the rest. The mode name is appended without escaping; its quotes sit in
    // the literals on either side.
    if (!out.append("{\"result_version\":3,\"abi_version\":3,\"operation_id\":") ||
        !out.append_json_string(operation_id) || !out.append(",\"request\":{\"task_id\":") ||
        !out.append_int64(request.task_id) || !out.append(",\"mode\":\"") ||
        !out.append(mode_name(request.mode)) || !out.append("\",\"mode_value\":") ||
        !out.append_int32(request.mode) || !out.append(",\"table_ids\":[")) {
        return false;
    }
    for (std::size_t i = 0; i < table_ids.size(); ++i) {
        if ((i > 0 && !out.append(",")) || !out.append_json_string(table_ids[i])) return false;
    }
    // The list may be shorter than the request: 2 ids with a table_count of 5 give "table_count":5
    // and "snapshot_complete":false.
    const bool complete = table_ids.size() == request.table_count;
    if (!out.append("],\"table_count\":") || !out.append_int64(request.table_count) ||
        !out.append(complete ? ",\"snapshot_complete\":true" : ",\"snapshot_complete\":false") ||
        !out.append(",\"output_root\":") || !out.append_json_string(output_root) ||
        !out.append("},\"terminal_state\":\"") ||
        !out.append(terminal_state_name(outcome.terminal_state)) ||
        !out.append("\",\"kind\":\"generation\",\"generation\":")) {
        return false;
    }
    if (outcome.generation.empty() ? !out.append("null")
                                   : !out.append_json_string(outcome.generation)) {
        return false;
    }
    if (!out.append(outcome.retryable ? ",\"retryable\":true" : ",\"retryable\":false")) {
        return false;
    }
    // Only completed gets a "success" object; cancelled, busy and unsupported fall through to
    // "failure" like failed. The manifest and batch go in unescaped, so each must already be a
    // valid JSON value, and an empty one becomes null because nothing after the colon would break
    // the document.
    if (outcome.terminal_state == ExportV3TerminalState::completed) {
        return out.append(",\"success\":{\"directory\":") &&
               out.append_json_string(outcome.directory) && out.append(",\"manifest_path\":") &&
               out.append_json_string(outcome.manifest_path) && out.append(",\"manifest\":") &&
               out.append(outcome.manifest.empty() ? std::string_view("null")
                                                   : std::string_view(outcome.manifest)) &&
               out.append(",\"batch\":") &&
               out.append(outcome.batch.empty() ? std::string_view("null")
                                                : std::string_view(outcome.batch)) &&
               out.append("}}");
    }
    if (!out.append(",\"failure\":{\"legacy_code\":") || !out.append_int32(outcome.legacy_code) ||
        !out.append(",\"code\":") || !out.append_json_string(outcome.code) ||
        !out.append(",\"stage\":") || !out.append_json_string(outcome.stage) ||
        !out.append(",\"token\":") || !out.append_json_string(outcome.token) ||
        !out.append(",\"index\":")) {
        return false;
    }
    if (outcome.index < 0 ? !out.append("null") : !out.append_int64(outcome.index)) return false;
    if (!out.append(",\"failed_table_id\":")) return false;
    // The index is printed even when it lies past the list, but the id is looked up only inside
    // it: with two ids, index 2 gives "index":2 and a null id. Testing the sign first keeps the
    // cast from turning -1 into a huge number.
    const bool listed =
        outcome.index >= 0 && static_cast<std::uint64_t>(outcome.index) < table_ids.size();
    if (listed ? !out.append_json_string(table_ids[static_cast<std::size_t>(outcome.index)])
               : !out.append("null")) {
        return false;
    }
    return out.append("}}");
}

// `total` + `add`, refused above the public bound.
std::uint64_t add_bounded(std::uint64_t total, std::uint64_t add) {
    // Checking add first keeps the subtraction from wrapping, and comparing before adding keeps
    // the sum in range. A total of 67108860 accepts 4, which lands exactly on the bound, and
    // refuses 5.
    if (add > kExportV3MaxResultCapacity || total > kExportV3MaxResultCapacity - add) {
        throw std::runtime_error("v3 failure result capacity overflow");
    }
    return total + add;
}

// Six is the longest escape of one byte, so this is the worst case for a string without its
// quotes. Dividing the bound first avoids overflow: 11184810 bytes pass and give 67108860.
std::uint64_t times_six_bounded(std::size_t bytes) {
    if (bytes > kExportV3MaxResultCapacity / 6) {
        throw std::runtime_error("v3 failure result capacity overflow");
    }
    return 6 * static_cast<std::uint64_t>(bytes);
}

}  // namespace

BoundedTextWriter::BoundedTextWriter(char* out, std::size_t size)
    : ok(out != nullptr && size > 0), buffer(out), capacity(size) {
    if (ok) buffer[0] = '\0';
}

bool BoundedTextWriter::room_for(std::size_t bytes) const {
    // length < capacity must be tested before the subtraction, which would otherwise wrap. The
    // byte held back is for the NUL: with capacity 10 and length 4, 5 bytes fit and 6 do not.
    return ok && buffer != nullptr && length < capacity && bytes <= capacity - length - 1;
}

// Does no check of its own, so callers must have asked room_for with the same count; the NUL then
// lands inside the buffer.
void BoundedTextWriter::put(const char* bytes, std::size_t count) {
    std::memcpy(buffer + length, bytes, count);
    length += count;
    buffer[length] = '\0';
}

bool BoundedTextWriter::append(std::string_view literal) {
    // Assigns and returns false in one step. Since room_for tests ok, a later, shorter append is
    // refused too, so no text can follow a gap.
    if (!room_for(literal.size())) return ok = false;
    put(literal.data(), literal.size());
    return true;
}

bool BoundedTextWriter::append_int32(std::int32_t value) { return append_int64(value); }

bool BoundedTextWriter::append_int64(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters; decimal_of adds no NUL, so its
    // returned length bounds the view.
    char text[21];
    return append(std::string_view(text, decimal_of(value, text)));
}

bool BoundedTextWriter::append_json_string(const char* text, std::size_t size) {
    if (text == nullptr && size != 0) return ok = false;
    if (!append("\"")) return false;
    std::size_t at = 0;
    // Each pass copies one run and at most one escape, so plain text needs a single copy. For a,
    // line feed, b the first pass writes a and \n, the second writes b.
    while (at < size) {
        // The run of bytes copied as they are, then at most one escape.
        std::size_t end = at;
        char escape[6];
        std::size_t escape_size = 0;
        while (end < size &&
               (escape_size = escape_of(static_cast<unsigned char>(text[end]), escape)) == 0) {
            ++end;
        }
        if (end > at) {
            if (!room_for(end - at)) return ok = false;
            put(text + at, end - at);
        }
        // Stopping before size means escape still holds the sequence for text[end]. It is checked
        // as a whole, so an escape is never cut in half.
        if (end < size) {
            if (!room_for(escape_size)) return ok = false;
            put(escape, escape_size);
            ++end;
        }
        at = end;
    }
    return append("\"");
}

bool write_export_v3_result_json(char* buffer, std::size_t capacity, const ExportRequestV3& request,
                                 std::string_view operation_id,
                                 const std::vector<std::string>& table_ids,
                                 std::string_view output_root, const ExportV3Outcome& outcome) {
    if (buffer == nullptr || capacity < kMinimumCapacity) return false;
    BoundedTextWriter writer(buffer, capacity);
    return render(writer, request, operation_id, table_ids, output_root, outcome) && writer.ok;
}

std::uint64_t export_v3_result_json_length(const ExportRequestV3& request,
                                           std::string_view operation_id,
                                           const std::vector<std::string>& table_ids,
                                           std::string_view output_root,
                                           const ExportV3Outcome& outcome) {
    LengthCounter counter;
    // The result can be ignored because the counter's appends do not fail.
    render(counter, request, operation_id, table_ids, output_root, outcome);
    return counter.length;
}

std::unique_ptr<char[]> make_export_v3_failure_result(const ExportRequestV3& request,
                                                      std::string_view operation_id,
                                                      const std::vector<std::string>& table_ids,
                                                      std::string_view output_root,
                                                      std::int32_t legacy_code, const char* code,
                                                      const char* stage, const char* token,
                                                      std::int64_t index) {
    const auto or_default = [](const char* text, const char* fallback) {
        return std::string(text == nullptr || *text == '\0' ? fallback : text);
    };
    ExportV3Outcome outcome;
    outcome.legacy_code = legacy_code;
    outcome.code = or_default(code, "invalid_request");
    outcome.stage = or_default(stage, "validation");
    outcome.token = or_default(token, "invalid_request");
    outcome.index = index;
    // Compares the code after defaulting, so a null or empty code counts as "invalid_request" and
    // takes neither branch.
    if (outcome.code == "unsupported_mode") {
        outcome.terminal_state = ExportV3TerminalState::unsupported;
    } else if (outcome.code == "busy") {
        outcome.terminal_state = ExportV3TerminalState::busy;
        outcome.retryable = true;
    }

    // The base has to cover the fixed text, the numbers, the operation id, code, stage and token,
    // since only the table ids and output root are added below. If it does not, the write fails
    // and this function throws.
    std::uint64_t capacity = 65536;
    for (const std::string& id : table_ids) {
        // The 32 spare bytes per id cover its quotes and comma: a 10-byte id adds 32 + 60 = 92.
        capacity = add_bounded(capacity, add_bounded(32, times_six_bounded(id.size())));
    }
    capacity = add_bounded(capacity, times_six_bounded(output_root.size()));
    if (capacity > kExportV3MaxResultCapacity) {
        throw std::runtime_error("v3 result exceeds public capacity limit");
    }
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(capacity));
    if (!write_export_v3_result_json(buffer.get(), static_cast<std::size_t>(capacity), request,
                                     operation_id, table_ids, output_root, outcome)) {
        // Throwing frees the buffer, so a caller never receives a truncated document.
        throw std::runtime_error("v3 result capacity invariant failed");
    }
    return buffer;
}

// The limit is tested before the byte is read, so a limit of 0 reads nothing. "abc" gives 3 with
// limit 10 and 2 with limit 2.
std::size_t bounded_text_length(const char* text, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

}  // namespace zediz::internal
