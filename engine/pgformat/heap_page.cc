/*
 * Decides whether a raw page can be read as a heap page and extracts tuple locations and catalog
 * names from it. The basic page test runs first in both the lister and the strict catalog check,
 * because the array walk and the packing of storage ranges rely on the bounds it proves. The
 * strict check then adds rules across items: redirect targets must be normal and stored tuples may
 * not overlap. Row decoding is separate and works on the bytes of one tuple. No state is kept
 * between calls.
 */
#include "pgformat/heap_page.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "pgformat/page_header.h"
#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kLpUnused = 0;
constexpr std::uint32_t kLpNormal = 1;
constexpr std::uint32_t kLpRedirect = 2;
constexpr std::uint32_t kLpDead = 3;
// (8192 - 24) / 4: the most line pointers a page can hold.
constexpr std::size_t kMaxLinePointers = (kPageSize - kPageHeaderSize) / 4;

struct LinePointer {
    std::uint32_t off;
    std::uint32_t flags;
    std::uint32_t len;
};

// Callers have checked that the array lies within the page (pd_lower <= 8192 <= length).
LinePointer line_pointer(const std::uint8_t* page, std::size_t index) {
    // For example, raw 0x00509FD8 gives off 8152, flags 1 and len 40, a tuple that ends exactly at
    // 8192.
    const std::uint32_t raw = load_u32_le(page + kPageHeaderSize + 4 * index);
    return {raw & 0x7FFFu, (raw >> 15) & 0x3u, raw >> 17};
}

std::size_t line_pointer_count(const PageHeaderFields& f) {
    // Needs pd_lower of at least the header size, or the subtraction has no meaning. With a
    // 24-byte header, pd_lower 36 gives 3 pointers; a remainder below 4 bytes is dropped.
    return (f.pd_lower - kPageHeaderSize) / 4;
}

bool storage_in_bounds(const LinePointer& lp, std::uint32_t pd_upper) {
    // Both fields are at most 32767, so the sum cannot wrap in 32 bits.
    return lp.len != 0 && lp.off >= pd_upper && lp.off + lp.len <= kPageSize;
}

}  // namespace

bool is_valid_heap_page(const std::uint8_t* page, std::size_t length) {
    if (!has_valid_page_header(page, length)) {
        return false;
    }
    const PageHeaderFields f = read_page_header_fields(page, length);
    if (f.pd_special != kPageSize) {
        return false;
    }
    const std::size_t count = line_pointer_count(f);
    for (std::size_t i = 0; i < count; ++i) {
        const LinePointer lp = line_pointer(page, i);
        switch (lp.flags) {
        case kLpUnused:
            break;
        case kLpNormal:
            if (!storage_in_bounds(lp, f.pd_upper)) return false;
            break;
        case kLpRedirect:
            // Here off is an item number counted from 1, not a byte offset, so it is compared with
            // count. What kind of item it points to is left to check_catalog_page.
            if (lp.len != 0 || lp.off < 1 || lp.off > count) return false;
            break;
        case kLpDead:  // lp_flags has two bits: nothing else is possible
            if (lp.len != 0 && !storage_in_bounds(lp, f.pd_upper)) return false;
            break;
        }
    }
    return true;
}

std::vector<LinePointerItem> list_normal_line_pointers(const std::uint8_t* page,
                                                       std::size_t length) {
    std::vector<LinePointerItem> items;
    if (!is_valid_heap_page(page, length)) {
        return items;
    }
    const PageHeaderFields f = read_page_header_fields(page, length);
    if (f.pd_lower <= kPageHeaderSize) {
        return items;
    }
    const std::size_t count = line_pointer_count(f);
    for (std::size_t i = 0; i < count; ++i) {
        const LinePointer lp = line_pointer(page, i);
        if (lp.flags == kLpNormal && lp.len != 0 && lp.off >= f.pd_upper &&
            lp.off + lp.len <= f.pd_special) {
            // The item number is the index plus 1, and the final 1 is the normal flag.
            items.push_back({lp.off, lp.len, static_cast<std::uint16_t>(i + 1), 1});
        }
    }
    return items;
}

