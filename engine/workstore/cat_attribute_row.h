#pragma once
// One pg_attribute row of the rebuilt catalog, the input of WorkStore::upsert_cat_attribute.
// A struct rather than 22 positional arguments, so that two same-typed values cannot be
// passed in each other's place.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct CatAttributeRow {
    uint32_t db_oid = 0;
    uint32_t attrelid = 0;
    std::string attname;
    uint32_t atttypid = 0;
    int32_t attnum = 0;
    int32_t attstattarget = 0;
    int32_t attlen = 0;
    int32_t atttypmod = 0;
    int32_t attndims = 0;
    uint32_t attcollation = 0;
    // One-character pg_attribute codes; the zero byte is stored as the empty text.
    char attalign = '\0';
    char attstorage = '\0';
    char attcompression = '\0';
    char attidentity = '\0';
    char attgenerated = '\0';
    bool attbyval = false;
    bool attnotnull = false;
    bool atthasmissing = false;
    bool attisdropped = false;
    std::string attmissingval_hex;
    bool missing_value_proven = false;
    bool metadata_verified = false;
};

}  // namespace zediz::internal
