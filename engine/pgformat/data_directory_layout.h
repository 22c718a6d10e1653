#pragma once
// Where a PostgreSQL 16 data directory keeps its relation maps, and which base/ and global/
// directories lie behind the paths a user selected.
//
//   path inside a data directory     | tablespace | database
//   ---------------------------------|------------|---------
//   global/pg_filenode.map           | 1664       | 0
//   base/<database oid>/pg_filenode.map | 1663    | the oid
//
// relmap_scope_from_path is pure. The directory lists ask the file system only whether a
// candidate is an existing directory (links followed); they never raise. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::internal {

// True, with the tablespace and database oids, for the relative path (forward slashes) of a
// pg_filenode.map; the outputs are untouched on false.
bool relmap_scope_from_path(std::string_view relative_path, std::uint32_t& tablespace_oid,
                            std::uint32_t& database_oid);

// An ordered list of UTF-8 directory texts without duplicates (compared bytewise), in the
// order of their first insertion.
struct DirectoryList {
    std::vector<std::string> paths;
    std::set<std::string> seen;
};

// Appends the lexically normal form of `path` when it names an existing directory and is not
// yet listed.
void add_existing_directory(DirectoryList& list, const std::filesystem::path& path);

// The existing base/ directories behind the selected paths (data directories, base/
// directories, database directories, relation files, files at the top of a data directory).
std::vector<std::string> list_base_directories(const std::vector<std::string>& selected);

// The existing global/ directories behind the selected paths.
std::vector<std::string> list_global_directories(const std::vector<std::string>& selected);

}  // namespace zediz::internal
