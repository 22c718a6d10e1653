// libFuzzer target: every page and line-pointer check on an arbitrary block, and the row
// decoder on each item the strict check hands out.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pgformat/heap_page.h"
#include "pgformat/page_header.h"

using namespace zediz::internal;

namespace {

void check_all(const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    page_header_is_sane(p, n);
    has_valid_page_header(p, n);
    read_page_header_fields(p, n);
    page_lsn(p, n);
    classify_block(p, n);
    is_other_major_wal_page(p, n);
    pages_differ(p, n, p, n);
    const bool heap = is_valid_heap_page(p, n);
    const auto normal = list_normal_line_pointers(p, n);
    const CatalogPageCheck check = check_catalog_page(p, n);
    if ((!heap && (check.ok || !normal.empty())) || (check.ok && check.items != normal)) {
        std::abort();
    }
    for (const LinePointerItem& item : check.items) {
        if (item.offset + item.length > n) std::abort();
        decode_oid_name_row(p + item.offset, item.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    check_all(bytes);
    decode_oid_name_row(bytes.data(), bytes.size());
    if (bytes.size() < 8192) {
        bytes.resize(8192, 0);  // reach the line-pointer rules with short inputs too
        check_all(bytes);
    }
    return 0;
}
