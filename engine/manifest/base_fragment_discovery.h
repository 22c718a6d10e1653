#pragma once
// Discovery of loose PostgreSQL 16 base/ fragments: which selected folders are strict base/
// roots, which files under them are relation segment files (candidates), which are other
// files worth reporting (observations), and whether one relation's segment files form a
// complete, gap-free set.
//
// Nothing here writes anything: the file system is only asked for status, sizes, the first
// 64 MiB of non-relation files and their digests; the work store is not touched. Every
// function runs on the calling thread and keeps no state beyond the call. Paths that cannot
// be converted, canonicalised or looked up are passed over silently; errors while advancing a
// directory iteration of the walk are raised as std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "manifest/relation_manifest.h"

namespace zediz::internal {

inline constexpr std::int64_t kFragmentPageBytes = 8192;
inline constexpr std::int64_t kFragmentSegmentPages = 131072;
// Non-relation files are page-validated and hashed only up to this size.
inline constexpr std::int64_t kFragmentObservationReadCap = 67108864;
// A topology text lists at most this many segments and missing segments 0..31.
inline constexpr std::size_t kTopologyListLimit = 32;

// One relation segment file found under a base/ root.
struct RelationFileCandidate {
    std::string source_path;  // UTF-8, lexically normal form
    std::int64_t file_size = 0;
    RelationFileManifestEntry entry;
};

// The ordered, duplicate-free roots of one selection; `seen` holds the normal-form texts.
struct FragmentRootList {
    std::vector<std::filesystem::path> roots;
    std::set<std::string> seen;
};

// State of one walk: files already classified (normal-form texts), the generation name and
// the outputs. Without an observation list, non-relation files are not examined at all.
struct FragmentWalkState {
    std::set<std::string> classified;
    std::string generation;
    std::vector<RelationFileCandidate>* candidates = nullptr;
    std::vector<FragmentIngestObservation>* observations = nullptr;
};

// Lexical normal form of a UTF-8 path text, without a trailing separator.
std::string fragment_normal_text(const std::filesystem::path& path);
// The error of a status query of `path` without following links: empty when something is
// there, no_such_file_or_directory when nothing is, anything else on a failed query.
std::error_code entry_status_error(const std::filesystem::path& path);
// The last element of a path as UTF-8 ("" for an empty path).
std::string fragment_leaf_name(const std::filesystem::path& path);

// The strict base/ roots behind the selected paths, in selection order, without duplicates.
std::vector<std::filesystem::path> find_fragment_roots(const std::vector<std::string>& paths);
// Appends `path` when its canonical form is a real folder named exactly "base" with a
// readable identity, and it is new to the list.
void add_fragment_root(FragmentRootList& list, const std::filesystem::path& path);

// Walks B (database folders of each listed base/ folder) and then A (files and folders
// selected), classifying every regular file once. Appends to `candidates` and, when given,
// to `observations`.
void walk_fragment_roots(const std::vector<std::string>& list_a,
                         const std::vector<std::string>& list_b, const std::string& generation,
                         std::vector<RelationFileCandidate>& candidates,
                         std::vector<FragmentIngestObservation>* observations);
// Classifies one directory entry: at most one candidate or one observation is appended.
void classify_fragment_file(FragmentWalkState& state, const std::filesystem::path& path);
// True, with `entry` filled as a provisional "source_complete" row, when `path` is a regular
// relation file of base/<database>/ or global/.
bool classify_direct_relation_file(const std::filesystem::path& path,
                                   const std::string& generation,
                                   RelationFileManifestEntry& entry);

// The candidate order: database, relation number, fork, segment, then source path bytewise.
bool fragment_candidate_less(const RelationFileCandidate& a, const RelationFileCandidate& b);
// Sorts the candidates and cuts them into relation groups (same source identity, tablespace,
// database, relation number and fork).
std::vector<std::vector<RelationFileCandidate>> group_fragment_candidates(
    std::vector<RelationFileCandidate> candidates);

// The segment check of one relation group, on the source files before anything is copied.
ManifestSegmentCheck validate_fragment_segments(const std::vector<RelationFileCandidate>& group);
// The reason, the (segment:size) list and the missing segments of a rejected group.
std::string relation_topology_text(const std::vector<RelationFileCandidate>& group,
                                   std::string_view reason);

// True when the file holds exactly the three bytes "16\n".
bool is_pg16_version_file(const std::filesystem::path& path);

}  // namespace zediz::internal
