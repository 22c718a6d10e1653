/*
 * Turns a byte buffer of WAL pages into checked, decoded records. The page inventory is built
 * first, its pages are indexed by identity and address, and each run of consecutive pages is then
 * decoded front to back through the lookup. For a record, the length field is gathered alone, then
 * the whole record across its pages, and checksum, body and back link are checked in that order
 * before it is appended. A failure ends its run only; later runs still decode. The index points
 * into the result's page vector, which must stay unchanged while decoding.
 */
#include "pgformat/wal_record.h"

#include <algorithm>

#include "pgformat/crc32c.h"
#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::size_t kRecordHeaderSize = 24;

// Rounds up to the next multiple of 8, where records start: 57 becomes 64, and 64 stays 64.
std::uint64_t align8(std::uint64_t v) { return (v + 7) & ~std::uint64_t{7}; }

std::uint64_t page_start(std::uint64_t position) { return position - position % kWalPageSize; }

// Either sign is enough, so a page whose flag and remaining length disagree is also refused where
// a new record should start.
bool continues_record(const WalPageEntry& page) {
    return (page.xlp_info & kXlpFirstIsContRecord) != 0 || page.rem_len != 0;
}

}  // namespace

const WalPageEntry* WalPageMapLookup::find(std::uint64_t system_identifier, std::uint32_t timeline,
                                           std::uint64_t address) {
    const auto it = pages_.find({system_identifier, timeline, address});
    return it == pages_.end() ? nullptr : it->second;
}

