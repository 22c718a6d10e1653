// The two roads of explicit pairing share one per-page step; the file road feeds it from a
// single 8192-byte buffer, the page-list road from its list.

#include "recovery/explicit_pair.h"

#include <cstring>

#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "pgformat/heap_page.h"
#include "recovery/heap_row_decode.h"

namespace zediz::internal {
namespace {

// Every page passes three gates in decode_pair_page (size, heap page check, line pointer check)
// before one of its tuples is decoded, and counters, issues and kept rows gather in a single
// PairRowsResult carried from page to page. Both entry points test the descriptor first and refuse
// with a code. finish() belongs after the last page: it alone sets `ok` to true, and it turns the
// tally of unproven rows into one issue. A cancelled run skips it, so its error code stays in
// place.
constexpr std::uint64_t kTupleHeaderBytes = 23;

// Assembled byte by byte, so `p` needs no alignment and the result is little-endian on any host:
// bytes 34 12 give 0x1234.
std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads up to byte 21 with no length test; the caller gets here only after a successful decode,
// which needs at least 23 bytes.
PairTupleIdentity identity_of(std::uint64_t block, std::uint16_t item, const std::uint8_t* t) {
    PairTupleIdentity id;
    id.block = block;
    id.item = item;
    id.xmin = read_u32(t);
    id.xmax = read_u32(t + 4);
    // The block number is stored as two 16-bit halves, high half first, so it can't be read as one
    // 32-bit value: halves 1 and 2 mean block 65538.
    id.ctid_block = (static_cast<std::uint32_t>(read_u16(t + 12)) << 16) | read_u16(t + 14);
    id.ctid_item = read_u16(t + 16);
    id.infomask2 = read_u16(t + 18);
    id.infomask = read_u16(t + 20);
    return id;
}

// One page of the pairing: checks it, decodes its normal items into `result`. True when the
// page passed the checks.
bool decode_pair_page(std::uint64_t block, const std::uint8_t* page, std::size_t length,
                      const TableDescriptor& descriptor, std::int32_t row_cap,
                      PairRowsResult& result) {
    PairReport& report = result.report;
    // The file road always hands over a full page; this guards the page-list road, whose byte
    // vectors may have any length.
    if (length != kPairPageSize) {
        ++report.damaged_pages;
        report.add_issue("PAIR_PAGE_SIZE_INVALID", block, 0, "");
        return false;
    }
    if (!is_valid_heap_page(page, length)) {
        ++report.damaged_pages;
        report.add_issue("PAIR_PAGE_CORRUPT", block, 0, "");
        return false;
    }
    // One failed check gives up the whole page: none of its items is decoded, and it counts as
    // damaged rather than valid.
    const CatalogPageCheck check = check_catalog_page(page, length);
    if (!check.ok) {
        ++report.damaged_pages;
        report.add_issue("PAIR_LINE_POINTER_INVALID", block, 0, "");
        return false;
    }
    ++report.valid_pages;
    const std::size_t columns = descriptor.columns.size();
    for (const LinePointerItem& lp : check.items) {
        // 1 is LP_NORMAL. Unused, redirected and dead pointers are passed over without touching a
        // counter.
        if (lp.flags != 1) continue;
        // Testing the offset first keeps the unsigned subtraction from wrapping. With offset 8000
        // there are 192 bytes left, so a length of 200 is passed over.
        if (lp.offset > length || lp.length > length - lp.offset) continue;  // checked above
        const std::uint8_t* tuple = page + lp.offset;
        HeapRowDecodeResult decoded = decode_heap_tuple_row(tuple, lp.length, descriptor);
        if (decoded.ok) {
            ++report.decoded_tuple_versions;
            ++report.visibility_unproven_rows;
            // The decoder accepts a tuple with fewer attributes than the table has columns and
            // fills the rest with NULL. With 3 stored of 5 defined, the row is kept and the issue
            // tells the reader that its tail was not stored.
            if ((read_u16(tuple + 18) & 0x07FFu) < columns) {
                report.add_issue("PAIR_OLD_NATTS_TRAILING_NULL", block, lp.item_number, "");
            }
            // The cap limits what is kept, not what is counted: with a cap of 2 the third row
            // still raises the counters. Both vectors grow together, so index n names the same
            // tuple in each.
            if (row_cap < 1 || result.rows.size() < static_cast<std::size_t>(row_cap)) {
                result.rows.push_back(std::move(decoded.cells));
                result.tuple_identities.push_back(identity_of(block, lp.item_number, tuple));
            }
            continue;
        }
        ++report.skipped_tuple_versions;
        // The order of these cases matters. The decoder names only the TOAST cause itself (its
        // message is the column name); the others are worked out here, and the length test must
        // come before bytes 18 and 19 are read.
        if (decoded.failure == RowDecodeFailure::external_toast_unavailable) {
            ++report.external_toast_rows_skipped;
            report.add_issue("PAIR_TOAST_SOURCE_MISSING", block, lp.item_number, decoded.message);
        } else if (lp.length < kTupleHeaderBytes) {
            report.add_issue("PAIR_TUPLE_HEADER_INVALID", block, lp.item_number, "");
        } else if ((read_u16(tuple + 18) & 0x07FFu) == columns) {
            // The attribute count fits the definition, so the cause lies elsewhere in the tuple.
            report.add_issue("PAIR_DATUM_DECODE_FAILED", block, lp.item_number, "");
        } else {
            // Covers too many attributes as well as too few, such as a tuple that lacks a column
            // with a stored default.
            report.add_issue("PAIR_NATTS_MISMATCH", block, lp.item_number, "");
        }
    }
    return true;
}

void report_page_progress(std::uint64_t index, std::uint64_t count,
                          const PairProgressFunction& progress) {
    // Reports every 128th page and the last one: 300 pages give indexes 0, 128, 256 and 299. The
    // callers ask only for pages that passed the checks.
    if (progress && (index % 128 == 0 || index + 1 == count)) {
        progress(static_cast<double>(index + 1) * 100.0 / static_cast<double>(count),
                 "recovering data");
    }
}

// Sound pages without any rows still count as success; no sound page at all, which includes empty
// input, is an error.
void finish(PairRowsResult& result) {
    if (result.report.valid_pages == 0) {
        result.ok = false;
        result.error = "PAIR_NO_VALID_HEAP_PAGE";
        return;
    }
    if (result.report.visibility_unproven_rows > 0) {
        // Pushed directly because add_issue counts one occurrence at a time, while the full tally
        // is already known here.
        result.report.issues.push_back(PairIssue{"PAIR_VISIBILITY_UNPROVEN_NO_CATALOG_WAL",
                                                 result.report.visibility_unproven_rows, 0, 0, ""});
    }
    result.ok = true;
}

// The page-list road also takes descriptors built from a scanned catalog; the file road below
// insists on a user-supplied definition.
bool accepted_for_pages(const TableDescriptor& d) {
    return (d.sql_identity_source == "user_ddl" || d.sql_identity_source == "scan_s2b_catalog") &&
           d.is_complete();
}

PairRowsResult refused(std::string code) {
    PairRowsResult r;
    r.error = std::move(code);
    return r;
}

}  // namespace

PairRowsResult decode_explicit_pair_pages(const std::vector<PairPage>& pages,
                                          const TableDescriptor& descriptor, std::int32_t row_cap,
                                          const PairCancelCheck& cancel,
                                          const PairProgressFunction& progress) {
    if (!accepted_for_pages(descriptor)) return refused("PAIR_DDL_UNSUPPORTED");
    PairRowsResult result;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (cancel && cancel()) {
            // Rows and counters gathered so far stay in the result, though `ok` is false.
            result.ok = false;
            result.error = "PAIR_CANCELLED";
            return result;
        }
        const PairPage& page = pages[i];
        if (decode_pair_page(page.block, page.bytes.data(), page.bytes.size(), descriptor, row_cap,
                             result)) {
            report_page_progress(i, pages.size(), progress);
        }
    }
    finish(result);
    return result;
}

