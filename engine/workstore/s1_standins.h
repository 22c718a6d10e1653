#pragma once
// Stand-in for the format readers' page LSN, until the heap-page checks are on the main line.
// It lives in its own namespace so that the real reader replaces it without a symbol clash.

#include <cstdint>

namespace zediz::internal::scan_store_standin {

// pd_lsn of a heap page: xlogid (high half) then xrecoff (low half), each little-endian.
uint64_t page_lsn(const uint8_t* page);

}  // namespace zediz::internal::scan_store_standin

namespace zediz::internal {
using scan_store_standin::page_lsn;
}  // namespace zediz::internal
