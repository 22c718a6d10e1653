#pragma once
// Exact decoding of PostgreSQL 16 tuples of pg_attribute, pg_class, pg_database and
// pg_namespace. A tuple is taken exactly or not at all: any deviation from a PostgreSQL 16
// tuple of that relation gives an absent result, with no reason (each caller names the failure
// itself).
//
// Heap tuple header fields read here (little-endian); nothing else of the header is read:
//   +18  u16 t_infomask2   low 11 bits: number of stored attributes
//   +20  u16 t_infomask    0x0001 HEAP_HASNULL, 0x0008 HEAP_HASOID_OLD
//   +22  u8  t_hoff        offset of the first column's data
//   +23  null bitmap       one bit per column, least significant first; set = present
//
// Exact header test (N columns, the first K required): major version 16, N stored
// attributes, HEAP_HASOID_OLD clear, t_hoff = 23 + (HEAP_HASNULL ? ceil(N/8) : 0) rounded up
// to 8 (24 or 32 for the three relations), t_hoff within the tuple, the first K columns
// present. pg_attribute N 26 K 22, pg_class N 33 K 30, pg_database N 17 K 13; pg_namespace
// N 4 K 3 (t_hoff always 24).
//
// Value texts: oid and xid unsigned decimal, int2 and int4 signed decimal, bool "true" or
// "false", char the one character (a NUL is the empty text), name the bytes before the
// first NUL (1 to 63 bytes of UTF-8), float4 the shortest text that reads back to the same
// bits. Only reltuples is a float4 column and nothing decides on it.
//
// Pure functions: no I/O, no shared mutable state, no logging; any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zediz::internal {

// Column name -> value text of the fixed columns of one decoded tuple (pg_attribute:
// attrelid .. attcollation; pg_class: oid .. relminmxid). There is no NULL marker: every key
// of the layout is present.
// Hashes column names as views, so that lookups by a literal allocate nothing. The names
// are short and differ in their first or last eight bytes, so those and the length make the
// hash (equality still decides).
struct CatalogColumnHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        std::uint64_t head = 0, tail = 0;
        const std::size_t n = name.size();
        if (n > 0) std::memcpy(&head, name.data(), n < 8 ? n : 8);
        if (n > 8) std::memcpy(&tail, name.data() + n - 8, 8);
        std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ n;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct DecodedCatalogTuple {
    std::unordered_map<std::string, std::string, CatalogColumnHash, std::equal_to<>> values;

    // Each getter fails on a missing key or a text that does not parse, leaving `out` as it
    // was. bool: "true" / "false". char: one character; the empty text gives NUL only when
    // allow_empty. int32: optional '-' then decimal digits, in range. uint32: digits only.
    bool get_bool(std::string_view column, bool& out) const;
    bool get_char(std::string_view column, char& out, bool allow_empty) const;
    bool get_int32(std::string_view column, std::int32_t& out) const;
    bool get_uint32(std::string_view column, std::uint32_t& out) const;
    // The value text, or null when the key is missing.
    const std::string* find(std::string_view column) const;
};

struct DecodedDatabaseRow {
    std::uint32_t oid = 0;
    std::string datname;
    std::int32_t encoding = 0;
    std::uint32_t dattablespace = 0;
};

struct DecodedNamespaceRow {
    std::uint32_t oid = 0;
    std::string nspname;
};

// major_version must be 16. `atthasmissing` must agree with the attmissingval bit.
std::optional<DecodedCatalogTuple> decode_pg_attribute_tuple(const std::uint8_t* tuple,
                                                             std::uint64_t length,
                                                             std::int32_t major_version);
std::optional<DecodedCatalogTuple> decode_pg_class_tuple(const std::uint8_t* tuple,
                                                         std::uint64_t length,
                                                         std::int32_t major_version);
// Also fails for oid 0, a negative encoding or dattablespace 0.
std::optional<DecodedDatabaseRow> decode_pg_database_tuple(const std::uint8_t* tuple,
                                                           std::uint64_t length,
                                                           std::int32_t major_version);
// Also fails for oid 0.
std::optional<DecodedNamespaceRow> decode_pg_namespace_tuple(const std::uint8_t* tuple,
                                                             std::uint64_t length);

// A plain identifier: non-empty, only ASCII letters, digits and '_', at least one letter or
// digit.
bool is_plain_identifier(std::string_view text);

}  // namespace zediz::internal
