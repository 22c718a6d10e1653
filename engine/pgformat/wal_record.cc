#include "pgformat/wal_record.h"

#include <algorithm>

#include "pgformat/crc32c.h"
#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::size_t kRecordHeaderSize = 24;

std::uint64_t align8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

std::uint64_t page_start(std::uint64_t position) { return position - position % kWalPageSize; }

const WalPageEntry* find_page(const WalPageMap& pages, std::uint64_t system_identifier,
                              std::uint32_t timeline, std::uint64_t address) {
    const auto it = pages.find({system_identifier, timeline, address});
    return it == pages.end() ? nullptr : it->second;
}

bool continues_record(const WalPageEntry& page) {
    return (page.xlp_info & kXlpFirstIsContRecord) != 0 || page.rem_len != 0;
}

// Decodes one run of consecutive pages [run_begin, run_end) into `result`.
void decode_run(const WalPageMap& map, const std::vector<WalPageEntry>& pages,
                std::size_t run_begin, std::size_t run_end, bool tolerate_backward_links,
                WalDecodeResult& result) {
    const WalPageEntry& first = pages[run_begin];
    const std::uint64_t sysid = first.system_identifier;
    const std::uint32_t tli = first.timeline;
    const std::uint64_t end = pages[run_end - 1].page_address + kWalPageSize;
    auto fail_run = [&result](std::uint64_t& counter, std::string text) {
        ++counter;
        result.decode_diagnostics.push_back(std::move(text));
    };
    std::uint64_t p = 0;
    std::string error;
    if (!skip_initial_continuation(map, first, p, error)) {
        fail_run(result.assembly_errors, error);
        return;
    }
    bool have_previous = false;
    std::uint64_t previous_start = 0;
    while (p + 4 <= end) {
        if (p % kWalPageSize == 0) {
            if (const WalPageEntry* page = find_page(map, sysid, tli, p)) {
                if (continues_record(*page)) {
                    fail_run(result.assembly_errors, "unexpected continuation page at record boundary");
                    return;
                }
                p += page->header_size();
            }
        }
        if (p >= end || find_page(map, sysid, tli, page_start(p)) == nullptr) {
            return;
        }
        std::vector<std::uint8_t> bytes;
        bool crossed = false;
        std::uint64_t after = 0;
        if (!assemble_wal_record(map, sysid, tli, p, 4, bytes, crossed, after, error)) {
            fail_run(result.assembly_errors, error);
            return;
        }
        const std::uint32_t total = load_u32_le(bytes.data());
        if (total == 0) {
            result.end_position = p;  // the end of the WAL written so far
            return;
        }
        if (total < kRecordHeaderSize || total > kWalMaxRecordLength) {
            result.decode_diagnostics.push_back("invalid xl_tot_len=" + std::to_string(total) +
                                                " at 0x" + wal_position_hex(p));
            return;
        }
        WalRecord record;
        if (!assemble_wal_record(map, sysid, tli, p, total, record.record_bytes,
                                 record.crossed_page, after, error)) {
            fail_run(result.assembly_errors, error);
            return;
        }
        const std::uint8_t* h = record.record_bytes.data();
        record.system_identifier = sysid;
        record.timeline = tli;
        record.start_position = p;
        record.xl_tot_len = total;
        record.xl_xid = load_u32_le(h + 4);
        record.xl_prev = load_u64_le(h + 8);
        record.xl_info = h[16];
        record.xl_rmid = h[17];
        record.xl_crc = load_u32_le(h + 20);
        std::uint32_t crc = crc32c_update(0xFFFFFFFFu, h + kRecordHeaderSize,
                                          total - kRecordHeaderSize);
        record.computed_crc = ~crc32c_update(crc, h, 20);
        if (record.computed_crc != record.xl_crc) {
            fail_run(result.crc_mismatches, "CRC32C mismatch at 0x" + wal_position_hex(p));
            return;
        }
        if (!decode_wal_record_body(record, error)) {
            fail_run(result.decode_failures,
                     "WAL decode failed at 0x" + wal_position_hex(p) + ": " + error);
            return;
        }
        bool link_ok;
        if (!have_previous) {
            link_ok = record.xl_prev == 0 || record.xl_prev < p;
        } else if (record.xl_prev == previous_start) {
            link_ok = true;
        } else {
            link_ok = tolerate_backward_links && record.xl_prev < p;
            record.prev_link_unverified = link_ok;
        }
        if (!link_ok) {
            fail_run(result.prev_link_mismatches, "xl_prev chain mismatch at 0x" + wal_position_hex(p));
            return;
        }
        if (record.crossed_page) {
            // The last page's xlp_rem_len is what of this record it holds.
            const WalPageEntry* last = find_page(map, sysid, tli, page_start(after - 1));
            record.next_position = page_start(after - 1) + last->header_size() + align8(last->rem_len);
        } else {
            record.next_position = p + align8(total);
        }
        p = record.next_position;
        previous_start = record.start_position;
        have_previous = true;
        result.records.push_back(std::move(record));
    }
}

}  // namespace

