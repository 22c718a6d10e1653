#pragma once
// The result document of a version-3 export request, and the bounded writer that renders it
// into a buffer of fixed size.
//
// The document is one JSON object without white space: result and ABI version, the operation
// id, the request as it was taken (ids accepted so far, the output root), the terminal state,
// then either "success" (folder, manifest path, manifest and batch inserted as JSON values) or
// "failure" (legacy code, code, stage, token, index, the failing id). Every string is escaped
// by BoundedTextWriter::append_json_string.
//
// The same rendering runs through a length counter, so the exact length of a document is
// known before it is written: export_v3_result_json_length(...) + 1 bytes always suffice for
// write_export_v3_result_json. All functions are free of shared state and may run on any
// thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/table_exports.h"
#include "varnholt_core.h"

namespace zediz::internal {

// Largest buffer a version-3 result may take.
inline constexpr std::uint64_t kExportV3MaxResultCapacity = 67108864;

// The text given, whole, when not even the capacity-invariant document fits its buffer
// (428 bytes and its NUL).
extern const char kExportV3FixedInvariantResult[429];

// Writes text into `buffer` of `capacity` bytes, always keeping one byte free and a NUL after
// the text. `ok` turns false for good at the first append that does not fit (or when there is
// no buffer); a literal or a number is then not written at all, a string may have stopped
// part-way, and the text must not be used. The buffer stays the caller's.
struct BoundedTextWriter {
    bool ok = true;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;

    BoundedTextWriter(char* out, std::size_t size);

    bool append(std::string_view literal);
    bool append_int32(std::int32_t value);
    bool append_int64(std::int64_t value);
    // A double quote, the escaped bytes, a double quote. A null `text` with a non-zero
    // `size` clears `ok`. Quote and backslash get a backslash; backspace, form feed, line
    // feed, carriage return and tab become \b \f \n \r \t; other bytes below 0x20 become
    // \u00xx (lower-case hex); every other byte, also 0x80 and above, is copied.
    bool append_json_string(const char* text, std::size_t size);
    bool append_json_string(std::string_view text) {
        return append_json_string(text.data(), text.size());
    }

  private:
    bool room_for(std::size_t bytes) const;
    void put(const char* bytes, std::size_t count);
};

// Writes the document for `outcome` into `buffer`; false when the buffer is missing,
// `capacity` is below 52, or any part did not fit (the text is then unusable).
bool write_export_v3_result_json(char* buffer, std::size_t capacity, const ExportRequestV3& request,
                                 std::string_view operation_id,
                                 const std::vector<std::string>& table_ids,
                                 std::string_view output_root, const ExportV3Outcome& outcome);

// The exact byte length (without the NUL) of the document write_export_v3_result_json
// renders for the same arguments.
std::uint64_t export_v3_result_json_length(const ExportRequestV3& request,
                                           std::string_view operation_id,
                                           const std::vector<std::string>& table_ids,
                                           std::string_view output_root,
                                           const ExportV3Outcome& outcome);

// A new buffer (owned by the caller) with the document of a refused request. Null or empty
// `code`, `stage` and `token` become "invalid_request", "validation" and "invalid_request".
// The terminal state is "unsupported" for the code "unsupported_mode", "busy" (retryable) for
// "busy", else "failed". Throws std::runtime_error "v3 failure result capacity overflow",
// "v3 result exceeds public capacity limit" or "v3 result capacity invariant failed", and
// std::bad_alloc.
std::unique_ptr<char[]> make_export_v3_failure_result(const ExportRequestV3& request,
                                                      std::string_view operation_id,
                                                      const std::vector<std::string>& table_ids,
                                                      std::string_view output_root,
                                                      std::int32_t legacy_code, const char* code,
                                                      const char* stage, const char* token,
                                                      std::int64_t index);

// Length of `text` up to its NUL, reading at most `limit` bytes; `limit` when no NUL lies
// within them. Never reads byte `limit` or beyond, so a text that runs into unreadable
// memory right after the limit is measured safely.
std::size_t bounded_text_length(const char* text, std::size_t limit) noexcept;

}  // namespace zediz::internal
