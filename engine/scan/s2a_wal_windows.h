#pragma once
// The decode windows of stage S2a over the accepted WAL pages, each window decoded in bounded
// pieces.
//
// Steps, for every run of consecutive accepted pages of one cluster and timeline:
//  1. A window starts at page P with P's resolved identity, from P's first record boundary.
//  2. Its pieces: the decoder takes the records that start on the next `piece_pages` pages,
//     reading the pages it gets to (a record running on is completed from later pages) back
//     through the caller's reader; cancel is polled before each window and between pieces.
//  3. Each piece's records become evidence at once (islands, records, block references);
//     their bytes and images are dropped, and so are the pages below the next record.
//  4. A window that ends at a zero-length record, a break or the end of the run restarts the
//     next window past it, exactly as the whole-window decode would.
// The joined pieces are one decode of the whole window, whatever `piece_pages`. Memory: the
// evidence plus one piece (and the longest record); never the run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/cancel.h"
#include "scan/s2a_artifact_read.h"
#include "scan/s2a_record_islands.h"
#include "scan/s2a_wal_pages.h"

namespace zediz::internal {

// Pages per decode piece in the stage.
inline constexpr size_t kS2aDecodePiecePages = 128;

// Reads the 8192 bytes of an accepted page back; false with a token in `error`.
using AcceptedWalPageReader = std::function<bool(
    const AcceptedWalPage& page, std::array<uint8_t, 8192>& bytes, std::string& error)>;

// Decodes every window of `pages` (sorted, as the validation gives them) into `builder`'s
// bundle and the counters of `result`. `piece_pages` 0 decodes each window in one piece.
// False with `error` set: the reader's token, or "s2a_record_provenance_failed". A cancel
// answers true with `cancelled` set, the evidence incomplete.
bool decode_wal_windows(const std::vector<AcceptedWalPage>& pages,
                        const AcceptedWalPageReader& read, size_t piece_pages,
                        WalIslandBuilder& builder, S2aEvidenceResult& result,
                        const CancelCallback& cancel, bool& cancelled, std::string& error);

}  // namespace zediz::internal
