#pragma once
// The process-wide keep of TOAST relation indexes shared by the two chunk collectors. A key
// names the relation (locator, generation, page count) and the lineage or proof its pages
// were judged under; a kept index is reused only when every page record equals the one it
// was built from (row, manifest id, offset, state, lineage fields and the very same lease
// object), which costs a comparison per page, not a read. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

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
