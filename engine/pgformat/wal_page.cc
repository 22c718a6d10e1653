/*
 * Builds an inventory of the WAL pages in a buffer of 8 KB chunks. Headers are checked first; long
 * headers then define segments, and short pages take their system identifier and segment size from
 * the segment that covers them. Duplicates are dropped only after that, because the system
 * identifier is part of a page's identity. Sorting comes last and makes gaps visible between
 * neighbours. A problem with one page becomes a diagnostic, and the remaining chunks are still
 * processed.
 */
#include "pgformat/wal_page.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

// The address range claimed by one long header, from start up to but not including start + size.
// The same segment can be listed more than once, since duplicate pages are still present when the
// list is built.
struct Segment {
    std::uint64_t system_identifier;
    std::uint32_t timeline;
    std::uint64_t start;
    std::uint32_t size;
};

// Accepts powers of two from 1 MB to 1 GB. The mask clears the lowest set bit: 16777216 leaves 0
// and passes, while 3145728 leaves 2097152 and fails.
bool valid_segment_size(std::uint32_t size) {
    return size >= 1048576u && size <= 1073741824u && (size & (size - 1)) == 0;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Checks one chunk that starts with the version-16 magic; true when it becomes an entry.
bool check_chunk(const std::uint8_t* chunk, std::uint64_t index, WalDecodeResult& result,
                 WalPageEntry& entry) {
    const std::uint16_t info = load_u16_le(chunk + 2);
    const std::uint32_t tli = load_u32_le(chunk + 4);
    const std::uint64_t address = load_u64_le(chunk + 8);
    const std::uint32_t rem_len = load_u32_le(chunk + 16);
    bool ok = true;
    // Each failed check adds its own diagnostic, so one chunk can produce several; ok never
    // returns to true.
    auto problem = [&](std::string_view message) {
        result.inventory_diagnostics.push_back(wal_chunk_diagnostic(index, message));
        ok = false;
    };
    if (info >= 16) problem("unknown xlp_info flag bits");
    if (tli == 0) problem("zero timeline");
    if (address % kWalPageSize != 0) problem("unaligned xlp_pageaddr");
    if (rem_len > kWalMaxRecordLength) problem("xlp_rem_len exceeds PG16 record limit");
    const bool long_header = (info & kXlpLongHeader) != 0;
    // These fields exist only in a long header; in a short page the same bytes already belong to
    // record data, so the flag must be tested first.
    if (long_header && (load_u64_le(chunk + 24) == 0 ||
                        !valid_segment_size(load_u32_le(chunk + 32)) ||
                        load_u32_le(chunk + 36) != kWalPageSize)) {
        problem("invalid PG16 long WAL page header");
    }
    // The flag and the remaining length are compared only when both passed their own checks, so an
    // oversized length is not reported a second time.
    if (ok) {
        if ((info & kXlpFirstIsContRecord) != 0 && rem_len == 0) {
            problem("FIRST_IS_CONTRECORD with zero xlp_rem_len");
        } else if ((info & kXlpFirstIsContRecord) == 0 && rem_len != 0) {
            problem("xlp_rem_len without FIRST_IS_CONTRECORD");
        }
    }
    if (!ok) {
        return false;
    }
    // The entry is written only once the header has passed. A short page carries no system
    // identifier or segment size, so those fields are left for the segment step to fill.
    entry.xlp_info = info;
    entry.timeline = tli;
    entry.page_address = address;
    entry.rem_len = rem_len;
    entry.chunk_index = index;
    if (long_header) {
        entry.system_identifier = load_u64_le(chunk + 24);
        entry.segment_size = load_u32_le(chunk + 32);
        entry.block_size = load_u32_le(chunk + 36);
    }
    entry.page.assign(chunk, chunk + kWalPageSize);
    return true;
}

}  // namespace

