#pragma once
// The scan's rescue tables: the branches of the relation sets that WAL evidence attributes to
// one relation, and the pool of page sources no relation claims, offered as tables of the
// task's catalog tree, with their rows recovered on demand (with the structure the rescued
// catalog pages gave, or with a user CREATE TABLE).
//
// Contract: nothing here throws for bad input or a damaged store; a recovery answers a
// PairRowsResult whose `ok` and `error` decide, a listing answers 0 on every early exit. The
// listing replaces the task's catalog tree and table map under the task's data lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"

namespace zediz::internal {

struct TaskState;

// Replaces the task's catalog tree and table map with the rescue tables of `scan_generation`:
// the branches bound to a rescued table structure in the entries of their databases (oid
// order), then the scan-results entry (oid 0) with every branch no structure names and the
// pool of unattributed pages, whether or not others are bound. A branch's bound pages and page
// count are the pages it holds, its expected pages its relation set's blocks. Answers the
// number of catalog-bound branch tables.
std::int64_t list_s2b_selectable_tables(TaskState& task, const std::string& scan_generation);

// Rows of one rescue table. A row limit of 0 or below means no limit; `progress` may be empty.
PairRowsResult recover_s2b_branch_rows(TaskState& task, const TableDescriptor& descriptor,
                                       std::int32_t row_limit,
                                       const PairProgressFunction& progress);
PairRowsResult recover_s2b_pool_rows(TaskState& task, const TableDescriptor& descriptor,
                                     std::int32_t row_limit, const PairProgressFunction& progress);

// A rescue table's descriptor with the columns of the user's one parsed table.
TableDescriptor apply_user_ddl_to_s2b_branch_descriptor(const ParsedDdlTable& table,
                                                        const TableDescriptor& base);
TableDescriptor apply_user_ddl_to_s2b_pool_descriptor(const ParsedDdlTable& table,
                                                      const TableDescriptor& base);

// Updates a catalog table's descriptor in place from the user's CREATE TABLE file; `known`
// are the (schema, table) pairs the task offers, which decide whether an unqualified
// definition is unambiguous. False (with `error` set when given) leaves it unchanged.
bool descriptor_from_user_ddl(TableDescriptor& descriptor,
                              const std::vector<std::pair<std::string, std::string>>& known,
                              std::string_view ddl_path_utf8, std::string* error = nullptr);

}  // namespace zediz::internal
