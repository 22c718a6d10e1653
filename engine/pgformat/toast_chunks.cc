/*
 * Handles out-of-line values in three independent steps: decoding one chunk tuple, judging that
 * tuple's header, and joining collected chunks into the stored value. The functions do not call
 * one another, so the caller carries chunk bytes from the first to the last and applies the
 * verdict itself. Refusals are reported through a reason text in the result. A decoded chunk
 * points into the caller's tuple buffer and is valid only as long as that buffer, while the joined
 * value owns its bytes.
 */
#include "pgformat/toast_chunks.h"

#include <cstring>
#include <new>

namespace zediz::internal {

namespace {

// Copying through memcpy allows a field at an unaligned address; the value is taken in the host's
// byte order.
template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Clears the data view but keeps a chunk id and sequence already decoded, so a refused tuple can
// still be identified.
ToastChunkTuple refused(ToastChunkTuple t, const char* reason) {
    t.ok = false;
    t.data = nullptr;
    t.data_length = 0;
    t.reason = reason;
    return t;
}

}  // namespace

ToastChunkTuple parse_toast_chunk_tuple(const std::uint8_t* tuple, std::uint32_t length) {
    ToastChunkTuple t;
    // The minimum of 34 is a 24-byte header, two 4-byte keys, a one-byte length header and one
    // byte of data.
    if (tuple == nullptr || length < 34 || length > 8192) {
        return refused(t, "toast_tuple_length_invalid");
    }
    const std::uint16_t infomask2 = load<std::uint16_t>(tuple + 18);
    const std::uint16_t infomask = load<std::uint16_t>(tuple + 20);
    // Three attributes, a 24-byte header and no null bitmap are what place the columns at offsets
    // 24, 28 and 32; the fixed reads below depend on this.
    if ((infomask2 & 0x7FF) != 3 || tuple[22] != 24 || (infomask & 9) != 0) {
        return refused(t, "toast_tuple_fixed_header_invalid");
    }
    t.chunk_id = load<std::uint32_t>(tuple + 24);
    t.chunk_seq = load<std::int32_t>(tuple + 28);
    if (t.chunk_id == 0 || t.chunk_seq < 0) {
        return refused(t, "toast_tuple_key_invalid");
    }
    const std::uint8_t c = tuple[32];
    if (c == 0x01) {
        return refused(t, "toast_chunk_external_forbidden");
    }
    if (c & 1) {
        // A short header stores the total length, itself included, above its lowest bit. For a
        // 42-byte tuple, 10 bytes remain from offset 32, so c must be 21, leaving 9 data bytes. A
        // value of 3 would describe a header with no data.
        if (c > 3 && static_cast<std::uint32_t>(c / 2) == length - 32) {
            t.data = tuple + 33;
            t.data_length = length - 33;
        } else {
            return refused(t, c < 4 ? "toast_chunk_empty_or_invalid" : "toast_chunk_trailing_or_truncated");
        }
    } else {
        if (length - 32 < 4) {
            return refused(t, "toast_chunk_4b_header_truncated");
        }
        const std::uint32_t d = load<std::uint32_t>(tuple + 32);
        if ((c & 3) != 0) {
            return refused(t, "toast_chunk_compressed_forbidden");
        }
        // The four-byte header keeps the total length above two flag bits, so 20 is the smallest
        // value that leaves a data byte. A 2032-byte tuple needs d = 8000: 2000 bytes in total,
        // 1996 of them data.
        if (d > 19 && d / 4 == length - 32) {
            t.data = tuple + 36;
            t.data_length = length - 36;
        } else {
            return refused(t, d < 20 ? "toast_chunk_empty_or_invalid" : "toast_chunk_trailing_or_truncated");
        }
    }
    t.ok = t.data_length >= 1;
    if (!t.ok) t.reason = "toast_chunk_empty_or_invalid";
    return t;
}

// The verdict rests on xmin and its status bits; xmax is only recorded in the header summary.
ToastTupleVerdict classify_toast_tuple_visibility(bool lineage_covers_page,
                                                  std::uint32_t page_block,
                                                  const std::uint8_t* tuple, std::uint32_t length,
                                                  std::uint32_t page_count,
                                                  std::uint16_t item_number) {
    ToastTupleVerdict v;
    if (!lineage_covers_page || tuple == nullptr || length < 23 || length > 8192 ||
        page_count == 0 || item_number < 1 || item_number > 2048) {
        v.reason = "toast_tuple_lineage_or_header_unproven";
        return v;
    }
    TupleHeaderSummary& h = v.header;
    h.xmin = load<std::uint32_t>(tuple);
    h.xmax = load<std::uint32_t>(tuple + 4);
    // The block number is stored as two 16-bit halves, high half first: 1 and 5 give block 65541.
    h.ctid_block = (static_cast<std::uint32_t>(load<std::uint16_t>(tuple + 12)) << 16) |
                   load<std::uint16_t>(tuple + 14);
    h.ctid_offset = load<std::uint16_t>(tuple + 16);
    h.infomask2 = load<std::uint16_t>(tuple + 18);
    h.infomask = load<std::uint16_t>(tuple + 20);
    h.ctid_is_self = h.ctid_block == page_block && h.ctid_offset == item_number;
    // The header summary is already filled in here, so a caller can inspect the link that caused
    // the refusal.
    if (h.ctid_block >= page_count || h.ctid_offset < 1 || h.ctid_offset > 2048) {
        v.reason = "toast_tuple_ctid_unproven";
        return v;
    }
    if (h.infomask & 0xC000) {
        v.reason = "toast_tuple_moved_unproven";
        return v;
    }
    // The two bits must be read as a pair, because both set together means frozen, not committed
    // and invalid at once. With neither set, only a zero xmin separates the verdicts.
    switch (h.infomask & 0x0300) {
        case 0x0200:
            v.verdict = 1;
            v.reason = "toast_xmin_invalid";
            break;
        case 0x0300:
            v.verdict = 0;
            v.reason = "toast_xmin_frozen";
            break;
        case 0x0100:
            if (h.xmin != 0) {
                v.verdict = 0;
                v.reason = "toast_xmin_committed";
            } else {
                v.verdict = 2;
                v.reason = "toast_committed_xmin_invalid";
            }
            break;
        default:
            v.verdict = h.xmin == 0 ? 1 : 0;
            v.reason = h.xmin == 0 ? "toast_raw_xmin_invalid" : "toast_raw_xmin_valid";
    }
    return v;
}

ToastChunkResult assemble_toast_chunks(const std::map<std::int32_t, std::vector<std::uint8_t>>& chunks,
                                       std::uint32_t external_size, bool fragment_source) {
    const char* chain_invalid = fragment_source ? "toast_fragment_chunk_chain_invalid" : "toast_chunk_chain_invalid";
    // Only a fragment source gets its own reason for a wrong chunk size; otherwise it is reported
    // as an invalid chain.
    const char* size_mismatch = fragment_source ? "toast_fragment_chunk_size_mismatch" : "toast_chunk_chain_invalid";
    ToastChunkResult r;
    if (external_size < 1 || external_size > 0x3FFFFFFF) {
        r.reason = chain_invalid;
        return r;
    }
    // Subtracting one first avoids expecting an empty final chunk. With 1996-byte chunks, 3992
    // bytes give last = 1, while 3993 give last = 2 and a final chunk of one byte.
    const std::uint32_t last = (external_size - 1) / kToastChunkSize;
    // The exact count, together with finding each sequence from 0 to last below, rules out gaps as
    // well as stray keys.
    if (chunks.size() != static_cast<std::size_t>(last) + 1) {
        r.reason = chain_invalid;
        return r;
    }
    try {
        // Reserving the full size up front turns a failed allocation into a reason, and the
        // inserts below then need no further growth.
        r.bytes.reserve(external_size);
    } catch (const std::bad_alloc&) {
        r.reason = fragment_source ? "toast_fragment_chunk_chain_allocation_failed"
                                   : "toast_chunk_chain_allocation_failed";
        return r;
    }
    for (std::uint32_t seq = 0; seq <= last; ++seq) {
        const auto it = chunks.find(static_cast<std::int32_t>(seq));
        if (it == chunks.end()) {
            r.reason = chain_invalid;
            r.bytes.clear();
            return r;
        }
        const std::size_t expected = seq < last ? kToastChunkSize : external_size - kToastChunkSize * last;
        if (it->second.size() != expected) {
            r.reason = size_mismatch;
            r.bytes.clear();
            return r;
        }
        if (r.bytes.size() + it->second.size() > external_size) {
            r.reason = chain_invalid;
            r.bytes.clear();
            return r;
        }
        r.bytes.insert(r.bytes.end(), it->second.begin(), it->second.end());
    }
    if (r.bytes.size() != external_size) {
        r.reason = chain_invalid;
        r.bytes.clear();
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace zediz::internal
