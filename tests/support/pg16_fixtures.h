#pragma once
// The PostgreSQL fixture clusters built by tools/pg16/build_clusters.sh (CTest fixture
// pg16_clusters) and their oracle files; tools/pg16/README.md describes both.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::testing {

// <fixture root>/pg16/<name>: holds data/, oracle/ and meta.env.
std::filesystem::path pg16_cluster(std::string_view name);
// <fixture root>/pg16/<name>/data, the stopped cluster.
std::filesystem::path pg16_data(std::string_view name);
// The names of every cluster (one per tests/fixtures/pg16/*.sql), sorted.
std::vector<std::string> pg16_cluster_names();
// The key=value lines of the cluster's meta.env.
std::map<std::string, std::string> pg16_meta(std::string_view name);

// One row of a COPY text-format file: each field unescaped, nullopt for \N.
using TsvRow = std::vector<std::optional<std::string>>;
// Reads a COPY text-format file; an unreadable file gives no rows and a test failure.
std::vector<TsvRow> read_tsv(const std::filesystem::path& path);

// "X/Y" LSN text as a 64-bit WAL position.
std::uint64_t parse_lsn(std::string_view text);
// The bytes of a file, whole (fixture files are small).
std::string read_binary(const std::filesystem::path& path);

}  // namespace zediz::testing
