#pragma once
// Stand-ins for services that other engine folders provide and that have not landed yet:
// SHA-256 (foundation), contained-path resolution (foundation), positioned path reads (scan)
// and the page LSN (pgformat). They keep the contracts the scan stores rely on and live in
// their own namespace so that the real services replace them without a symbol clash.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::internal::scan_store_standin {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// Hashes a regular file (a folder, a symbolic link or a missing file is false).
bool sha256_of_path(const std::filesystem::path& path, std::string& digest, uint64_t& byte_count);
bool sha256_of_file(const std::string& utf8_path, std::string& digest, uint64_t& byte_count);
// The canonical root joined with plain leaf names; false for a name that is not a plain leaf,
// a symbolic link on the way (the last element included) or a root that is not a real folder.
bool resolve_contained_path(const std::filesystem::path& root, const std::vector<std::string>& components,
                            std::filesystem::path& resolved, std::string* error, bool create_root);
// Reads exactly `length` bytes at `offset`; `bytes` is resized to `length`.
bool read_path_range(const std::string& path, uint64_t offset, int32_t length, std::vector<uint8_t>& bytes);
// pd_lsn of an 8192-byte heap page: xlogid (high) and xrecoff (low), little-endian.
uint64_t page_lsn(const uint8_t* page);

}  // namespace zediz::internal::scan_store_standin

namespace zediz::internal {
using scan_store_standin::page_lsn;
using scan_store_standin::read_path_range;
using scan_store_standin::resolve_contained_path;
using scan_store_standin::sha256_hex;
using scan_store_standin::sha256_of_file;
using scan_store_standin::sha256_of_path;
}  // namespace zediz::internal