bool check_record_boundary_page(const WalPageMap& pages, std::uint64_t system_identifier,
                                std::uint32_t timeline, std::uint64_t& position,
                                std::string& error) {
    if (position % kWalPageSize != 0) return true;
    const WalPageEntry* page = find_page(pages, system_identifier, timeline, position);
    if (page == nullptr) return true;
    if (continues_record(*page)) {
        error = "unexpected continuation page at record boundary";
        return false;
    }
    position += page->header_size();
    return true;
}

bool skip_initial_continuation(const WalPageMap& pages, const WalPageEntry& first,
                               std::uint64_t& position, std::string& error) {
    const std::size_t h = first.header_size();
    std::uint64_t boundary;
    if ((first.xlp_info & kXlpFirstIsContRecord) == 0) {
        if (first.rem_len != 0) {
            error = "xlp_rem_len without FIRST_IS_CONTRECORD";
            return false;
        }
        boundary = first.page_address + h;
    } else {
        std::uint64_t remaining = first.rem_len;
        if (remaining == 0) {
            error = "FIRST_IS_CONTRECORD with zero xlp_rem_len";
            return false;
        }
        const WalPageEntry* page = &first;
        while (remaining > kWalPageSize - page->header_size()) {
            const std::uint64_t next_remaining = remaining - (kWalPageSize - page->header_size());
            const WalPageEntry* next = find_page(pages, first.system_identifier, first.timeline,
                                                 page->page_address + kWalPageSize);
            if (next == nullptr) {
                error = "missing page while skipping initial continuation";
                return false;
            }
            if ((next->xlp_info & kXlpFirstIsContRecord) == 0 || next->rem_len != next_remaining) {
                error = "initial continuation chain mismatch";
                return false;
            }
            page = next;
            remaining = next_remaining;
        }
        boundary = page->page_address + page->header_size() + align8(remaining);
    }
    if (!check_record_boundary_page(pages, first.system_identifier, first.timeline, boundary,
                                    error)) {
        return false;
    }
    position = boundary;
    return true;
}

bool assemble_wal_record(const WalPageMap& pages, std::uint64_t system_identifier,
                         std::uint32_t timeline, std::uint64_t position, std::uint32_t length,
                         std::vector<std::uint8_t>& bytes, bool& crossed_page,
                         std::uint64_t& end_position, std::string& error) {
    bytes.clear();
    crossed_page = false;
    if (length == 0) {
        end_position = position;
        return true;
    }
    const WalPageEntry* page = find_page(pages, system_identifier, timeline, page_start(position));
    if (page == nullptr) {
        error = "missing WAL page while assembling record";
        return false;
    }
    std::size_t offset = position % kWalPageSize;
    if (offset < page->header_size()) {
        error = "record pointer overlaps WAL page header";
        return false;
    }
    bytes.reserve(std::min<std::size_t>(length, 4 * kWalPageSize));  // grows only with real pages
    std::uint32_t wanted = length;
    while (true) {
        const std::size_t take = std::min<std::size_t>(wanted, kWalPageSize - offset);
        bytes.insert(bytes.end(), page->page.begin() + offset, page->page.begin() + offset + take);
        wanted -= static_cast<std::uint32_t>(take);
        if (wanted == 0) {
            end_position = page->page_address + offset + take;
            return true;
        }
        crossed_page = true;
        const WalPageEntry* next = find_page(pages, system_identifier, timeline,
                                             page->page_address + kWalPageSize);
        if (next == nullptr) {
            error = "missing continuation WAL page";
            return false;
        }
        if ((next->xlp_info & kXlpFirstIsContRecord) == 0 || next->rem_len != wanted) {
            error = "continuation flag/xlp_rem_len mismatch";
            return false;
        }
        page = next;
        offset = page->header_size();
    }
}

WalDecodeResult decode_wal_records(const std::uint8_t* bytes, std::size_t length,
                                   bool tolerate_backward_links) {
    WalDecodeResult result = build_wal_page_inventory(bytes, length);
    if (!result.inventory_diagnostics.empty() || result.conflicting_pages != 0 ||
        result.pages.empty()) {
        result.decode_diagnostics.push_back("WAL page inventory is not parseable");
        return result;
    }
    WalPageMap map;
    for (const WalPageEntry& page : result.pages) {
        map.emplace(WalPageKey{page.system_identifier, page.timeline, page.page_address}, &page);
    }
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= result.pages.size(); ++i) {
        const bool run_ends =
            i == result.pages.size() ||
            result.pages[i].system_identifier != result.pages[i - 1].system_identifier ||
            result.pages[i].timeline != result.pages[i - 1].timeline ||
            result.pages[i].page_address != result.pages[i - 1].page_address + kWalPageSize;
        if (run_ends) {
            decode_run(map, result.pages, begin, i, tolerate_backward_links, result);
            begin = i;
        }
    }
    return result;
}

WalDecodeResult decode_wal_buffer(const std::vector<std::uint8_t>& bytes) {
    return decode_wal_records(bytes.data(), bytes.size(), true);
}

}  // namespace zediz::internal
