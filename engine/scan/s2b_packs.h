#pragma once
// Page packs of the rescue pool and the content map that stores each distinct page once.
// A pack file "ZeDIZ_pages_<ordinal, at least six digits>.pack" holds its pages back to back
// (page i at byte i * 8192, no header), at most 32768 pages. Packs are made in the stage
// folder with O_CREAT|O_EXCL|O_NOFOLLOW relative to its held handle (an existing name is
// refused, never truncated), written through that descriptor, fsync'ed when finished and
// hashed through a fresh O_NOFOLLOW open of the same name, which must be the file written.
//
// Fault points (test builds): "s2b_pack.write" fails a page write, "s2b_pack.finish" the
// flush of a finished pack.
//
// Ownership: the writer owns the open pack's descriptor; the stage folder handle and the
// collections are the caller's and outlive the writer. One thread.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/platform/unique_fd.h"
#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

inline constexpr uint64_t kS2bPagesPerPack = 32768;

struct S2bPackWriter {
    int64_t ordinal = -1;  // of the current or last pack
    int64_t pack_id = 0;   // ordinal + 1 while a pack is open, else 0
    uint64_t pages_in_pack = 0;
    std::string pack_path;  // name of the open pack below the stage folder
    platform::UniqueFd stream;
    platform::NativeHandle stage_folder = platform::kNoHandle;  // not owned
    std::string scan_generation;
    std::string pack_folder_name;  // the name the stage folder gets when published
    std::vector<S2bPackRow>* packs = nullptr;
};

struct S2bContentEntry {
    int64_t content_id = 0;
    size_t first_position = 0;  // in the candidate list
};
using S2bContentMap = std::unordered_map<std::string, S2bContentEntry>;

// "ZeDIZ_pages_000000.pack" for ordinal 0.
std::string s2b_pack_file_name(int64_t ordinal);

// Starts the next pack (the previous stream is closed first); true when it is open.
bool open_s2b_pack_file(S2bPackWriter& writer);
// Flushes, closes, hashes and records the open pack; true also when none is open. A pack
// whose flush, size or digest fails is not recorded.
bool finish_s2b_pack(S2bPackWriter& writer);

// The local content id of the verified page `bytes` (8192) of candidates[position]: a new
// content is appended to the open pack and to `contents`; a repeated digest re-reads the
// first candidate's artifact and must match byte for byte. 0 on failure, with one of
// "s2b_v2_pack_open_failed", "s2b_v2_pack_rollover_failed", "s2b_v2_pack_write_failed",
// "s2b_v2_sha_collision" in `error`.
int64_t store_s2b_content(const class WorkStore& store, S2bPackWriter& writer, S2bContentMap& map,
                          std::vector<RescuedPage>& contents,
                          const std::vector<S2bCandidate>& candidates, size_t position,
                          const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zediz::internal
