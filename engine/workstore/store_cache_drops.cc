#include "workstore/store_cache_drops.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zediz::internal {

namespace {

std::mutex registry_mutex;
std::vector<StoreCacheDrop>& registry() {
    static std::vector<StoreCacheDrop> drops;
    return drops;
}

}  // namespace

void listen_for_store_cache_drops(StoreCacheDrop drop) {
    if (drop == nullptr) return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    std::vector<StoreCacheDrop>& drops = registry();
    if (std::find(drops.begin(), drops.end(), drop) == drops.end()) drops.push_back(drop);
}

void announce_store_cache_drop(std::uint64_t store_token) {
    std::vector<StoreCacheDrop> drops;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        drops = registry();
    }
    for (StoreCacheDrop drop : drops) drop(store_token);
}

}  // namespace zediz::internal
