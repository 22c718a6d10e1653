#pragma once
// Explicit heap pairing: a raw file of 8192-byte heap pages decoded against a table
// definition the user supplied. Nothing about the file is proven (no catalog identity, no
// transaction status, no TOAST relation): every sound line pointer of every sound page is
// decoded as it stands, dead and aborted versions included, and what does not decode is
// counted by cause in a PairReport.
//
// Contract: refusals are values (`ok` false and a PAIR_* code in `error`), never exceptions
// for bad input. No TOAST context is installed: inline-compressed values expand without one,
// an external value leaves its tuple undecoded ("PAIR_TOAST_SOURCE_MISSING"). Runs on the
// caller's thread and keeps no state; the cancel check is the only link to other threads.
// The file road streams: one descriptor, one 8192-byte buffer, memory bounded by the rows
// kept, never by the file's size.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"

namespace zediz::internal {

inline constexpr std::size_t kPairPageSize = 8192;

struct PairTupleIdentity {
    std::uint64_t block = 0;
    std::uint16_t item = 0;
    std::uint32_t xmin = 0;
    std::uint32_t xmax = 0;
    std::uint32_t ctid_block = 0;
    std::uint16_t ctid_item = 0;
    std::uint16_t infomask = 0;
    std::uint16_t infomask2 = 0;
    std::string visibility_kind = "unproven_no_catalog_wal";
};

struct PairIssue {
    std::string code;
    std::uint64_t count = 0;
    std::uint64_t sample_block = 0;
    std::uint16_t sample_item = 0;
    std::string sample_column;
};

struct PairReport {
    std::uint64_t valid_pages = 0;
    std::uint64_t damaged_pages = 0;
    std::uint64_t decoded_tuple_versions = 0;
    std::uint64_t skipped_tuple_versions = 0;
    std::uint64_t visibility_unproven_rows = 0;
    std::uint64_t external_toast_rows_skipped = 0;
    std::uint64_t trailing_bytes = 0;
    std::vector<PairIssue> issues;  // in order of first occurrence, one per code

    // Counts one more occurrence of `code`; the first occurrence keeps the sample.
    void add_issue(std::string_view code, std::uint64_t block, std::uint16_t item,
                   std::string_view column);
};

struct PairRowsResult {
    bool ok = false;
    std::vector<RecoveredRow> rows;                   // page order, then item order
    std::vector<PairTupleIdentity> tuple_identities;  // one per kept row
    PairReport report;
    std::string error;  // a PAIR_* code when !ok
};

using PairCancelCheck = std::function<bool()>;
using PairProgressFunction = std::function<void(double percent, const std::string& message)>;

struct PairPage {
    std::uint64_t block = 0;
    std::vector<std::uint8_t> bytes;
};

// Decodes `pages` (the rescue tables' road). `row_cap` below 1 keeps every row.
PairRowsResult decode_explicit_pair_pages(const std::vector<PairPage>& pages,
                                          const TableDescriptor& descriptor, std::int32_t row_cap,
                                          const PairCancelCheck& cancel,
                                          const PairProgressFunction& progress);

// Reads the file at `utf8_path` page by page and decodes it as decode_explicit_pair_pages
// would decode all its whole pages; the bytes after the last whole page are reported as
// "PAIR_TRAILING_BYTES" (last among the issues). A page that cannot be read whole, or a
// cancel before a read, gives no rows.
PairRowsResult recover_explicit_pair_rows(std::string_view utf8_path,
                                          const TableDescriptor& descriptor, std::int32_t row_cap,
                                          const PairCancelCheck& cancel,
                                          const PairProgressFunction& progress);

// The report as one single-line JSON object (PairReportJson).
std::string format_pair_report_json(const PairReport& report);

}  // namespace zediz::internal
