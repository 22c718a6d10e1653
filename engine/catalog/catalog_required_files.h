#pragma once
// The auxiliary files a direct catalog rebuild requires, checked against the proven copy
// before the visibility snapshot is built: global/pg_control (its size; the snapshot proves
// its content), global/pg_filenode.map, every database's PG_VERSION and pg_filenode.map, and
// the data directory's own PG_VERSION when the active generation is a whole cluster.
//
// Each file is leased and read whole through its lease; a relation map must be the one the
// active generation recorded (entries and stored CRC). Reads only; one thread per call.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"

namespace zediz::internal {

class Logger;
class VerifiedFile;
class WorkStore;
struct CatalogSourceDecision;

// The leases of the required files, held by the rebuild until it returns.
using RequiredFileLeases = std::vector<std::shared_ptr<VerifiedFile>>;

// "global/pg_control", "global/pg_filenode.map" and, per database oid, "base/<oid>/PG_VERSION"
// and "base/<oid>/pg_filenode.map", byte-wise ascending.
std::set<std::string> required_catalog_files(const std::vector<std::uint32_t>& database_oids);

// Checks every required file of a direct decision (its database oids), adding the data
// directory's "PG_VERSION" when the active proof scope is "cluster_complete". True when every
// file passed; false at the first refusal, reported through report_catalog_build_blocked.
// `leases` receives each lease as its file is taken.
bool check_required_catalog_files(WorkStore& store, const CatalogSourceDecision& decision,
                                  RequiredFileLeases& leases, Logger* logger);

// The visibility snapshot of the direct road, built after the required files passed; empty
// with "catalog visibility snapshot blocked reason=<reason>" reported at error level.
CatalogVisibilitySnapshotHandle build_direct_catalog_snapshot(WorkStore& store, Logger* logger);

}  // namespace zediz::internal
