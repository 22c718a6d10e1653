#pragma once
// The task's PostgreSQL identity as read from task_pg_identity, and its fingerprint.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct TaskPgIdentity {
    bool present = false;
    int32_t pg_major_version = 0;
    std::string selection_origin;
    bool locked = false;
    std::string identity_fingerprint;
};

// Lower-case hex SHA-256 of "ZeDIZ.task.pg_identity.v1" (no length prefix), the major version
// as 8 big-endian bytes and the origin as a length-prefixed text.
std::string compute_task_identity_fingerprint(int64_t pg_major, const std::string& origin);

}  // namespace zediz::internal
