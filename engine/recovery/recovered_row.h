#pragma once
// The one row form that every row producer (proven pages, base fragments, explicit pairing,
// rescue tables) hands to every row consumer (preview databases, preview pages, SQL dumps).
//
// Not the catalog decoders' DecodedColumn: there an absent value means "did not decode";
// here an absent value is SQL NULL, and a row that did not decode is never made at all.
// Plain value records; a row owns its cells.

#include <optional>
#include <string>
#include <vector>

namespace zediz::internal {

struct RecoveredCell {
    std::string name;                  // the column's name (UTF-8), from its ColumnDescriptor
    std::optional<std::string> value;  // UTF-8 text; absent = SQL NULL; may be empty text
};

// One cell per live column of the table's descriptor, in column order, dropped columns left out.
using RecoveredRow = std::vector<RecoveredCell>;

}  // namespace zediz::internal
