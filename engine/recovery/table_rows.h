#pragma once
// The result of recovering the rows of one catalogued table, shared by the proven-page road
// and the base-fragment road. Refusals are values: `ok` false with a fixed reason text, never
// an exception and never part of a table. The result owns its rows; callers move them out.

#include <cstdint>
#include <string>
#include <vector>

#include "recovery/recovered_row.h"

namespace zediz::internal {

struct TableRowsResult {
    bool ok = false;
    std::vector<RecoveredRow> rows;  // kept rows in page, then item order; empty unless ok
    std::string error;               // the reason when not ok; empty on success
    std::uint64_t visible_rows = 0;  // tuples classified visible
    std::uint64_t invisible_rows = 0;
    std::uint64_t unproven_rows = 0;
    // Tuples that gave no row although they were not invisible (unproven, undecodable, TOAST).
    std::uint64_t skipped_rows = 0;
    std::uint64_t toast_skipped_rows = 0;  // of those, skipped for an unrebuildable TOAST value
    std::string visibility_kind = "unproven";
};

// Where a road hands its kept rows when the caller does not want them held: each kept row is
// passed once, in the order `rows` would have held it, and `rows` stays empty. The rows of a
// table that then fails were passed all the same; the caller discards what it made of them.
class RecoveredRowSink {
  public:
    virtual ~RecoveredRowSink() = default;
    virtual void take(RecoveredRow&& row) = 0;
};

}  // namespace zediz::internal
