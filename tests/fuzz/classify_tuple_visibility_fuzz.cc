// libFuzzer target: the direct tuple classifiers on arbitrary header bytes, lengths and
// locations, under snapshot bounds taken from the input. The snapshot has no store, so a
// status read of a retained id fails the way a broken pg_xact lease does. The tuple sits in
// an allocation of exactly its length, so a read past it is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility_direct.h"
#include "manifest/filenode_page_record.h"

using namespace zediz::internal;

namespace {

std::uint64_t take(const std::uint8_t*& data, std::size_t& size, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
        value |= static_cast<std::uint64_t>(*data) << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CatalogVisibilitySnapshot snapshot;
    snapshot.next_full_xid = take(data, size, 8);
    snapshot.oldest_full_xid = snapshot.next_full_xid - take(data, size, 4);
    snapshot.oldest_multi = static_cast<std::uint32_t>(take(data, size, 4));
    snapshot.next_multi = static_cast<std::uint32_t>(take(data, size, 4));
    snapshot.xact_segments[static_cast<std::uint32_t>(take(data, size, 2))] = "pg_xact/0000";
    TupleLocation location;
    location.block_number = static_cast<std::uint32_t>(take(data, size, 4));
    location.line_pointer = static_cast<std::uint16_t>(take(data, size, 2));
    location.relation_pages = static_cast<std::uint32_t>(take(data, size, 4));
    const bool allow_zero = (take(data, size, 1) & 1) != 0;

    auto tuple = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    if (size > 0) std::memcpy(tuple.get(), data, size);
    const std::uint8_t* bytes = size == 0 ? nullptr : tuple.get();

    TupleHeaderSummary summary;
    std::string reason;
    const TupleVisibility verdict =
        classify_tuple_visibility(&snapshot, bytes, size, location, &summary, &reason, allow_zero);
    if (reason.empty()) std::abort();
    if (summary.has_update_xid && summary.update_xid != summary.xmax) std::abort();
    classify_catalog_tuple_visibility(&snapshot, bytes, size, location, nullptr, nullptr);

    // The parent form on a page claiming to be of no proven copy: always refused.
    FilenodePageRecord page;
    page.absolute_block_number = location.block_number;
    ParentTupleLineage lineage;
    if (classify_parent_tuple_visibility(&snapshot, page, bytes, size, location.relation_pages,
                                         location.line_pointer, &lineage,
                                         &reason) != TupleVisibility::unproven ||
        reason != "parent_physical_tuple_lineage_unproven" || lineage.xmin != 0)
        std::abort();
    if (!snapshot.xact_lease_cache.empty()) std::abort();
    (void)verdict;
    return 0;
}
