#pragma once
// User tables of a fixture cluster as its oracle describes them, and their visible tuples
// decoded straight from the heap file with the engine's row decoder. Until the catalog
// rebuild gives descriptors, the oracle's pg_attribute rows stand in for them; the oracle's
// visible ctids stand in for the visibility judgement.
//
// Oracle files (tools/pg16/README.md): <tag>_columns.tsv (schema, table, attnum, attname,
// atttypid, attlen, atttypmod, attalign, attisdropped, atthasmissing, format_type) and
// <tag>_rows.tsv / <tag>_ctids.tsv (a line "table\t<schema>\t<name>" before each table's
// COPY text, resp. its visible ctids). Test-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/heap_row_decode.h"

namespace zediz::testing {

struct OracleTable {
    internal::TableDescriptor descriptor;   // complete, schema proven, UTF8, little-endian
    std::vector<std::string> format_types;  // per live column, the server's format_type
    std::vector<std::string> copy_lines;    // the server's COPY text, one line per row
    std::vector<std::string> ctids;         // visible tuples, "(block,item)"
    std::string filepath;                   // the main fork, relative to the data folder
};

// Every user table of database (its name in databases.tsv) with the oracle files of tag.
std::vector<OracleTable> load_oracle_tables(const std::string& cluster, const std::string& database,
                                            const std::string& tag);

struct DecodedTuple {
    std::string ctid;
    internal::HeapRowDecodeResult result;
    bool toast_failed = false;
    std::string toast_message;
};

// Each visible tuple of the table decoded by decode_heap_tuple_row, in the oracle's order,
// with a TOAST context whose fetcher reads the chunks straight from the TOAST relation's file.
std::vector<DecodedTuple> decode_oracle_table(const std::string& cluster,
                                              const std::string& database,
                                              const OracleTable& table);

// COPY text of a row of cells (tab-separated, \N for NULL, COPY's backslash escapes).
std::string copy_line(const internal::RecoveredRow& row);

}  // namespace zediz::testing
