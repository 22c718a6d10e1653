#include "workstore/store_cache_drops.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zediz::internal {

namespace {

// Never destroyed: a store may close (and announce) on a thread that outlives static
// destruction at process exit, such as the task manager's release worker.
std::mutex& registry_mutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}
std::vector<StoreCacheDrop>& registry() {
    static std::vector<StoreCacheDrop>* const drops = new std::vector<StoreCacheDrop>;
    return *drops;
}

}  // namespace

void listen_for_store_cache_drops(StoreCacheDrop drop) {
    if (drop == nullptr) return;
    std::lock_guard<std::mutex> lock(registry_mutex());
    std::vector<StoreCacheDrop>& drops = registry();
    if (std::find(drops.begin(), drops.end(), drop) == drops.end()) drops.push_back(drop);
}

void announce_store_cache_drop(std::uint64_t store_token) {
    std::vector<StoreCacheDrop> drops;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        drops = registry();
    }
    for (StoreCacheDrop drop : drops) drop(store_token);
}

}  // namespace zediz::internal