// Digits are put in front from the lowest up, so 0x1a3 grows as 3, a3, 1a3. The loop runs at least
// once, which makes zero come out as 0 and not as an empty string.
std::string wal_position_hex(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Compares the same three fields that identify duplicates. Once those are removed no two pages are
// equal in this order, so std::sort gives one definite result although it is not stable.
bool wal_page_order(const WalPageEntry& a, const WalPageEntry& b) {
    return std::tie(a.system_identifier, a.timeline, a.page_address) <
           std::tie(b.system_identifier, b.timeline, b.page_address);
}

std::string wal_chunk_diagnostic(std::uint64_t chunk_index, std::string_view message) {
    std::string text = "WAL chunk " + std::to_string(chunk_index) + ": ";
    text += message;
    return text;
}

WalDecodeResult build_wal_page_inventory(const std::uint8_t* bytes, std::size_t length) {
    WalDecodeResult result;
    // A null pointer with zero length is accepted and gives an empty inventory.
    if (bytes == nullptr && length != 0) {
        result.inventory_diagnostics.push_back("null WAL buffer");
        return result;
    }
    if (length % kWalPageSize != 0) {
        result.inventory_diagnostics.push_back("WAL input is not an exact sequence of 8KB chunks");
        return result;
    }
    // 1-2. Classify each chunk and check the headers of WAL pages.
    result.chunk_count = length / kWalPageSize;
    std::vector<WalPageEntry> accepted;
    for (std::uint64_t i = 0; i < result.chunk_count; ++i) {
        const std::uint8_t* chunk = bytes + i * kWalPageSize;
        // Tested before the magic, or empty chunks would be counted as non-WAL data.
        if (all_zero(chunk, kWalPageSize)) {
            ++result.zero_chunks;
        } else if (load_u16_le(chunk) != kWalPageMagic) {
            ++result.non_wal_chunks;
        } else {
            WalPageEntry entry;
            if (check_chunk(chunk, i, result, entry)) accepted.push_back(std::move(entry));
        }
    }
    // 3. Segments named by long headers.
    std::vector<Segment> segments;
    for (const WalPageEntry& e : accepted) {
        if ((e.xlp_info & kXlpLongHeader) == 0) continue;
        // check_chunk has already rejected a zero segment size, so the division is defined. A page
        // off the boundary defines no segment but stays among the accepted pages.
        if (e.page_address % e.segment_size != 0) {
            result.inventory_diagnostics.push_back(
                wal_chunk_diagnostic(e.chunk_index, "long header is not at segment boundary"));
            continue;
        }
        for (const Segment& s : segments) {
            // A change of size is only reported: the new segment is still added beside the old
            // one, and both can match short pages.
            if (s.system_identifier == e.system_identifier && s.timeline == e.timeline &&
                s.size != e.segment_size) {
                result.inventory_diagnostics.push_back(wal_chunk_diagnostic(
                    e.chunk_index, "segment size changed within WAL system/timeline"));
            }
        }
        segments.push_back({e.system_identifier, e.timeline, e.page_address, e.segment_size});
    }
    // 4. Short pages take the identity of the segment that holds them.
    for (WalPageEntry& e : accepted) {
        if ((e.xlp_info & kXlpLongHeader) != 0) continue;
        const Segment* match = nullptr;
        bool ambiguous = false;
        for (const Segment& s : segments) {
            // The start is compared first so that the unsigned subtraction cannot wrap. A 16 MB
            // segment starting at 0x1000000 covers addresses up to 0x1ffffff.
            if (s.timeline != e.timeline || e.page_address < s.start ||
                e.page_address - s.start >= s.size) {
                continue;
            }
            // Several matches from one system are no conflict, and the last one wins. Once two
            // systems match, no later match clears the ambiguity.
            if (match != nullptr && match->system_identifier != s.system_identifier) {
                ambiguous = true;
            }
            match = &s;
        }
        // A short page that is ambiguous or has no segment is not dropped. It goes on to the
        // duplicate check without a borrowed identity.
        if (ambiguous) {
            result.inventory_diagnostics.push_back(
                wal_chunk_diagnostic(e.chunk_index, "ambiguous WAL system for short page"));
        } else if (match != nullptr) {
            e.system_identifier = match->system_identifier;
            e.segment_size = match->size;
            e.block_size = static_cast<std::uint32_t>(kWalPageSize);
        }
    }
    // 5. Duplicates: the first page of each identity is kept.
    std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>, std::size_t> kept;
    for (WalPageEntry& e : accepted) {
        const auto key = std::make_tuple(e.system_identifier, e.timeline, e.page_address);
        const auto found = kept.find(key);
        if (found == kept.end()) {
            kept.emplace(key, result.pages.size());
            result.pages.push_back(std::move(e));
            continue;
        }
        ++result.duplicate_pages;
        // Only differing bytes make a duplicate a conflict; such a page raises both counters, and
        // the first copy stays.
        if (result.pages[found->second].page != e.page) {
            ++result.conflicting_pages;
            result.inventory_diagnostics.push_back(
                "conflicting WAL page system=" + std::to_string(e.system_identifier) +
                " timeline=" + std::to_string(e.timeline) + " address=0x" + wal_position_hex(e.page_address));
        }
    }
    // 6-7. Order and counters.
    std::sort(result.pages.begin(), result.pages.end(), wal_page_order);
    for (std::size_t i = 0; i < result.pages.size(); ++i) {
        const WalPageEntry& p = result.pages[i];
        if ((p.xlp_info & kXlpFirstIsContRecord) != 0) ++result.continuation_pages;
        if (i > 0) {
            const WalPageEntry& q = result.pages[i - 1];
            // The pages are sorted and unique, so within one system and timeline the difference is
            // positive. Page 0x4000 directly after page 0 differs by 16384 and counts as one gap,
            // however many pages are absent between them.
            if (q.system_identifier == p.system_identifier && q.timeline == p.timeline &&
                p.page_address - q.page_address != kWalPageSize) {
                ++result.address_gaps;
            }
        }
    }
    return result;
}

}  // namespace zediz::internal
