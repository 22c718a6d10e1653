#include "recovery/heap_row_decode.h"

#include <cstring>
#include <limits>
#include <utility>

#include "pgformat/datum_decode.h"
#include "pgformat/toast_context.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/type_label.h"
#include "pgformat/varlena.h"

namespace zediz::internal {

namespace {

constexpr std::uint64_t kHeaderBytes = 23;  // fixed header; the null bitmap starts here
constexpr std::size_t kMaxColumns = 2047;   // what t_infomask2's 11 bits can count
constexpr std::uint16_t kHasNull = 0x0001;
constexpr std::uint16_t kHasOid = 0x0008;  // pre-12 WITH OIDS tuples: a layout we never read

HeapRowDecodeResult malformed() {
    HeapRowDecodeResult r;
    r.failure = RowDecodeFailure::malformed;
    return r;
}

std::int32_t alignment_of(char attalign) {
    switch (attalign) {
        case 'c':
            return 1;
        case 's':
            return 2;
        case 'i':
            return 4;
        case 'd':
            return 8;
        default:
            return 0;
    }
}

}  // namespace

HeapRowDecodeResult decode_heap_tuple_row(const std::uint8_t* tuple, std::uint64_t length,
                                          const TableDescriptor& descriptor) {
    const std::vector<ColumnDescriptor>& columns = descriptor.columns;
    if (tuple == nullptr || length < kHeaderBytes) return malformed();
    if (columns.size() > kMaxColumns) return malformed();

    std::uint16_t infomask2 = 0;
    std::uint16_t infomask = 0;
    std::memcpy(&infomask2, tuple + 18, 2);
    std::memcpy(&infomask, tuple + 20, 2);
    const std::int32_t natts = infomask2 & 0x07FF;
    if (static_cast<std::size_t>(natts) > columns.size()) return malformed();
    if (infomask & kHasOid) return malformed();
    std::uint64_t bitmap_bytes = 0;
    if (infomask & kHasNull) {
        if (natts < 1) return malformed();
        bitmap_bytes = (static_cast<std::uint64_t>(natts) + 7) / 8;
    }
    const std::uint64_t t_hoff = tuple[22];
    if (t_hoff != ((kHeaderBytes + bitmap_bytes + 7) / 8) * 8) return malformed();
    if (t_hoff > length) return malformed();
    const std::uint64_t data_length = length - t_hoff;
    if (data_length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return malformed();
    }
    const std::int32_t end = static_cast<std::int32_t>(data_length);
    const std::string present = null_bitmap_text(tuple, length, natts);
    if (present.size() != static_cast<std::size_t>(natts)) return malformed();
    if (natts == 0 && end != 0) return malformed();

    // The last stored attribute that is present: an unknown type before it must fail rather
    // than be read as the rest of the data area.
    std::int32_t last_present = -1;
    for (std::int32_t j = natts - 1; j >= 0; --j) {
        if (present[static_cast<std::size_t>(j)] == '1') {
            last_present = j;
            break;
        }
    }

    const std::uint8_t* data = tuple + t_hoff;
    HeapRowDecodeResult result;
    result.cells.reserve(columns.size());
    std::int32_t o = 0;
    for (std::int32_t j = 0; j < natts; ++j) {
        const ColumnDescriptor& column = columns[static_cast<std::size_t>(j)];
        if (present[static_cast<std::size_t>(j)] == '0') {
            if (!column.attisdropped)
                result.cells.push_back(RecoveredCell{column.name, std::nullopt});
            continue;
        }
        const std::int32_t alignment = alignment_of(column.attalign);
        if (alignment == 0) return malformed();
        if (o < 0 || o >= end) return malformed();
        if (column.attlen != -1 || data[o] == 0) {
            const std::int32_t aligned = align_up(o, alignment);
            if (aligned < o || aligned >= end) return malformed();
            o = aligned;
        }
        if (column.attisdropped) {
            const std::int32_t stored =
                column.attlen == -1 ? varlena_length_at(data, o, end) : column.attlen;
            if (stored <= 0 || stored > end - o) return malformed();
            o += stored;
            continue;
        }
        const bool external = column.attlen == -1 && is_external_ondisk_pointer(data, o, end);
        if (external) {
            const ToastRecoveryContext* context = current_toast_context();
            if (context == nullptr || context->fetcher == nullptr) {
                HeapRowDecodeResult r;
                r.failure = RowDecodeFailure::external_toast_unavailable;
                r.message = column.name;
                return r;
            }
        }
        record_toast_skip(column.name, static_cast<std::uint16_t>(column.attnum));
        DatumText datum = decode_datum_text(column.type, data, o, end, j < last_present);
        if (external && datum.next_offset <= o && toast_failed()) {
            // A value the fetcher could not rebuild fails its datum and marks the context; the
            // tuple itself is sound, so its cell is the empty text and the walk goes on past the
            // pointer. The caller sees the context's failure and skips the row.
            const std::int32_t stored = varlena_length_at(data, o, end);
            if (stored <= 0 || stored > end - o) return malformed();
            datum.text.clear();
            datum.next_offset = o + stored;
        }
        if (datum.next_offset <= o || datum.next_offset > end) return malformed();
        result.cells.push_back(RecoveredCell{column.name, std::move(datum.text)});
        o = datum.next_offset;
    }
    if (o != end) return malformed();
    for (std::size_t k = static_cast<std::size_t>(natts); k < columns.size(); ++k) {
        const ColumnDescriptor& column = columns[k];
        if (column.attisdropped) continue;
        // The stored default of a column added later is not applied: such a tuple is refused,
        // never given NULL in place of the default.
        if (column.atthasmissing) return malformed();
        result.cells.push_back(RecoveredCell{column.name, std::nullopt});
    }
    result.ok = true;
    return result;
}

}  // namespace zediz::internal
