#pragma once
// A stopped fixture cluster copied with its checkpoint moved: the copy's control file gets
// other next and oldest transaction ids (CRC recomputed), pg_xact gets the segment files
// given, and the copy is ingested by the data-directory road. A PostgreSQL 16 pg_resetwal
// would do the same to a real cluster; none is at hand. Also a status pattern for such
// segment files, so that every status a snapshot reads from them has a known answer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ingest_fixtures.h"
#include "support/test_support.h"

namespace zediz::testing {

struct MovedCheckpointCopy {
    TempDir tmp;
    std::filesystem::path pgdata;  // the edited copy that was ingested
    TaskStore task;
    std::int32_t ingest_result = -1;
};

// `xact_files`: pg_xact file name ("0001") and its whole content; an existing file of that
// name is replaced.
std::unique_ptr<MovedCheckpointCopy> ingest_with_moved_checkpoint(
    const std::string& cluster, std::uint64_t next_full_xid, std::uint32_t oldest_xid,
    const std::vector<std::pair<std::string, std::string>>& xact_files);

// `size` bytes of pg_xact segment `segment` filled with the pattern below.
std::string patterned_xact_segment(std::uint32_t segment, std::size_t size);

// The 2-bit status the pattern gives `xid` (0 in progress .. 3 sub-committed).
unsigned patterned_xact_status(std::uint32_t xid);

}  // namespace zediz::testing
