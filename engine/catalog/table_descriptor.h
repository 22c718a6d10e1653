#pragma once
// One recoverable table: identities, provenance, proofs, availability and columns. Plain
// value record (default construction, member-wise copy and move); every member, its width and
// its default are part of the contract shared by catalog reconstruction, table recovery,
// preview, export and the task layer. A moved-from record holds empty texts and lists.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/column_descriptor.h"

namespace zediz::internal {

struct TableDescriptor {
    std::string table_id;  // "db_<dboid>__rel_<reloid>" for catalogued tables
    std::string schema_name;
    std::string relation_name;
    std::uint32_t database_oid = 0;
    std::uint32_t rel_oid = 0;
    std::uint32_t namespace_oid = 0;
    std::uint32_t reltablespace = 0;             // as stored; 0 = the database's default
    std::uint32_t effective_tablespace_oid = 0;  // where the files were actually found
    std::uint32_t relfilenode = 0;
    std::uint32_t reltoastrelid = 0;             // 0 = none
    std::int32_t expected_natts = 0;             // relnatts
    bool descriptor_verified = false;
    bool descriptor_complete = false;
    std::string descriptor_degradation_reason;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t target_lsn = 0;  // 0 = as found
    bool direct_proof = false;
    std::string proof_kind = "unverified";
    bool fragment_proof = false;
    std::int32_t encoding = -1;  // PostgreSQL encoding number; -1 unknown, 6 UTF-8
    bool encoding_proven = false;
    std::string byte_order = "unknown";
    bool byte_order_proven = false;
    bool schema_metadata_proven = false;
    std::string schema_proof_kind = "unproven";
    std::string visibility_kind = "unproven";
    std::string recovery_state = "quarantined";
    std::string recovery_reason = "availability_not_evaluated";
    std::int64_t expected_pages = 0;
    std::int64_t bound_pages = 0;
    std::int32_t page_count = 0;  // capped at 2147483647
    std::int32_t row_estimate = 0;
    bool has_catalog_schema = false;
    std::vector<ColumnDescriptor> columns;  // in attnum order
    std::string descriptor_source;
    std::string relation_mapping_source;
    std::string sql_identity_source;

    TableDescriptor() = default;
    TableDescriptor(const TableDescriptor&) = default;
    TableDescriptor(TableDescriptor&&) noexcept = default;
    TableDescriptor& operator=(const TableDescriptor&) = default;
    TableDescriptor& operator=(TableDescriptor&&) noexcept = default;
    bool is_complete() const;  // defined in table_descriptor_complete.cc
};

}  // namespace zediz::internal
