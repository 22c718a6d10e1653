#pragma once
// Printer of PostgreSQL 16 on-disk jsonb values (the varlena body; on disk there is no
// version byte: the body starts with the root container header).
//
// Container:  u32 header: bits 0..27 count, 28 scalar (root pseudo-array of one element),
//             29 object, 30 array; then the JEntry array (count entries for an array,
//             2 x count for an object: keys, then values), then the data area
// JEntry:     u32: bits 0..27 length or end offset, 28..30 type (0 string, 1 numeric, 2 false,
//             3 true, 4 null, 5 container), bit 31 set when bits 0..27 hold the end offset
// An entry starts where the entry before it ends (offsets are relative to the data area and
// run across the whole JEntry array of an object, keys first). Numerics (a varlena numeric)
// and nested containers start at a 4-byte boundary of the body; a nested container lies
// inside its own entry's range.
//
// Output: compact JSON (no blanks), keys and elements in stored order; a scalar root prints
// as the scalar itself; numerics as PostgreSQL prints them (display scale kept).
// Any number of elements and any depth print; the walk uses an explicit stack, never the
// call stack. Pure, thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zediz::internal {

// Largest text a document of length body bytes may print: 16 bytes per stored byte plus
// 1 MiB, and never more than PostgreSQL's own string buffer holds (1 GiB - 2 bytes). Only
// numerics of extreme weight or scale print more than 16 bytes per stored byte.
std::size_t jsonb_text_limit(std::size_t length);

// The document's text; nullopt when the body is not a stored jsonb document (a header,
// entry or range that does not fit, entry end offsets that run backwards, a key that is not
// a string, an entry type above 5, a numeric that does not decode, a scalar flag away from
// the root) or when its text would exceed jsonb_text_limit(length). Never throws for bad
// data.
std::optional<std::string> jsonb_text(const std::uint8_t* body, std::size_t length);

// A JSON string literal of the bytes: a double quote, bytes 0x00..0x1F as "\u%04x", a
// double quote or backslash after a backslash, every other byte unchanged, a double quote.
std::string json_quote(const std::uint8_t* bytes, std::size_t length);

}  // namespace zediz::internal
