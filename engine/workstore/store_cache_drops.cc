#include "workstore/store_cache_drops.h"

#include <array>
#include <atomic>
#include <stdexcept>

namespace zediz::internal {

namespace {

// A fixed table of atomic slots, constant-initialised and trivially destructible: a store
// may close (and announce) on a thread that outlives static destruction at process exit,
// such as the task manager's release worker, and nothing here is ever allocated, so an
// unloaded library leaves nothing behind either. Listeners are a handful of caches.
constexpr std::size_t kMaxListeners = 16;
constinit std::array<std::atomic<StoreCacheDrop>, kMaxListeners> listeners{};

}  // namespace

void listen_for_store_cache_drops(StoreCacheDrop drop) {
    if (drop == nullptr) return;
    for (std::atomic<StoreCacheDrop>& slot : listeners) {
        StoreCacheDrop expected = nullptr;
        if (slot.compare_exchange_strong(expected, drop) || expected == drop) return;
    }
    throw std::length_error("too many store cache drop listeners");
}

void announce_store_cache_drop(std::uint64_t store_token) {
    for (const std::atomic<StoreCacheDrop>& slot : listeners) {
        const StoreCacheDrop drop = slot.load();
        if (drop == nullptr) break;
        drop(store_token);
    }
}

}  // namespace zediz::internal
