#pragma once
// The skipped-table record of a selection or export batch, filled from the stored table
// availability, and the batch report document both operations store in task metadata.
//
// BatchReportJson: {"operation":..,"requested":..,"succeeded":..,"succeeded_table_ids":[..],
// "skipped":[{"id":..,"database_oid":..,"relation_oid":..,"availability_state":..,
// "reason":..},..]}, single line, every text escaped with escape_json_string.
//
// Thread-safety: no state of their own; the lookup uses the store's connection (SQLite
// serialized mode), so it may run on any thread that may use the store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/table_skip_entry.h"

namespace zediz::internal {

class WorkStore;

// A skip entry for `table_id` with `reason`. The OIDs of a catalog id are read back; for a
// catalog id (both OIDs non-zero) the active complete manifest generation's availability
// row gives `availability_state`, and a "quarantined" row puts its stored reason (or
// "table_quarantined" when that is empty) in place of `reason`. An id that is no catalog id
// gets "invalid_table_id". A missing row, a closed store or a statement that cannot be
// prepared leaves the entry as made. `store` may be null.
TableSkipEntry check_table_recovery_availability(WorkStore* store, std::string_view table_id,
                                                 std::string_view reason);

// The report of one batch; a null operation counts as empty.
std::string build_batch_report_json(const char* operation, std::uint64_t requested,
                                    const std::vector<std::string>& succeeded_ids,
                                    const std::vector<TableSkipEntry>& skipped);

}  // namespace zediz::internal
