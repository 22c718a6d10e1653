#pragma once
// PairTaskInfo: the pair state of a pair task, owned by its TaskState and living as long as
// it. Plain value record. The task holds it under its data lock: the worker and the restore
// build a new value and swap it in whole under the exclusive lock; readers (the report call,
// the exports) read it under the shared lock.

#include <cstdint>
#include <string>

#include "catalog/table_descriptor.h"
#include "recovery/explicit_pair.h"

namespace zediz::internal {

struct PairTaskInfo {
    std::string pair_id;    // 32 lower-case hexadecimal digits
    std::string ddl_path;   // <task folder>/pair/schema.sql
    std::string heap_path;  // <task folder>/pair/source.heap
    std::uint64_t heap_size = 0;
    std::string heap_sha256;  // 64 lower-case hexadecimal digits
    std::string source_encoding = "UTF-8";
    TableDescriptor descriptor;
    PairReport report;             // of the last decoding
    std::string pair_report_json;  // `report` as its JSON document
};

}  // namespace zediz::internal
