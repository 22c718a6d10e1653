#pragma once
// The canonical field encoding of the sealed preview cache and the fingerprint of the stored
// sources a selection's rows were recovered from.
//
// A canonical field is a value's byte length in decimal, ':', its bytes and ';' ("abc" gives
// "3:abc;", the empty text "0:;"). Numbers are fields of their decimal text. A field goes
// either into a text (short fingerprints, hashed once) or straight into a running SHA-256
// (the source fingerprint, whose rows are streamed so memory stays constant however large
// the stored tables are); both give the same digest for the same fields.
//
// Thread-safety: no state of their own; the queries run on the store's connection, which
// only the task's operation uses meanwhile.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/sha256.h"

namespace zediz::internal {

// The version text that opens the source fingerprint.
inline constexpr const char* kPreviewSourceFingerprintVersion = "ZeDIZ-row-value-format-v2";

void append_canonical_field(std::string& text, std::string_view value);
void append_canonical_field(Sha256& digest, std::string_view value);

// Decimal text of the numbers the canonical fields carry.
inline std::string canonical_number(std::int64_t value) { return std::to_string(value); }
inline std::string canonical_unsigned(std::uint64_t value) { return std::to_string(value); }
// A single character as its unsigned byte value.
inline std::string canonical_byte(char value) {
    return std::to_string(static_cast<unsigned>(static_cast<unsigned char>(value)));
}
inline std::string canonical_flag(bool value) { return value ? "1" : "0"; }

// Feeds the query text, then per row its column count and per value its storage class
// (1 integer, 2 float, 3 text, 4 blob, 5 NULL) and, unless NULL, its value: an integer in
// signed decimal, a float as the unsigned decimal of its IEEE-754 bit pattern, text and blob
// as their bytes. No row count. True when the query was prepared and ran to completion.
bool append_query_rows_fingerprint(sqlite3* db, const char* sql, Sha256& digest);

// The value as text of exactly its byte length; empty for NULL or no bytes.
std::string sqlite_column_string(sqlite3_stmt* statement, int column);

// The 22 source queries, in fingerprint order (for tests and benchmarks).
const char* const* preview_source_fingerprint_queries(std::size_t& count);

}  // namespace zediz::internal
