#pragma once
// Preview pages: the JSON document (PreviewPageJson) with which the UI shows one table's held
// rows: the table's identity and proof state, its live column names, one page of rows and the
// number of rows held. Built in memory from the descriptor and the rows; no file, no SQL.
//
// Contract: the document, or empty text when a row of the page has no cells or lacks a cell
// for a live column (never a partial document). Cells are matched to live columns by name,
// byte for byte, first match wins. Strings go through escape_json_string, so bytes that are
// not valid UTF-8 are copied unchanged. Allocation failures propagate. No state, no locks:
// the caller keeps the inputs stable for the call.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"

namespace zediz::internal {

// The rows held for one table's preview, in recovery order.
using PreviewRows = std::vector<RecoveredRow>;
// Preview rows by table id.
using PreviewRowsMap = std::map<std::string, PreviewRows>;

// Rows [min(offset, n), min(offset + limit, n)) of `rows` as one single-line JSON object.
std::string format_preview_page_json(const TableDescriptor& descriptor, const PreviewRows& rows,
                                     std::uint32_t offset, std::uint32_t limit);

}  // namespace zediz::internal
