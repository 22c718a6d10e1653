#pragma once
// One internal relation record of the rebuilt catalog with the provenance of its pg_class row;
// an element of the input of WorkStore::replace_relation_internals. A plain value.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct RelationInternalRow {
    std::string proof_kind = "unverified";  // or "direct_file", "verified_fragment", "wal_replay"
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    int64_t target_lsn = 0;
    uint32_t database_oid = 0;
    uint32_t oid = 0;
    uint32_t relnamespace = 0;
    uint32_t reltablespace = 0;
    uint32_t effective_tablespace_oid = 0;
    uint32_t relfilenode = 0;
    uint32_t reltoastrelid = 0;
    char relkind = '\0';
    bool proof_verified = false;
};

}  // namespace zediz::internal
