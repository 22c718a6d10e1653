/*
 * Decides from a few header bytes whether a raw block is a relation page, a WAL page or neither,
 * and offers small reads and comparisons of pages. The relation test rests on the loaded header
 * fields agreeing with each other, while the WAL tests start from the magic number. Each function
 * checks the pointer and length before it loads a byte.
 */
#include "pgformat/page_header.h"

#include <algorithm>
#include <cstring>

#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::uint16_t kWalLongHeader = 0x0002;
constexpr std::size_t kWalLongHeaderSize = 40;

bool valid_wal_segment_size(std::uint32_t size) {
    // A power of two shares no bit with the number below it: 16777216 & 16777215 is 0, while
    // 3145728 & 3145727 is not.
    return size >= 1048576u && size <= 1073741824u && (size & (size - 1)) == 0;
}

}  // namespace

PageHeaderFields read_page_header_fields(const std::uint8_t* page, std::size_t length) {
    PageHeaderFields f;
    if (page == nullptr || length < kPageHeaderSize) {
        return f;
    }
    f.pd_flags = load_u16_le(page + 10);
    f.pd_lower = load_u16_le(page + 12);
    f.pd_upper = load_u16_le(page + 14);
    f.pd_special = load_u16_le(page + 16);
    f.pd_pagesize_version = load_u16_le(page + 18);
    return f;
}

bool page_header_is_sane(const std::uint8_t* page, std::size_t length) {
    if (page == nullptr || length < kPageHeaderSize) {
        return false;
    }
    const PageHeaderFields f = read_page_header_fields(page, length);
    // With pd_lower 32 the line pointers take 8 bytes, so there are two; 34 would cut one in half
    // and is refused. An empty page has pd_lower 24 and passes.
    return f.pd_pagesize_version == kPageSizeVersion && f.pd_flags < 8 &&
           f.pd_lower >= kPageHeaderSize && f.pd_lower <= f.pd_upper &&
           f.pd_upper <= f.pd_special && f.pd_special <= kPageSize && f.pd_special % 8 == 0 &&
           (f.pd_lower - kPageHeaderSize) % 4 == 0;
}

bool has_valid_page_header(const std::uint8_t* page, std::size_t length) {
    return length >= kPageSize && page_header_is_sane(page, length);
}

bool page_is_all_zero(const std::uint8_t* page, std::size_t length) {
    if (page == nullptr || length < kPageSize) return false;
    for (std::size_t i = 0; i < kPageSize; ++i)
        if (page[i] != 0) return false;
    return true;
}

std::uint64_t page_lsn(const std::uint8_t* page, std::size_t length) {
    if (page == nullptr || length < 8) {
        return 0;
    }
    // The high half is stored first, so one 64-bit little-endian load would swap the halves.
    // Stored halves 1 and 2 give 0x0000000100000002.
    return (static_cast<std::uint64_t>(load_u32_le(page)) << 32) | load_u32_le(page + 4);
}

bool pages_differ(const std::uint8_t* a, std::size_t a_length, const std::uint8_t* b,
                  std::size_t b_length) {
    // A null page counts as length 0 whatever was passed, so two null pages are equal.
    if (a == nullptr) a_length = 0;
    if (b == nullptr) b_length = 0;
    const std::size_t a_n = std::min(a_length, kPageSize);
    const std::size_t b_n = std::min(b_length, kPageSize);
    if (a_n != b_n) {
        return true;
    }
    // With no bytes the pointers may be null, which memcmp must not be given.
    return a_n != 0 && std::memcmp(a, b, a_n) != 0;
}

BlockKind classify_block(const std::uint8_t* block, std::size_t length) {
    if (block == nullptr || length < kPageSize) {
        return BlockKind::none;
    }
    if (load_u16_le(block) == kWalMagic16) {
        const bool long_header = (load_u16_le(block + 2) & kWalLongHeader) != 0;
        // Only a long header records the block size, so a short one is accepted on the magic
        // alone. A long header with another size falls through to the relation test, as these
        // first bytes may belong to a pd_lsn.
        if (!long_header || load_u32_le(block + 36) == kPageSize) {
            return BlockKind::wal_page;
        }
    }
    return has_valid_page_header(block, length) ? BlockKind::relation_page : BlockKind::none;
}

bool is_other_major_wal_page(const std::uint8_t* block, std::size_t length) {
    if (block == nullptr || length < kPageHeaderSize) {
        return false;
    }
    const std::uint16_t magic = load_u16_le(block);
    if (magic != kWalMagic15 && magic != kWalMagic17) {
        return false;
    }
    const std::uint16_t info = load_u16_le(block + 2);
    // Two magic bytes can turn up by chance, so the flags, a nonzero timeline and a page address
    // that is a multiple of 8192 must agree too.
    if (info >= 16 || load_u32_le(block + 4) == 0 || load_u64_le(block + 8) % kPageSize != 0) {
        return false;
    }
    if ((info & kWalLongHeader) == 0) {
        return true;
    }
    // The entry check promised only 24 bytes, so the length must be tested before the fields from
    // 24 to 39 are loaded.
    return length >= kWalLongHeaderSize && load_u64_le(block + 24) != 0 &&
           valid_wal_segment_size(load_u32_le(block + 32)) && load_u32_le(block + 36) == kPageSize;
}

}  // namespace zediz::internal
