#pragma once
// The recovery availability of every selected table and the readiness of the task, decided
// and written inside the catalog publication: one table_recovery_availability row per table
// ("recoverable", "degraded" or "quarantined" with its reason), the page identity index mark
// and the task_metadata keys recovery_readiness, recoverable_table_count,
// degraded_table_count and quarantined_table_count.

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "catalog/catalog_publication.h"

namespace zediz::internal {

struct TableAvailabilityCounts {
    std::int64_t recoverable = 0;
    std::int64_t degraded = 0;
    std::int64_t quarantined = 0;
};

// Judges every selected table of `publication` (`written`: the tables given a cat_class row)
// inside the open `transaction`. False with `failure` set when a statement fails, the
// transaction ended, or no table is recoverable or degraded; the caller rolls back.
bool write_table_availability(const CatalogPublication& publication,
                              const std::set<std::pair<std::uint32_t, std::uint32_t>>& written,
                              const PublicationTransaction& transaction,
                              TableAvailabilityCounts& counts, std::string& failure);

}  // namespace zediz::internal
