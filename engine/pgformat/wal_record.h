#pragma once
// Decoding of PostgreSQL 16 WAL records from an inventory of WAL pages (wal_page.h).
//
// Record header (XLogRecord, 24 bytes, at a position that is a multiple of 8):
//
//   offset | width | field
//   -------|-------|---------------------------------------------
//      0   | u32   | xl_tot_len: whole record, header included
//      4   | u32   | xl_xid
//      8   | u64   | xl_prev: start of the previous record
//     16   | byte  | xl_info
//     17   | byte  | xl_rmid: resource manager (0..21 built in, 128..255 custom)
//     18   | 2     | padding
//     20   | u32   | xl_crc: CRC-32C of bytes 24..end, then of bytes 0..19
//
// Then headers, then payloads in header order:
//   block header   id 0..32 (ascending), fork_flags (bits 0..3 fork, 0x10 HAS_IMAGE,
//                  0x20 HAS_DATA, 0x40 WILL_INIT, 0x80 SAME_REL), data_length u16;
//                  HAS_IMAGE: image length u16, hole offset u16, image info byte (0x01
//                  HAS_HOLE, 0x02 APPLY, 0x04/0x08/0x10 pglz/LZ4/zstd), hole length u16
//                  when compressed with a hole; without SAME_REL: tablespace, database,
//                  relfilenumber (u32 each); block number u32.
//   255 / 254      main data length as u8 / u32 (last header)
//   253 / 252      replication origin (2 bytes) / top-level xid (4 bytes), skipped
//   payloads       per block: image bytes, then data bytes; then the main data.
//
// A record continues on the following pages after their headers; xlp_rem_len of a
// continuation page is what is still wanted. Decoding is strict: the first problem in a run
// of consecutive pages ends that run with a diagnostic, and nothing is guessed. Images are
// kept as stored, never expanded. Nothing here reads outside its input or raises.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pgformat/wal_page.h"

namespace zediz::internal {

// (system identifier, timeline, page address) -> the page.
using WalPageKey = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;
using WalPageMap = std::map<WalPageKey, const WalPageEntry*>;

// Where the decoder finds pages. `find` answers the page of that identity and address, or
// nullptr when there is none; the pointer must stay valid until the decoder call that asked
// for it returns. A lookup may read pages lazily: the decoder asks only for the pages it gets
// to, in rising address order within a record.
class WalPageLookup {
  public:
    virtual ~WalPageLookup() = default;
    virtual const WalPageEntry* find(std::uint64_t system_identifier, std::uint32_t timeline,
                                     std::uint64_t address) = 0;
};

// A lookup over a map of pages held by the caller.
class WalPageMapLookup final : public WalPageLookup {
  public:
    explicit WalPageMapLookup(const WalPageMap& pages) : pages_(pages) {}
    const WalPageEntry* find(std::uint64_t system_identifier, std::uint32_t timeline,
                             std::uint64_t address) override;

  private:
    const WalPageMap& pages_;
};

// The inventory of the bytes, then every record of every run, backward xl_prev links
// tolerated (prev_link_unverified marks them).
WalDecodeResult decode_wal_buffer(const std::vector<std::uint8_t>& bytes);
WalDecodeResult decode_wal_records(const std::uint8_t* bytes, std::size_t length,
                                   bool tolerate_backward_links);

// Where the decode of one run of consecutive pages stands between pieces. Fill the identity
// and the run's page range; the rest starts as given (not started: the decode begins at the
// run's first page, past a record continued from before it).
struct WalRunDecodeState {
    std::uint64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint64_t first_address = 0;  // the run's first page
    std::uint64_t end_address = 0;    // one past the run's last page
    bool started = false;
    std::uint64_t position = 0;  // the next record boundary, once started
    bool have_previous = false;
    std::uint64_t previous_start = 0;  // the record the next one must link back to
    bool finished = false;             // the run's decode has ended (cleanly or not)
};

// Decodes the records of the run that start below `piece_end`, reading further pages only to
// complete the last of them, and appends them, diagnostics, counters and end_position to
// `result`. Returns when the run's decode has ended (state.finished) or the next record
// starts at or above `piece_end`; called again with the same state it continues exactly
// there, so the pieces of a run joined are one decode of the whole run. Every page of the
// run must be found by `pages` under the state's identity.
void decode_wal_run_piece(WalPageLookup& pages, WalRunDecodeState& state, std::uint64_t piece_end,
                          bool tolerate_backward_links, WalDecodeResult& result);

// The first record boundary of a run that starts at `first` (past a record continued from
// before the run), under the given identity. False with a text on a broken continuation chain.
bool skip_initial_continuation(WalPageLookup& pages, std::uint64_t system_identifier,
                               std::uint32_t timeline, const WalPageEntry& first,
                               std::uint64_t& position, std::string& error);

// At the start of an existing page, moves `position` past its header; fails when that page
// continues a record.
bool check_record_boundary_page(WalPageLookup& pages, std::uint64_t system_identifier,
                                std::uint32_t timeline, std::uint64_t& position,
                                std::string& error);

// Gathers `length` bytes of a record starting at `position`, skipping page headers.
// `end_position` is the position after the last byte.
bool assemble_wal_record(WalPageLookup& pages, std::uint64_t system_identifier,
                         std::uint32_t timeline, std::uint64_t position, std::uint32_t length,
                         std::vector<std::uint8_t>& bytes, bool& crossed_page,
                         std::uint64_t& end_position, std::string& error);

// Fills block_refs and main_data from record_bytes (whose length is xl_tot_len).
bool decode_wal_record_body(WalRecord& record, std::string& error);

}  // namespace zediz::internal
