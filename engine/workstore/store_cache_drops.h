#pragma once
// Caches that layers above the work store keep over what a store serves (for example the
// TOAST readers' relation indexes and resolutions, which hold leases and page records). The
// store cannot call those layers; instead each such cache registers one drop function here
// before it keeps anything, and the store announces, with its token, every moment at which
// what it served may no longer hold: a seal emptied its lease caches, its relation records
// were replaced, or it closes. A cache drops what it kept for that store.
//
// Thread-safety: both calls may run on any thread; drop functions are called without the
// registry's lock held and must be safe to call concurrently with the cache's own use.

#include <cstdint>

namespace zediz::internal {

using StoreCacheDrop = void (*)(std::uint64_t store_token);

// Registers drop (once; registering the same function again does nothing).
void listen_for_store_cache_drops(StoreCacheDrop drop);

// Calls every registered drop function with store_token.
void announce_store_cache_drop(std::uint64_t store_token);

}  // namespace zediz::internal
