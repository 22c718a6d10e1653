#pragma once
// The page identity index: whether the task's page rows may be trusted for what the rebuilt
// catalog needs, settled in one transaction of the work store and recorded as the filenode
// index state.

#include <cstdint>
#include <functional>
#include <string>

namespace zediz::internal {

class WorkStore;

struct FilenodeBindResult {
    std::int32_t bound_count = 0;  // WAL tags matched plus path-index locations
    bool ok = false;
    bool ready = false;
    std::string message;
};

struct UserTableCoverage {
    bool ok = true;
    bool tables_found = false;
    bool complete = false;
    std::string reason;
};

using BindProgress = std::function<void(double, const std::string&)>;

// Confirms every usable WAL page tag names exactly one proven logical page, counts the path
// index, checks the main-fork coverage of every recoverable user table and moves the filenode
// index state ("ready", "incomplete", or "failed" on failure). Begins, commits or rolls back
// only when the connection is not already inside a transaction. Runs on the task's worker.
FilenodeBindResult bind_filenode_pages(WorkStore& store, BindProgress progress);

// Binds the main fork of every cat_class row with oid >= 16384 that has user columns.
UserTableCoverage check_user_table_coverage(WorkStore& store);

}  // namespace zediz::internal
