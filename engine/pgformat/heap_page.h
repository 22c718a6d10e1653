#pragma once
// Heap pages of PostgreSQL 16 (the header is in page_header.h): which line pointers can be
// trusted and which items hold tuples.
//
// A line pointer (ItemIdData) is one little-endian u32:
//
//   bits   | field
//   -------|--------------------------------------------------------------
//   0..14  | lp_off: byte offset of the tuple (a redirect: the target item number)
//   15..16 | lp_flags: 0 unused, 1 normal, 2 redirect, 3 dead
//   17..31 | lp_len: byte length of the tuple
//
// Item numbers count from 1 in array order. A tuple header (HeapTupleHeaderData) keeps
// t_hoff, the offset of its user data, in byte 22.
//
// Every function takes a pointer and the number of bytes available (null counts as too
// short), reads nothing outside them, allocates only its result, and never raises.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zediz::internal {

struct LinePointerItem {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint16_t item_number = 0;
    std::uint8_t flags = 0;

    friend bool operator==(const LinePointerItem&, const LinePointerItem&) = default;
};

struct CatalogPageCheck {
    bool ok = false;
    std::string reason;
    std::uint64_t item_count = 0;
    std::uint64_t unused_count = 0;
    std::uint64_t redirect_count = 0;
    std::uint64_t dead_count = 0;
    std::vector<LinePointerItem> items;
};

struct OidNameRow {
    std::uint32_t oid = 0;
    std::string name;
};

// A whole page with a sane header, no special space, and every line pointer within bounds
// for its kind. FSM and visibility-map pages pass as empty heap pages.
bool is_valid_heap_page(const std::uint8_t* page, std::size_t length);

// The normal items of a valid heap page, in item order; empty otherwise.
std::vector<LinePointerItem> list_normal_line_pointers(const std::uint8_t* page,
                                                       std::size_t length);

// Strict check before catalog and TOAST tuples are trusted. On failure `reason` is one of
// "catalog_heap_page_invalid", "catalog_lp_unused_invalid", "catalog_lp_dead_invalid",
// "catalog_lp_redirect_target_invalid", "catalog_tuple_storage_overlap", the counters hold
// what was counted so far and `items` is empty.
CatalogPageCheck check_catalog_page(const std::uint8_t* page, std::size_t length);

// The object id and 64-byte name that open a pg_database, pg_namespace or pg_class row;
// nothing when the tuple is too short, the oid is 0 or the name is empty.
std::optional<OidNameRow> decode_oid_name_row(const std::uint8_t* tuple, std::size_t length);

}  // namespace zediz::internal
