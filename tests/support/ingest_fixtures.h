#pragma once
// Helpers of the ingest tests: working copies of fixture clusters, a task folder with an open
// work store, the sqlite3 CLI as the oracle of what an ingest wrote, and a snapshot of an
// input tree (file list, sha256sum of every file, modification times) to prove that an ingest
// never wrote to its input.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "workstore/work_store.h"

namespace zediz::testing {

// `cp -a` of `source` to `destination` (which must not exist; its parent is created);
// fails the test on error.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Every entry below `root` (relative path, type, size, mtime in ns, sha256sum of files), one
// line each, sorted: equal snapshots mean nothing was added, removed, written or touched.
std::string tree_snapshot(const std::filesystem::path& root);

// A task folder `<parent>/task` with an opened (and migrated) task.db.
struct TaskStore {
    std::filesystem::path folder;
    std::unique_ptr<zediz::internal::WorkStore> store;
};
TaskStore open_task_store(const std::filesystem::path& parent);

// Runs `sql` on the task.db through the sqlite3 CLI (tab-separated output, one row a line).
std::vector<std::vector<std::string>> sqlite_rows(const std::filesystem::path& db,
                                                  const std::string& sql);
// The single value of a one-row, one-column query ("" when there is none).
std::string sqlite_value(const std::filesystem::path& db, const std::string& sql);

// Extends (or creates) a file to `size` bytes with `truncate`, leaving a sparse tail.
void sparse_resize(const std::filesystem::path& path, std::uint64_t size);

// The (catalog oid, file number) pairs of a pg_filenode.map, decoded by hand (524 bytes,
// little-endian: magic, count, 64 pairs, CRC).
std::vector<std::pair<std::uint32_t, std::uint32_t>> decode_relmap(
    const std::filesystem::path& path);

// Checks the sealed generation `generation` of the task against the input it was taken from
// (`source_root` holds base/ and global/ as the relative paths name them): every relation and
// auxiliary copy hashes (sha256sum) to its recorded digest and to its source, every relation
// file has exactly size / 8192 page rows, and every relation map's locator rows equal the
// source map. Returns the number of relation rows.
std::size_t expect_generation_matches_source(const std::filesystem::path& task_folder,
                                             const std::string& generation,
                                             const std::filesystem::path& source_root);

}  // namespace zediz::testing
