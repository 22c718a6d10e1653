/*
 * Spells out the columns of two catalog relations as literal lists for the decoders that walk
 * their rows. Each layout is a pair of lists joined only by position, so a column added, removed
 * or moved in one list needs the same change in the other. The order is the storage order, and a
 * wrong type label would shift the offsets of the columns after it.
 */
#include "catalog/catalog_row_layout.h"

namespace zediz::internal {

CatalogRowLayout pg_attribute_layout() {
    // Names and labels wrap at different widths, so count positions, not rows: attnum is the fifth
    // name and takes the fifth label, int2.
    return CatalogRowLayout(
        {"attrelid",      "attname",        "atttypid",     "attlen",     "attnum",
         "attcacheoff",   "atttypmod",      "attndims",     "attbyval",   "attalign",
         "attstorage",    "attcompression", "attnotnull",   "atthasdef",  "atthasmissing",
         "attidentity",   "attgenerated",   "attisdropped", "attislocal", "attinhcount",
         "attstattarget", "attcollation",   "attacl",       "attoptions", "attfdwoptions",
         "attmissingval"},
        {"oid",  "name", "oid",  "int2", "int2",    "int4", "int4", "int2",    "bool",
         "char", "char", "char", "bool", "bool",    "bool", "char", "char",    "bool",
         "bool", "int2", "int2", "oid",  "aclitem", "text", "text", "anyarray"});
}

CatalogRowLayout pg_class_layout() {
    // The labels run nine to a row: relkind, the 17th name, takes the eighth label of the second
    // row, char.
    return CatalogRowLayout(
        {"oid",
         "relname",
         "relnamespace",
         "reltype",
         "reloftype",
         "relowner",
         "relam",
         "relfilenode",
         "reltablespace",
         "relpages",
         "reltuples",
         "relallvisible",
         "reltoastrelid",
         "relhasindex",
         "relisshared",
         "relpersistence",
         "relkind",
         "relnatts",
         "relchecks",
         "relhasrules",
         "relhastriggers",
         "relhassubclass",
         "relrowsecurity",
         "relforcerowsecurity",
         "relispopulated",
         "relreplident",
         "relispartition",
         "relrewrite",
         "relfrozenxid",
         "relminmxid",
         "relacl",
         "reloptions",
         "relpartbound"},
        {"oid",  "name",   "oid",  "oid",     "oid",  "oid",  "oid",  "oid",  "oid",
         "int4", "float4", "int4", "oid",     "bool", "bool", "char", "char", "int2",
         "int2", "bool",   "bool", "bool",    "bool", "bool", "bool", "char", "bool",
         "oid",  "xid",    "xid",  "aclitem", "text", "text"});
}

}  // namespace zediz::internal