void decode_wal_run_piece(WalPageLookup& pages, WalRunDecodeState& state, std::uint64_t piece_end,
                          bool tolerate_backward_links, WalDecodeResult& result) {
    if (state.finished) return;
    const std::uint64_t sysid = state.system_identifier;
    const std::uint32_t tli = state.timeline;
    const std::uint64_t end = state.end_address;
    auto finish = [&state] { state.finished = true; };
    // Records already appended stay in the result; the one in hand is dropped, and the run cannot
    // be resumed.
    auto fail_run = [&](std::uint64_t& counter, std::string text) {
        ++counter;
        result.decode_diagnostics.push_back(std::move(text));
        finish();
    };
    std::string error;
    if (!state.started) {
        const WalPageEntry* first = pages.find(sysid, tli, state.first_address);
        if (first == nullptr) return finish();
        std::uint64_t boundary = 0;
        if (!skip_initial_continuation(pages, sysid, tli, *first, boundary, error)) {
            return fail_run(result.assembly_errors, error);
        }
        state.position = boundary;
        state.started = true;
    }
    // A reference, so whichever return is taken leaves the state at the position reached, ready
    // for the next piece.
    std::uint64_t& p = state.position;
    while (true) {
        // Tested before piece_end, so a run whose last piece ends at the run's end is marked
        // finished instead of waiting for another piece.
        if (p + 4 > end) return finish();
        if (p >= piece_end) return;  // the next piece continues here
        // A boundary can fall exactly on a page start, where the page header comes first: 0x4000
        // with a long header moves to 0x4028.
        if (p % kWalPageSize == 0) {
            if (const WalPageEntry* page = pages.find(sysid, tli, p)) {
                if (continues_record(*page)) {
                    return fail_run(result.assembly_errors,
                                    "unexpected continuation page at record boundary");
                }
                p += page->header_size();
            }
        }
        // A page missing between records ends the run quietly; one missing inside a record is an
        // assembly error.
        if (p >= end || pages.find(sysid, tli, page_start(p)) == nullptr) return finish();
        std::vector<std::uint8_t> bytes;
        bool crossed = false;
        std::uint64_t after = 0;
        if (!assemble_wal_record(pages, sysid, tli, p, 4, bytes, crossed, after, error)) {
            return fail_run(result.assembly_errors, error);
        }
        const std::uint32_t total = load_u32_le(bytes.data());
        // Runs that reach this marker overwrite end_position, so the last such run decides its
        // value.
        if (total == 0) {
            result.end_position = p;  // the end of the WAL written so far
            return finish();
        }
        // The lower bound also keeps the subtraction of the header size below from wrapping
        // around.
        if (total < kRecordHeaderSize || total > kWalMaxRecordLength) {
            result.decode_diagnostics.push_back("invalid xl_tot_len=" + std::to_string(total) +
                                                " at 0x" + wal_position_hex(p));
            return finish();
        }
        WalRecord record;
        if (!assemble_wal_record(pages, sysid, tli, p, total, record.record_bytes,
                                 record.crossed_page, after, error)) {
            return fail_run(result.assembly_errors, error);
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
        // The running value is carried from the body into the header's first 20 bytes and inverted
        // only at the end. The stored checksum itself is left out. A record of just 24 bytes makes
        // the first step cover zero bytes.
        std::uint32_t crc =
            crc32c_update(0xFFFFFFFFu, h + kRecordHeaderSize, total - kRecordHeaderSize);
        record.computed_crc = ~crc32c_update(crc, h, 20);
        if (record.computed_crc != record.xl_crc) {
            return fail_run(result.crc_mismatches, "CRC32C mismatch at 0x" + wal_position_hex(p));
        }
        if (!decode_wal_record_body(record, error)) {
            return fail_run(result.decode_failures,
                            "WAL decode failed at 0x" + wal_position_hex(p) + ": " + error);
        }
        // The first record's predecessor lies before the run, so its link can only be tested for
        // pointing backwards. Later links must name the record just decoded; with tolerance on, a
        // link to another lower position passes but is marked.
        bool link_ok;
        if (!state.have_previous) {
            link_ok = record.xl_prev == 0 || record.xl_prev < p;
        } else if (record.xl_prev == state.previous_start) {
            link_ok = true;
        } else {
            link_ok = tolerate_backward_links && record.xl_prev < p;
            record.prev_link_unverified = link_ok;
        }
        if (!link_ok) {
            return fail_run(result.prev_link_mismatches,
                            "xl_prev chain mismatch at 0x" + wal_position_hex(p));
        }
        // Page headers inside the record are not part of its length, so the next start is worked
        // out from the last page. With after - 1 a record ending exactly at a page's end still
        // finds that page. A short-header page at 0x4000 holding 100 bytes gives 0x4000 + 24 + 104
        // = 0x4080.
        if (record.crossed_page) {
            // The last page's xlp_rem_len is what of this record it holds.
            const WalPageEntry* last = pages.find(sysid, tli, page_start(after - 1));
            if (last == nullptr) {
                return fail_run(result.assembly_errors, "missing continuation WAL page");
            }
            record.next_position =
                page_start(after - 1) + last->header_size() + align8(last->rem_len);
        } else {
            record.next_position = p + align8(total);
        }
        p = record.next_position;
        state.previous_start = record.start_position;
        state.have_previous = true;
        result.records.push_back(std::move(record));
    }
}

bool check_record_boundary_page(WalPageLookup& pages, std::uint64_t system_identifier,
                                std::uint32_t timeline, std::uint64_t& position,
                                std::string& error) {
    if (position % kWalPageSize != 0) return true;
    const WalPageEntry* page = pages.find(system_identifier, timeline, position);
    // Success does not prove that the page exists: a missing one leaves the position unmoved for
    // the caller's own lookup to notice.
    if (page == nullptr) return true;
    if (continues_record(*page)) {
        error = "unexpected continuation page at record boundary";
        return false;
    }
    position += page->header_size();
    return true;
}

bool skip_initial_continuation(WalPageLookup& pages, std::uint64_t system_identifier,
                               std::uint32_t timeline, const WalPageEntry& first,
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
        // Follows a record that fills whole pages. With 10000 bytes remaining on a short-header
        // page, 8168 lie there and the next page must state 1832, giving a boundary at its offset
        // 24 + 1832 = 1856. Exactly 8168 stays out of the loop and yields the next page's start.
        while (remaining > kWalPageSize - page->header_size()) {
            const std::uint64_t next_remaining = remaining - (kWalPageSize - page->header_size());
            const WalPageEntry* next =
                pages.find(system_identifier, timeline, page->page_address + kWalPageSize);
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
    // Moves a boundary at a page start past that header, so the decode loop does not skip it a
    // second time.
    if (!check_record_boundary_page(pages, system_identifier, timeline, boundary, error)) {
        return false;
    }
    position = boundary;
    return true;
}

bool assemble_wal_record(WalPageLookup& pages, std::uint64_t system_identifier,
                         std::uint32_t timeline, std::uint64_t position, std::uint32_t length,
                         std::vector<std::uint8_t>& bytes, bool& crossed_page,
                         std::uint64_t& end_position, std::string& error) {
    bytes.clear();
    crossed_page = false;
    if (length == 0) {
        end_position = position;
        return true;
    }
    const WalPageEntry* page = pages.find(system_identifier, timeline, page_start(position));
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
        const WalPageEntry* next =
            pages.find(system_identifier, timeline, page->page_address + kWalPageSize);
        if (next == nullptr) {
            error = "missing continuation WAL page";
            return false;
        }
        // wanted is already reduced by what was taken: a 300-byte record at offset 8088 takes 104
        // bytes, so the next page must state 196.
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
    WalPageMapLookup lookup(map);
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= result.pages.size(); ++i) {
        // Neighbours are compared, so the pages must be in address order; the extra turn at i ==
        // size closes the last run. Pages at 0x2000, 0x4000 and 0x8000 give the runs 0x2000 to
        // 0x6000 and 0x8000 to 0xA000.
        const bool run_ends =
            i == result.pages.size() ||
            result.pages[i].system_identifier != result.pages[i - 1].system_identifier ||
            result.pages[i].timeline != result.pages[i - 1].timeline ||
            result.pages[i].page_address != result.pages[i - 1].page_address + kWalPageSize;
        if (run_ends) {
            // A fresh state per run keeps back links from being compared across a gap.
            WalRunDecodeState state;
            state.system_identifier = result.pages[begin].system_identifier;
            state.timeline = result.pages[begin].timeline;
            state.first_address = result.pages[begin].page_address;
            state.end_address = result.pages[i - 1].page_address + kWalPageSize;
            decode_wal_run_piece(lookup, state, UINT64_MAX, tolerate_backward_links, result);
            begin = i;
        }
    }
    return result;
}

WalDecodeResult decode_wal_buffer(const std::vector<std::uint8_t>& bytes) {
    return decode_wal_records(bytes.data(), bytes.size(), true);
}

}  // namespace zediz::internal
