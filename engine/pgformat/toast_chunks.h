#pragma once
// TOAST chunk tuples of PostgreSQL 16 and the reassembly of one value from them.
//
// Chunk tuple (a heap tuple of the TOAST relation), as accepted here:
//   +0..23   heap tuple header: 3 attributes (t_infomask2 & 0x7FF), t_hoff 24, neither
//            HEAP_HASNULL (0x1) nor 0x8 in t_infomask
//   +24  u32 chunk_id    the value id (va_valueid of the external pointer)
//   +28  i32 chunk_seq   0, 1, 2, ...
//   +32      chunk_data  a varlena with a one-byte header or an uncompressed four-byte
//                        header, ending exactly at the end of the tuple
// A value's stored bytes are cut into chunks of 1996 bytes (the last one shorter).
//
// Every check answers with a fixed reason code; nothing raises or logs. Pure; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pgformat/tuple_header_summary.h"

namespace zediz::internal {

inline constexpr std::uint32_t kToastChunkSize = 1996;

struct ToastChunkTuple {
    bool ok = false;
    std::uint32_t chunk_id = 0;
    std::int32_t chunk_seq = -1;
    const std::uint8_t* data = nullptr;  // into the tuple; valid while the tuple is
    std::uint32_t data_length = 0;
    std::string reason;  // empty when ok
};

ToastChunkTuple parse_toast_chunk_tuple(const std::uint8_t* tuple, std::uint32_t length);

// 0 eligible, 1 ineligible, 2 unproven.
struct ToastTupleVerdict {
    int verdict = 2;
    std::string reason;
    TupleHeaderSummary header;  // xmin, xmax, infomask(2), t_ctid and whether it is the tuple's own
};

// The visibility of a chunk tuple of a direct (data-directory) source, from its hint bits:
// lineage_covers_page says whether the parent's lineage covers the chunk's page.
ToastTupleVerdict classify_toast_tuple_visibility(bool lineage_covers_page,
                                                  std::uint32_t page_block,
                                                  const std::uint8_t* tuple, std::uint32_t length,
                                                  std::uint32_t page_count,
                                                  std::uint16_t item_number);

struct ToastChunkResult {
    bool ok = false;
    std::vector<std::uint8_t> bytes;  // exactly the external size when ok
    std::string reason;
};

// The value of external_size bytes from its chunks by chunk_seq: exactly chunks 0..f of
// 1996 bytes (the last one the rest). fragment_source selects the fragment collector's codes.
ToastChunkResult assemble_toast_chunks(const std::map<std::int32_t, std::vector<std::uint8_t>>& chunks,
                                       std::uint32_t external_size, bool fragment_source);

}  // namespace zediz::internal
