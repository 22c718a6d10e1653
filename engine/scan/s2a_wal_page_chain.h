#pragma once
// The chain of records one WAL page holds, walked within that page alone: what tells an old
// or damaged copy of a page from the page the server wrote last.
//
//   1. The chain starts after the header, past the rest of a record continued from the page
//      before (xlp_rem_len, rounded up to 8); a page that continued record fills whole has no
//      chain of its own.
//   2. At each record start (a multiple of 8): an xl_tot_len of 0 ends the chain there (the
//      server fills every WAL page with zeros before it writes records into it). A record that
//      runs on past the page cannot be checked alone and ends the chain at the page's end.
//   3. A record lying wholly in the page must have a sane header (xl_tot_len of at least 24,
//      a built-in or custom resource manager, an xl_prev naming the record before it in the
//      page) and its CRC-32C; the next record starts at its end rounded up to 8.
//   4. Every byte after the chain's end must be zero.
// A page failing step 3 or 4 is torn: no server wrote it as it stands (typically half of one
// page and half of another, carved across two file-system blocks).
//
// Reads nothing outside the 8192 bytes, allocates only the boundary list, never raises.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgformat/wal_page.h"

namespace zediz::internal {

struct WalPageChain {
    bool torn = false;
    // Where the chain ends: after its last record, or kWalPageSize when the last record runs
    // on to the next page (or the page only continues a record). For a torn page: the start
    // of the damaged record, or the end of a sound chain followed by non-zero bytes; what
    // lies before it is what the page proves.
    std::size_t end = 0;
    // Every offset below kWalPageSize where a shorter copy of the page could end: each record
    // start of the chain, and its end, ascending.
    std::vector<std::size_t> boundaries;
};

// `entry` is the page's inventory entry (header fields), `page` its kWalPageSize bytes.
WalPageChain walk_wal_page_chain(const WalPageEntry& entry, const std::uint8_t* page);

}  // namespace zediz::internal
