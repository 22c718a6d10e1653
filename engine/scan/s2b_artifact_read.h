#pragma once
// The page of one rescue candidate read back from its stage-1 artifact file and proved
// against the recorded SHA-256 before anything else looks at it.

#include <cstdint>
#include <string>
#include <vector>

#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

class WorkStore;

// True with exactly 8192 bytes in `bytes` (the first 8192 of the file), or false with
// `bytes` empty and one token in `error`:
//  - "s2b_v2_artifact_path_invalid": an empty or rooted path (a leading separator, a drive
//    letter with a colon, on every platform, since stored rows travel with the task folder),
//    or an empty (trailing or doubled separator), "." or ".." element;
//  - "s2b_v2_artifact_read_failed": not scan_inventory/<g>/artifacts/<file>, not provably
//    inside the task folder (links are never followed), or fewer than 8192 bytes;
//  - "s2b_v2_artifact_hash_mismatch": a stored digest that is not 64 characters or differs
//    from the bytes' lower-case digest.
// Either separator is accepted. Reads only; callable from any thread.
bool read_s2b_artifact(const WorkStore& store, const S2bCandidate& candidate,
                       std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zediz::internal
