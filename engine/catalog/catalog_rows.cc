/*
 * Turns pg_class and pg_attribute tuples into checked rows, and refuses the whole tuple as soon as
 * one required value is absent or out of range, so a caller gets a full row or nothing. The class
 * path decodes the raw bytes itself, while the attribute path takes a tuple that its caller has
 * already decoded. An attribute's storage is compared with a constant table of built-in types,
 * which is also handed out as a pointer and a length. A checked attribute row can then be copied
 * field by field into the work store's record. No mutable state is kept here between calls.
 */
#include "catalog/catalog_rows.h"

#include <iterator>

namespace zediz::internal {

namespace {

// An entry reads oid, attlen, attbyval, attalign: {23, 4, true, 'i'} means four bytes, passed by
// value, with alignment code 'i'. An attlen of -1 marks a variable-length type.
constexpr BuiltinTypeStorage kBuiltinTypes[] = {
    {16, 1, true, 'c'},     {17, -1, false, 'i'},   {18, 1, true, 'c'},     {19, 64, false, 'c'},
    {20, 8, true, 'd'},     {21, 2, true, 's'},     {23, 4, true, 'i'},     {25, -1, false, 'i'},
    {26, 4, true, 'i'},     {28, 4, true, 'i'},     {114, -1, false, 'i'},  {142, -1, false, 'i'},
    {700, 4, true, 'i'},    {701, 8, true, 'd'},    {790, 8, true, 'd'},    {1007, -1, false, 'i'},
    {1009, -1, false, 'i'}, {1042, -1, false, 'i'}, {1043, -1, false, 'i'}, {1082, 4, true, 'i'},
    {1083, 8, true, 'd'},   {1114, 8, true, 'd'},   {1184, 8, true, 'd'},   {1186, 16, false, 'd'},
    {1560, -1, false, 'i'}, {1562, -1, false, 'i'}, {1700, -1, false, 'i'}, {2950, 16, false, 'c'},
    {3802, -1, false, 'i'},
};

const BuiltinTypeStorage* find_builtin(std::uint32_t type_oid) {
    for (const BuiltinTypeStorage& t : kBuiltinTypes) {
        if (t.type_oid == type_oid) return &t;
    }
    return nullptr;
}

// The loop ends at the terminator, so a NUL `c` never matches. Codes that may be absent must
// therefore be tested for NUL before this call, as the attribute checks do.
bool one_of(char c, const char* allowed) {
    for (const char* p = allowed; *p != '\0'; ++p) {
        if (c == *p) return true;
    }
    return false;
}

}  // namespace

const BuiltinTypeStorage* builtin_type_storage(std::size_t& count) {
    count = std::size(kBuiltinTypes);
    return kBuiltinTypes;
}

std::optional<CatalogClassRow> catalog_class_row_from_tuple(std::uint32_t database_oid,
                                                            const std::uint8_t* tuple,
                                                            std::uint64_t length) {
    const std::optional<DecodedCatalogTuple> decoded = decode_pg_class_tuple(tuple, length, 16);
    if (!decoded) return std::nullopt;
    CatalogClassRow row;
    row.database_oid = database_oid;
    const std::string* relname = decoded->find("relname");
    const std::string* relkind = decoded->find("relkind");
    if (relname == nullptr || relkind == nullptr) return std::nullopt;
    row.relname = *relname;
    if (!decoded->get_uint32("oid", row.oid) ||
        !decoded->get_uint32("relnamespace", row.relnamespace) ||
        !decoded->get_uint32("relfilenode", row.relfilenode) ||
        !decoded->get_uint32("reltablespace", row.reltablespace) ||
        !decoded->get_uint32("reltoastrelid", row.reltoastrelid) ||
        !decoded->get_int32("relnatts", row.relnatts)) {
        return std::nullopt;
    }
    // The size test must come before the [0] below, which would otherwise keep the first character
    // of a longer value. A relfilenode of 0 is accepted here and handled by the later steps.
    if (relkind->size() != 1 || row.oid == 0 || row.relnatts < 0 || row.relnatts > 1600) {
        return std::nullopt;
    }
    row.relkind = (*relkind)[0];
    // Only the decoding is settled at this point: proof_verified and the descriptor flags stay
    // false and proof_kind stays "unverified".
    row.exact_decode = true;
    row.tuple_accepted = true;
    row.catalog_decoded = true;
    return row;
}

std::optional<CatalogAttributeRow> catalog_attribute_row_from_tuple(
    std::uint32_t database_oid, const DecodedCatalogTuple& decoded) {
    CatalogAttributeRow row(database_oid);
    // These four have no field in the row. The tuple must still yield them, and attcacheoff and
    // attinhcount are range-checked below before they are dropped.
    std::int32_t attcacheoff = 0, attinhcount = 0;
    bool atthasdef = false, attislocal = false;
    if (!decoded.get_uint32("attrelid", row.attrelid) ||
        !decoded.get_uint32("atttypid", row.atttypid) || !decoded.get_int32("attnum", row.attnum) ||
        !decoded.get_int32("attstattarget", row.attstattarget) ||
        !decoded.get_int32("attlen", row.attlen) ||
        !decoded.get_int32("atttypmod", row.atttypmod) ||
        !decoded.get_int32("attndims", row.attndims) ||
        !decoded.get_int32("attcacheoff", attcacheoff) ||
        !decoded.get_int32("attinhcount", attinhcount) ||
        !decoded.get_uint32("attcollation", row.attcollation) ||
        !decoded.get_bool("atthasdef", atthasdef) || !decoded.get_bool("attislocal", attislocal)) {
        return std::nullopt;
    }
    const std::string* attname = decoded.find("attname");
    if (attname == nullptr) return std::nullopt;
    row.attname = *attname;
    if (!decoded.get_bool("attbyval", row.attbyval) ||
        !decoded.get_bool("attnotnull", row.attnotnull) ||
        !decoded.get_bool("atthasmissing", row.atthasmissing) ||
        !decoded.get_bool("attisdropped", row.attisdropped) ||
        !decoded.get_char("attalign", row.attalign, false) ||
        !decoded.get_char("attstorage", row.attstorage, false) ||
        !decoded.get_char("attcompression", row.attcompression, true) ||
        !decoded.get_char("attidentity", row.attidentity, true) ||
        !decoded.get_char("attgenerated", row.attgenerated, true)) {
        return std::nullopt;
    }
    // A negative attnum passes, and so does the negative attlen of a variable-length type; just
    // the value 0 is refused for both.
    if (row.attrelid == 0 || row.attnum == 0 || row.attlen == 0 || row.attndims < 0) {
        return std::nullopt;
    }
    if (attcacheoff != -1 || attinhcount < 0) return std::nullopt;
    // The test works in both directions: a dropped column with a type and a live column without
    // one are refused. Type 0 is not in the built-in table, so a dropped column skips the storage
    // comparison below.
    if (row.attisdropped ? row.atttypid != 0 : row.atttypid == 0) return std::nullopt;
    if (!one_of(row.attalign, "cdis") || !one_of(row.attstorage, "empx")) return std::nullopt;
    if (row.attcompression != '\0' && !one_of(row.attcompression, "lp")) return std::nullopt;
    if (row.attidentity != '\0' && !one_of(row.attidentity, "ad")) return std::nullopt;
    if (row.attgenerated != '\0' && row.attgenerated != 's') return std::nullopt;
    // A type outside the table passes without comparison. For type 23 the table holds 4, true and
    // 'i', so a row of that type with attlen 8 is refused.
    if (const BuiltinTypeStorage* builtin = find_builtin(row.atttypid)) {
        if (row.attlen != builtin->attlen || row.attbyval != builtin->attbyval ||
            row.attalign != builtin->attalign) {
            return std::nullopt;
        }
    }
    row.attmissingval_hex.clear();
    row.missing_value_proven = false;
    // A column with atthasmissing set is still returned, but unverified, and
    // check_table_descriptors later fails its table because of it.
    row.metadata_verified = !row.atthasmissing;
    row.exact_decode = true;
    row.conflicted = false;
    return row;
}

// exact_decode and conflicted are not carried over, so a caller that depends on them must test the
// source row before converting it.
CatAttributeRow cat_attribute_row_of(const CatalogAttributeRow& row) {
    CatAttributeRow out;
    out.db_oid = row.database_oid;
    out.attrelid = row.attrelid;
    out.attname = row.attname;
    out.atttypid = row.atttypid;
    out.attnum = row.attnum;
    out.attstattarget = row.attstattarget;
    out.attlen = row.attlen;
    out.atttypmod = row.atttypmod;
    out.attndims = row.attndims;
    out.attcollation = row.attcollation;
    out.attalign = row.attalign;
    out.attstorage = row.attstorage;
    out.attcompression = row.attcompression;
    out.attidentity = row.attidentity;
    out.attgenerated = row.attgenerated;
    out.attbyval = row.attbyval;
    out.attnotnull = row.attnotnull;
    out.atthasmissing = row.atthasmissing;
    out.attisdropped = row.attisdropped;
    out.attmissingval_hex = row.attmissingval_hex;
    out.missing_value_proven = row.missing_value_proven;
    out.metadata_verified = row.metadata_verified;
    return out;
}

}  // namespace zediz::internal
