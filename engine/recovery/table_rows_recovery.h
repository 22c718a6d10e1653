#pragma once
// Rows of one catalogued user table from the task's proven copy of its main relation file:
// the single entry for catalogued tables (previews and exports alike). A descriptor proven by
// base fragments is handed to the fragment road unchanged.
//
// All or nothing: every page bound to the relation must come from the proven direct copy, be
// read and checked; every tuple's visibility must be decided from the proven transaction
// status; every visible tuple must decode exactly. The first doubt ends the table with a fixed
// reason text and no rows. The cap limits only the rows kept: the whole relation is still read
// and checked, and a fault past the cap still fails the table.
//
// Runs on the caller's thread; reports no progress and does not poll for cancellation. It
// installs a TOAST context on the calling thread for exactly one tuple at a time and always
// puts the previous one back. Never throws for bad data; only a TOAST failure is logged.

#include <cstdint>

#include "catalog/table_descriptor.h"
#include "recovery/table_rows.h"

namespace zediz::internal {

class WorkStore;

// On this road the counters stay 0 and visibility_kind is "unproven", whatever the outcome.
// max_rows below 1 keeps no row here (the table is still read and checked whole); the
// fragment road, when dispatched to, keeps every row for such a cap.
// With a sink, the kept rows go to it as they are decoded instead of into the result (a
// fragment-road table hands its rows over once its road has recovered them).
TableRowsResult recover_table_rows(WorkStore& store, const TableDescriptor& descriptor,
                                   std::int32_t max_rows, RecoveredRowSink* sink = nullptr);

}  // namespace zediz::internal
