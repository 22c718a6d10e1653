#pragma once
// Taking one PostgreSQL 16 user-table heap tuple apart into a RecoveredRow, against the
// table's descriptor. Exact or nothing: a tuple that does not match its descriptor byte for
// byte gives no row, never a partial one. Visibility is the caller's business.
//
// Thread-safety: runs on the caller's thread; the only shared state touched is the calling
// thread's installed ToastRecoveryContext (its current column, and a failure mark when an
// external value cannot be fetched). Never throws for bad data; never logs.

#include <cstdint>
#include <string>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"

namespace zediz::internal {

enum class RowDecodeFailure : std::int32_t {
    none = 0,
    // The tuple cannot be parsed exactly against the descriptor (header, offsets, lengths,
    // alignment letters, trailing bytes, a missing-value column after the stored ones).
    malformed = 1,
    // A live column holds an external on-disk TOAST pointer and the thread has no context
    // that could fetch it.
    external_toast_unavailable = 2,
};

struct HeapRowDecodeResult {
    bool ok = false;
    RecoveredRow cells;  // empty unless ok
    RowDecodeFailure failure = RowDecodeFailure::none;
    std::string message;  // the column's name for external_toast_unavailable; else empty
};

// tuple: the whole line-pointer span (header included), length bytes. Column i of the
// descriptor describes attribute i + 1. An external value whose fetch fails is not a failure
// here: the installed context is marked failed and the cell holds empty text, so callers must
// read the context after every tuple.
HeapRowDecodeResult decode_heap_tuple_row(const std::uint8_t* tuple, std::uint64_t length,
                                          const TableDescriptor& descriptor);

}  // namespace zediz::internal
