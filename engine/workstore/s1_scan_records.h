#pragma once
// Inputs of the stage-1 scan store: one scan source and one sealed page artifact, as the
// stage-1 worker hands them to WorkStore::insert_scan_source and
// WorkStore::seal_scan_artifact. Plain values.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct ScanSourceRow {
    uint32_t ordinal = 0;      // position of the source in the scan request
    uint32_t source_kind = 0;  // 0 detect, 1 raw image, 2 physical drive, 3 VMDK
    std::string source_path;   // UTF-8
    std::string source_format;
    uint64_t capacity_sectors = 0;  // 512-byte sectors
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
};

struct ScanArtifactRow {
    int64_t source_id = 0;  // scan_source row id
    int64_t virtual_sector = 0;
    std::string candidate_kind;  // "relation" or "wal"
    std::string relative_path;   // scan_inventory/<generation>/artifacts/<file>, from the task folder
    int64_t byte_size = 0;       // always 8192
    std::string sha256;          // lower-case hex of the file
};

// The scan stages know the artifact row by this name as well.
using ScanArtifactSeal = ScanArtifactRow;

// True when `file_name` is one of the two accepted names of the artifact of `generation` at
// (ordinal, virtual_sector, candidate_kind): "ZeDIZ_p_<N>_<S>_<r|w>.page" or
// "ZeDIZ_scan_<G>_src_<N>_sec_<S>_<kind>.page". False for an empty generation, an ordinal
// above 4294967295, a negative sector or an unknown kind.
bool s1_artifact_name_matches(const std::string& generation, uint64_t ordinal, int64_t virtual_sector,
                              const std::string& candidate_kind, const std::string& file_name);

}  // namespace zediz::internal
