#pragma once
// Helpers of the proven-copy tests: a work store in a fresh task folder, proven copies of a
// real cluster's folders, and a base-fragment manifest generation recorded over them the way
// the ingests record one (relation rows, then one page row per block).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "manifest/native_file_identity.h"
#include "manifest/relation_manifest.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::testing {

// Data folder of a named PostgreSQL 16 fixture cluster (built by the pg16_clusters fixture).
std::filesystem::path pg16_cluster_data(const std::string& name);

// A task folder with an open work store at <folder>/task.db.
class TaskFolderStore {
  public:
    TaskFolderStore();
    const std::filesystem::path& folder() const { return dir_.path(); }
    internal::WorkStore& store() { return *store_; }

  private:
    TempDir dir_;
    std::unique_ptr<internal::WorkStore> store_;
};

// One proven copy.
struct CopiedFile {
    std::string relative_path;  // forward slashes, inside the data folder
    std::filesystem::path source;
    std::filesystem::path copy;
    internal::NativeFileIdentity source_identity;
    internal::NativeFileIdentity copy_identity;
    std::string digest;
};

// Copies every regular file directly inside <source_root>/<relative_dir> to
// <destination_root>/<relative_dir>/ with make_immutable_copy; fails the current test on any
// refusal. Sorted by name.
std::vector<CopiedFile> copy_folder(const std::filesystem::path& source_root,
                                    const std::string& relative_dir,
                                    const std::filesystem::path& destination_root);

// A base-fragment generation over the relation files of <source_root>/base/<db>, copied to
// <task folder>/<generation>/base/<db>/.
struct FragmentGeneration {
    std::string generation;
    std::string source_identity;
    std::vector<CopiedFile> files;  // every file copied, relation files or not
    std::vector<internal::RelationFileManifestEntry> entries;
    std::vector<std::int64_t> manifest_ids;  // parallel to entries
};

// Begins the generation, copies, records relation rows and all page rows. `pages` false
// leaves the page rows out. Fails the current test on any refusal.
FragmentGeneration record_fragment_generation(internal::WorkStore& store,
                                              const std::filesystem::path& source_root,
                                              std::uint32_t database_oid, int source_index,
                                              bool pages = true);

// One page row as the ingests write it for block `block` of a recorded entry.
internal::FilenodePageRecord page_row_for(const internal::WorkStore& store,
                                          const internal::RelationFileManifestEntry& entry,
                                          std::int64_t block);

// SQL helpers on the store's connection.
std::int64_t query_int(internal::WorkStore& store, const std::string& sql);
std::string query_text(internal::WorkStore& store, const std::string& sql);
bool exec(internal::WorkStore& store, const std::string& sql);
std::string generation_state(internal::WorkStore& store, const std::string& source_identity,
                             const std::string& generation);

}  // namespace zediz::testing

namespace zediz::testing {

// Records the copy of <relative_path> (already in g.files) as an auxiliary row of the
// collecting generation, with the fixed statement the ingests use.
void record_auxiliary_row(internal::WorkStore& store, const FragmentGeneration& g,
                          const std::string& relative_path);

}  // namespace zediz::testing
