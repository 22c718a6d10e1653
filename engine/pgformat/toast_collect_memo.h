#pragma once
// The process-wide keep of TOAST relation indexes shared by the two chunk collectors. A key
// names the relation's page records in full (rows, manifest ids, offsets, the lease objects)
// and the lineage or proof they were judged under, so an index is reused only for the very
// same pages through the very same leases. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

void append_page_key(std::string& key, const FilenodePageRecord& page);
std::shared_ptr<const void> find_memo(const std::string& key);
void keep_memo(const std::string& key, std::shared_ptr<const void> index,
               const std::vector<const FilenodePageRecord*>& pages);

// Reads the page's 8192 bytes at its materialized offset through its lease; false without a
// lease or on a failed or short read.
bool read_toast_page(const FilenodePageRecord& page, std::vector<std::uint8_t>& bytes);

}  // namespace zediz::internal
