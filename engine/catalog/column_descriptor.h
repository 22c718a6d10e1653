#pragma once
// One column of a recoverable table, as the catalog rebuild (or a user's CREATE TABLE) gives
// it. Plain value record: every member, its width and its default are part of the contract
// shared by catalog reconstruction, table recovery, export and the task layer.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct ColumnDescriptor {
    std::string name;                // attname
    std::string type;                // TypeLabel of the column, or "dropped"
    std::uint32_t type_oid = 0;      // atttypid; a user CREATE TABLE gives that of its type
    std::int32_t attnum = 0;         // 1-based
    std::int32_t attstattarget = -1;
    std::int32_t attlen = 0;         // -1 varlena, -2 C string
    std::int32_t atttypmod = -1;     // -1 when the type has no modifier
    std::int32_t attndims = 0;
    std::uint32_t attcollation = 0;
    char attalign = 0;               // c, s, i or d
    char attstorage = 0;             // p, e, m or x
    char attcompression = 0;         // 0 when none
    char attidentity = 0;            // 0 when none
    char attgenerated = 0;           // 0 when none
    bool attbyval = false;
    bool attnotnull = false;
    bool atthasmissing = false;
    bool attisdropped = false;
    std::string attmissingval_hex;   // the missing-value datum as hexadecimal, empty when none
    bool missing_value_proven = false;
    bool metadata_verified = false;  // the catalog row was decoded exactly and verified
    // Empty for the rebuilt catalog, "scan_s2b_pg16_catalog" for rescue candidates,
    // "user_ddl" for columns from a user's CREATE TABLE.
    std::string descriptor_source;
};

}  // namespace zediz::internal