PairRowsResult recover_explicit_pair_rows(std::string_view utf8_path,
                                          const TableDescriptor& descriptor, std::int32_t row_cap,
                                          const PairCancelCheck& cancel,
                                          const PairProgressFunction& progress) {
    if (utf8_path.empty() || descriptor.relation_mapping_source != "user_explicit_pair" ||
        descriptor.sql_identity_source != "user_ddl" ||
        descriptor.descriptor_source != "user_ddl" || !descriptor.is_complete()) {
        return refused("PAIR_DDL_UNSUPPORTED");
    }
    platform::UniqueFd fd;
    try {
        fd = platform::open_at(platform::kNoHandle, utf8_to_path(utf8_path), platform::kOpenRead);
    } catch (const std::invalid_argument&) {
        // The contract promises refusals as values, so this exception must not leave the function.
        return refused("PAIR_SOURCE_OPEN_FAILED");  // a path holding a NUL byte
    }
    platform::FileStatus status;
    // The handle is tested before it is queried, and a negative size is turned away before the
    // cast would make it huge.
    if (!fd.valid() || !platform::status_of_handle(fd.get(), status) || status.size < 0) {
        return refused("PAIR_SOURCE_OPEN_FAILED");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.size);
    // A file of 20000 bytes gives 2 whole pages and 3616 trailing bytes; the trailing issue then
    // names block 2, the first incomplete one.
    const std::uint64_t pages = size / kPairPageSize;
    const std::uint64_t rest = size % kPairPageSize;

    // What a failure before decoding leaves: no rows, only the trailing bytes.
    PairRowsResult before;
    before.report.trailing_bytes = rest;
    if (rest != 0) before.report.add_issue("PAIR_TRAILING_BYTES", pages, 0, "");

    // Rows collect here, but a failed read or a cancel before a read returns `before` instead,
    // which drops even pages already decoded.
    PairRowsResult result;
    std::uint8_t buffer[kPairPageSize];
    for (std::uint64_t k = 0; k < pages; ++k) {
        if (cancel && cancel()) {
            before.error = "PAIR_CANCELLED";
            return before;
        }
        std::size_t got = 0;
        if (!platform::read_at(fd.get(), k * kPairPageSize, buffer, kPairPageSize, &got) ||
            got != kPairPageSize) {
            before.error = "PAIR_SOURCE_OPEN_FAILED";
            return before;
        }
        // A cancel seen after the read takes the other way out: it leaves the loop, keeps the rows
        // of earlier pages and still passes through the trailing-bytes step below.
        if (cancel && cancel()) {
            result.ok = false;
            result.error = "PAIR_CANCELLED";
            break;
        }
        if (decode_pair_page(k, buffer, kPairPageSize, descriptor, row_cap, result)) {
            report_page_progress(k, pages, progress);
        }
    }
    // An error here can only be the cancel; finish() would overwrite it. The trailing issue is
    // added afterwards so that it stays last.
    if (result.error.empty()) finish(result);
    result.report.trailing_bytes = rest;
    if (rest != 0) result.report.add_issue("PAIR_TRAILING_BYTES", pages, 0, "");
    return result;
}

}  // namespace zediz::internal
