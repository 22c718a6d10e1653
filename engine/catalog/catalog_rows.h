#pragma once
// The checked rows built from exactly decoded pg_class and pg_attribute tuples: one relation
// with the provenance of the page it was read from, and one column. Plain values, moved into
// the lists and maps of their consumers (catalog loads, the rebuild's merges, publication).

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog_tuple_decode.h"
#include "workstore/cat_attribute_row.h"

namespace zediz::internal {

struct CatalogClassRow {
    std::uint32_t database_oid = 0;  // the database whose pg_class held the tuple
    std::uint32_t oid = 0;
    std::string relname;
    char relkind = '\0';
    std::uint32_t relnamespace = 0;
    std::uint32_t relfilenode = 0;    // 0 for a mapped catalog relation
    std::uint32_t reltablespace = 0;  // 0 = the database's default tablespace
    std::uint32_t reltoastrelid = 0;  // 0 = no TOAST table
    std::int32_t relnatts = 0;        // 0 to 1600
    bool exact_decode = false;
    bool descriptor_verified = false;
    bool descriptor_complete = false;
    std::string descriptor_degradation_reason;
    // How the page holding the tuple is proven: "direct_file", "wal_replay",
    // "verified_fragment", or "unverified" until a catalog load says otherwise.
    std::string proof_kind = "unverified";
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t target_lsn = 0;
    bool proof_verified = false;
    bool tuple_accepted = false;
    bool catalog_decoded = false;
    bool conflicted = false;  // two accepted rows for the same database and oid disagree
};

struct CatalogAttributeRow {
    std::uint32_t database_oid = 0;
    std::uint32_t attrelid = 0;
    std::string attname;
    std::uint32_t atttypid = 0;  // 0 for a dropped column
    std::int32_t attnum = 0;
    std::int32_t attstattarget = -1;
    std::int32_t attlen = -1;
    std::int32_t atttypmod = -1;
    std::int32_t attndims = 0;
    std::uint32_t attcollation = 0;
    char attalign = '\0';
    char attstorage = '\0';
    char attcompression = '\0';  // NUL when none
    char attidentity = '\0';     // NUL when none
    char attgenerated = '\0';    // NUL when none
    bool attbyval = false;
    bool attnotnull = false;
    bool atthasmissing = false;
    bool attisdropped = false;
    std::string attmissingval_hex;      // left empty by the builder
    bool missing_value_proven = false;  // left false by the builder
    bool metadata_verified = false;     // the column has no missing value
    bool exact_decode = false;
    bool conflicted = false;  // set by the rebuild's attribute merge

    CatalogAttributeRow() = default;
    explicit CatalogAttributeRow(std::uint32_t database) : database_oid(database) {}
};

// The storage properties a column of one of the 29 built-in types must carry.
struct BuiltinTypeStorage {
    std::uint32_t type_oid;
    std::int32_t attlen;
    bool attbyval;
    char attalign;
};
// The built-in type table in oid order; `count` receives its length (29).
const BuiltinTypeStorage* builtin_type_storage(std::size_t& count);

// Decodes a pg_class tuple exactly (major 16) and checks it: one-character relkind, oid not
// 0, relnatts 0..1600. Absent on any failure.
std::optional<CatalogClassRow> catalog_class_row_from_tuple(std::uint32_t database_oid,
                                                            const std::uint8_t* tuple,
                                                            std::uint64_t length);

// Checks a decoded pg_attribute tuple's values against PostgreSQL 16: non-zero attrelid,
// attnum and attlen, attcacheoff -1, no negative attndims or attinhcount, atttypid 0 exactly
// for dropped columns, known attalign / attstorage / attcompression / attidentity /
// attgenerated codes, and a built-in type's own attlen, attbyval and attalign. Absent on any
// failure.
std::optional<CatalogAttributeRow> catalog_attribute_row_from_tuple(
    std::uint32_t database_oid, const DecodedCatalogTuple& decoded);

// The work store's record of the same column (what the publication writes to cat_attribute).
CatAttributeRow cat_attribute_row_of(const CatalogAttributeRow& row);

}  // namespace zediz::internal
