#pragma once
// Column layouts of the PostgreSQL 16 catalog relations pg_attribute and pg_class as the exact
// catalog decoders walk them: each column's name (its key in a DecodedCatalogTuple) and type
// label, in storage order.
//
//   pg_attribute (26 columns; the 22 fixed ones are required and decoded)
//   offset from t_hoff: attrelid 0, attname 4 (name, 64), atttypid 68, attlen 72, attnum 74,
//   attcacheoff 76, atttypmod 80, attndims 84, attbyval 86, attalign 87, attstorage 88,
//   attcompression 89, attnotnull 90, atthasdef 91, atthasmissing 92, attidentity 93,
//   attgenerated 94, attisdropped 95, attislocal 96, attinhcount 98 (int2),
//   attstattarget 100 (int2), attcollation 104; fixed part ends at 108; then attacl,
//   attoptions, attfdwoptions, attmissingval (variable, may be NULL, never walked).
//
//   pg_class (33 columns; the 30 fixed ones are required and decoded)
//   oid 0, relname 4, relnamespace 68, reltype 72, reloftype 76, relowner 80, relam 84,
//   relfilenode 88, reltablespace 92, relpages 96, reltuples 100 (float4), relallvisible 104,
//   reltoastrelid 108, relhasindex 112, relisshared 113, relpersistence 114, relkind 115,
//   relnatts 116, relchecks 118, relhasrules 120 .. relispopulated 125, relreplident 126,
//   relispartition 127, relrewrite 128, relfrozenxid 132, relminmxid 136; fixed part ends at
//   140; then relacl, reloptions, relpartbound (variable, may be NULL, never walked).
//
// Plain values, built on every call.

#include <string>
#include <vector>

namespace zediz::internal {

struct CatalogRowLayout {
    std::vector<std::string> column_names;
    std::vector<std::string> type_labels;  // same length as column_names

    CatalogRowLayout(std::vector<std::string> names, std::vector<std::string> labels)
        : column_names(std::move(names)), type_labels(std::move(labels)) {}
};

// All 26 columns of pg_attribute (the variable ones labelled aclitem, text, text, anyarray).
CatalogRowLayout pg_attribute_layout();
// All 33 columns of pg_class (the variable ones labelled aclitem, text, text).
CatalogRowLayout pg_class_layout();

}  // namespace zediz::internal