CatalogPageCheck check_catalog_page(const std::uint8_t* page, std::size_t length) {
    CatalogPageCheck check;
    // Returns a copy of check with the items dropped but the counters kept, so a caller sees how
    // far the count had got.
    auto fail = [&check](const char* reason) {
        check.ok = false;
        check.reason = reason;
        check.items.clear();
        return check;
    };
    if (!is_valid_heap_page(page, length)) {
        check.item_count = 0;
        return fail("catalog_heap_page_invalid");
    }
    const PageHeaderFields f = read_page_header_fields(page, length);
    const std::size_t count = line_pointer_count(f);
    check.item_count = count;
    check.items.reserve(count);
    // Storage ranges of normal and dead-with-storage items, on the stack, each packed as
    // start << 16 | end (the heap test has bounded both to the page) so that sorting the
    // numbers sorts by start, then end.
    std::array<std::uint32_t, kMaxLinePointers> ranges;
    // The array starts uninitialised: only the first range_count slots hold ranges, and nothing
    // may read past them.
    std::size_t range_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const LinePointer lp = line_pointer(page, i);
        switch (lp.flags) {
        case kLpUnused:
            if (lp.off != 0 || lp.len != 0) return fail("catalog_lp_unused_invalid");
            ++check.unused_count;
            break;
        case kLpNormal:
            check.items.push_back({lp.off, lp.len, static_cast<std::uint16_t>(i + 1), 1});
            // Offset 8152 with length 40 packs as 8152 << 16 | 8192; an end of at most 8192 never
            // spills into the start's half.
            ranges[range_count++] = (lp.off << 16) | (lp.off + lp.len);
            break;
        case kLpRedirect:
            ++check.redirect_count;
            break;
        case kLpDead:  // lp_flags has two bits: nothing else is possible
            if (lp.len != 0) {
                ranges[range_count++] = (lp.off << 16) | (lp.off + lp.len);
            } else if (lp.off != 0) {
                return fail("catalog_lp_dead_invalid");
            }
            ++check.dead_count;
            break;
        }
    }
    // Needs its own pass because a redirect may point to a later item. A redirect to itself or to
    // another redirect fails too.
    for (std::size_t i = 0; i < count && check.redirect_count != 0; ++i) {
        const LinePointer lp = line_pointer(page, i);
        // The heap test bounded every redirect target to 1..count.
        if (lp.flags == kLpRedirect && line_pointer(page, lp.off - 1).flags != kLpNormal) {
            return fail("catalog_lp_redirect_target_invalid");
        }
    }
    // The server fills pages from the end, so the ranges usually come in falling order.
    const auto first = ranges.begin();
    const auto last = ranges.begin() + static_cast<std::ptrdiff_t>(range_count);
    // Falling order only needs reversing, which avoids a sort. Equal ranges pass this test and end
    // up adjacent, where the overlap loop catches them.
    if (std::is_sorted(first, last, std::greater<>())) {
        std::reverse(first, last);
    } else if (!std::is_sorted(first, last)) {
        std::sort(first, last);
    }
    // Once sorted by start, any overlap shows up between some pair of neighbours. Ranges may
    // touch: after 8112..8152, a start of 8152 passes and 8144 fails.
    for (std::size_t i = 1; i < range_count; ++i) {
        if ((ranges[i] >> 16) < (ranges[i - 1] & 0xFFFFu)) return fail("catalog_tuple_storage_overlap");
    }
    check.ok = true;
    check.reason.clear();
    return check;
}

std::optional<OidNameRow> decode_oid_name_row(const std::uint8_t* tuple, std::size_t length) {
    constexpr std::size_t kNameLength = 64;
    if (tuple == nullptr || length < 23) {
        return std::nullopt;
    }
    const std::size_t t_hoff = tuple[22];
    // The first test keeps the unsigned subtraction from wrapping. With t_hoff 24 the tuple needs
    // at least 92 bytes.
    if (t_hoff >= length || length - t_hoff <= 4 + kNameLength - 1) {
        return std::nullopt;  // fewer than 68 bytes after t_hoff
    }
    OidNameRow row;
    row.oid = load_u32_le(tuple + t_hoff);
    const std::uint8_t* name = tuple + t_hoff + 4;
    // Trims zero padding from the end, so a name that fills all 64 bytes needs no terminator, and
    // an all-zero field becomes empty and is refused below.
    std::size_t n = kNameLength;
    while (n > 0 && name[n - 1] == 0) --n;
    row.name.assign(reinterpret_cast<const char*>(name), n);
    if (row.oid == 0 || row.name.empty()) {
        return std::nullopt;
    }
    return row;
}

}  // namespace zediz::internal
