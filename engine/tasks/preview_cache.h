#pragma once
// The sealed preview cache: after a selection has written its preview databases, one
// generation in task.db records every preview file (size, SHA-256, the table's identity and
// schema fingerprint), every selected table's descriptor with all its columns, the
// fingerprint of the stored sources and the SHA-256 of the selection report. An attach
// verifies it step by step and restores the preview rows (and, for rescue tables defined by
// the user, their descriptors) instead of recovering them again.
//
// Contract: nothing here throws for a damaged store or file, writes a log line or the last
// error; the seal answers true only with the new generation committed (older ones stay,
// inactive), each restore answers true with "verified" or false with the first failing
// reason and its outputs left empty (descriptors: unchanged).
//
// Thread-safety: runs on the task's operation thread with the task's connection, which no
// other thread uses meanwhile; the seal writes under BEGIN IMMEDIATE.

#include <string>
#include <vector>

#include "catalog/catalog_database_entry.h"
#include "catalog/table_descriptor.h"
#include "recovery/preview_page.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {

// One preview file as sealed; moved, never shared.
struct PreviewCacheFileEntry {
    std::string table_id;
    std::uint32_t database_oid = 0;
    std::uint32_t namespace_oid = 0;
    std::uint32_t relation_oid = 0;
    std::int32_t column_count = 0;  // live columns
    std::int64_t row_count = 0;     // rows held for preview, refused ones included
    std::int64_t file_size = 0;
    std::string sha256;
    std::string schema_fingerprint;
};

// The schema statements of the four cache tables and their one-active index.
extern const char* const kPreviewCacheSchemaSql;

// Digest of the descriptor fields the cache stores ("ZeDIZ-preview-descriptor-v1" first).
std::string preview_descriptor_digest(const TableDescriptor& descriptor);
// Fingerprint of the table as the catalog describes it, without the fields that may change
// between runs (statistics target, identity, generated, verification and proof fields).
std::string table_schema_fingerprint(const TableDescriptor& descriptor);

bool seal_preview_cache_generation(WorkStore& store, const std::string& preview_folder,
                                   const TableMap& descriptors, const PreviewRowsMap& rows,
                                   const std::vector<std::string>& table_ids,
                                   const std::string& selection_report);

bool restore_sealed_preview_cache(WorkStore& store, const std::string& preview_folder,
                                  const TableMap& descriptors, PreviewRowsMap& restored_rows,
                                  std::vector<std::string>& table_ids, std::string& reason);

// For a descriptor whose sealed source is not "user_ddl" (a catalog-bound rescue branch), the
// present descriptor keeps its mapping and identity sources, its verification flag and its
// degradation reason, so an attached task describes the table as the selecting run did.
bool restore_preview_descriptors(WorkStore& store, const std::string& scan_generation,
                                 TableMap& descriptors,
                                 std::vector<CatalogDatabaseEntry>& catalog_tree,
                                 std::string& reason);

}  // namespace zediz::internal
