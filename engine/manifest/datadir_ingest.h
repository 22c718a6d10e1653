#pragma once
// Entry of a recovery's ingest: turns exactly one proven PostgreSQL 16 data directory into a
// sealed "ZeDIZ.direct." relation manifest generation, or hands the whole selection to the
// base-fragment ingest when the selection is not one data directory or its proofs are
// missing (not cleanly stopped, data checksums on, no root PG_VERSION, incomplete or absent
// transaction-status folders, a prepared transaction).
//
// Contract: returns the valid heap pages of the sealed generation's relation copies (0 or
// more), -1 on failure or cancel, or the fragment ingest's result. The data directory is
// inventoried three times (before copying, after copying, before sealing) and every copy is
// re-validated, so a directory changed while it was copied fails the generation instead of
// giving a mixed copy. The input is only read. Runs on the calling thread; both callbacks are
// optional and are released before the function returns.

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/immutable_copy.h"

namespace zediz::internal {

class WorkStore;

std::int32_t load_base_global_into_db(WorkStore& store, const std::vector<std::string>& paths,
                                      ProgressCallback progress, CancelCallback cancel);

}  // namespace zediz::internal
