#pragma once
// What an ingest learnt about its input that the catalog rebuild reports later, kept in the
// task's task_metadata (so an attached task rebuilds with the same facts):
//   ingest_direct_refused                   the token of the test that sent a selection to the
//                                           base-fragment ingest instead of the data-directory
//                                           one; empty after a data-directory generation sealed
//   ingest_page_checksums_verified:<gen>    "1" when the base-fragment generation <gen> had
//                                           every page's data checksum checked (its pg_control
//                                           said data_checksum_version 1); a page that failed
//                                           is stored "corrupt"
//
// Tokens of ingest_direct_refused: "no_data_directory" (the selection names no data
// directory: base/ only, without its global/), "several_data_directories", "cluster_not_shut_down",
// "control_file_invalid", "tablespaces_present", "relation_file_size_invalid",
// "data_directory_unreadable",
// "no_relation_files", "data_checksums_enabled", "root_pg_version_missing",
// "pg_xact_incomplete", "pg_subtrans_incomplete", "pg_multixact_incomplete",
// "prepared_transactions_present".

#include <string>

namespace zediz::internal {

inline constexpr const char* kIngestDirectRefusedKey = "ingest_direct_refused";

inline std::string page_checksums_verified_key(const std::string& generation) {
    return "ingest_page_checksums_verified:" + generation;
}

}  // namespace zediz::internal
