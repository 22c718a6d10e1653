#pragma once
// Rows of a catalogued table whose descriptor is proven by loose relation files (base
// fragments). With no control file and no pg_xact, visibility comes from tuple headers and
// hint bits alone; the result is labelled "fragment_hint".
//
// Single tuples never fail the table: unproven, undecodable and TOAST-skipped tuples are
// counted and passed over, and each TOAST skip is stored as a row-skip observation in task.db.
// The page set, page lineage, page reads and line-pointer arrays must be sound: any fault
// there ends the call with `ok` false, no rows, a fixed reason text and the counters as far
// as they got. Observations stored before a failure stay.
//
// Runs on the caller's thread; installs a TOAST context on that thread for one tuple at a
// time and always restores the previous one. No progress, no cancellation. Never throws for
// bad data.

#include <cstdint>

#include "catalog/table_descriptor.h"
#include "recovery/table_rows.h"

namespace zediz::internal {

class WorkStore;

// max_rows below 1 keeps every decoded row; otherwise the first max_rows rows are kept and
// the rest still read, checked and counted.
TableRowsResult recover_fragment_table_rows(WorkStore& store, const TableDescriptor& descriptor,
                                            std::int32_t max_rows);

}  // namespace zediz::internal
