#pragma once
// The process-wide keep of TOAST relation indexes shared by the two chunk collectors. A key
// names the relation (locator, generation, page count) and the lineage or proof its pages
// were judged under; a kept index is reused only when every page record equals the one it
// was built from (row, manifest id, offset, state, lineage fields and the very same lease
// object), which costs a comparison per page, not a read. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"
#include "recovery/toast_collect.h"

namespace zediz::internal {

// What a ToastIndexSlot keeps: the index, the page order it was built over (position in the
// resolution's page list of block i), the page list it was built from (address and size, a
// guard against a caller handing another list with the same slot) and, for the fragment
// collector, the fields of the proof it was built under.
struct ToastIndexSlot::Kept {
    std::shared_ptr<const void> index;
    std::vector<std::uint32_t> order;
    const FilenodePageRecord* pages = nullptr;
    std::size_t page_count = 0;
    std::string proof;
};

// The slot's index when it was built from `pages` under `proof` (empty for the direct
// collector), else null.
std::shared_ptr<const ToastIndexSlot::Kept> slot_index(const ToastIndexSlot& slot,
                                                       const std::vector<FilenodePageRecord>& pages,
                                                       const std::string& proof);
// Keeps an index built from `pages` in order `order` under `proof` (counted as a build).
std::shared_ptr<const ToastIndexSlot::Kept> keep_in_slot(
    ToastIndexSlot& slot, std::shared_ptr<const void> index, std::vector<std::uint32_t> order,
    const std::vector<FilenodePageRecord>& pages, std::string proof);
// The positions of the pages sorted by block number (stable).
std::vector<std::uint32_t> block_order(const std::vector<FilenodePageRecord>& pages);
// The slot's index for `pages` under `proof`, or the one `build` makes over the pages in block
// order, kept in the slot (one build even when several threads ask at once).
std::shared_ptr<const ToastIndexSlot::Kept> slot_index_or_build(
    ToastIndexSlot& slot, const std::vector<FilenodePageRecord>& pages, const std::string& proof,
    const std::function<std::shared_ptr<const void>(
        const std::vector<const FilenodePageRecord*>& sorted)>& build);

// The relation part of a key: the first page's locator and texts and the page count.
std::string memo_relation_key(const std::vector<const FilenodePageRecord*>& pages);
std::shared_ptr<const void> find_memo(const std::string& key,
                                      const std::vector<const FilenodePageRecord*>& pages);
void keep_memo(const std::string& key, std::shared_ptr<const void> index,
               const std::vector<const FilenodePageRecord*>& pages);

// Reads the page's 8192 bytes at its materialized offset through its lease; false without a
// lease or on a failed or short read.
bool read_toast_page(const FilenodePageRecord& page, std::vector<std::uint8_t>& bytes);

}  // namespace zediz::internal
