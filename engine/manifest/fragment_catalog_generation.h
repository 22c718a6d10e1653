#pragma once
// The task's one active base-fragment generation as re-proven from task.db: every manifest
// row and every page row of it.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct FragmentCatalogGeneration {
    std::string source_identity;
    std::string generation;
    std::int64_t manifest_count = 0;  // manifest rows accepted
    std::int64_t page_count = 0;      // page rows found for them
    bool refused = false;             // never set by the loader; callers reject it when set
};

}  // namespace zediz::internal
