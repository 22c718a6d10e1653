/*
 * Turns raw heap tuple bytes into text in two independent ways: the null bitmap as a string of
 * flags, and the leading columns as decoded values. The column walk measures offsets from the
 * start of the data area, and the end of each datum becomes the starting point for aligning the
 * next one.
 */
#include "pgformat/tuple_walk.h"

#include <cstring>

#include "pgformat/datum_decode.h"

namespace zediz::internal {

namespace {
constexpr std::uint64_t kBitmapStart = 23;
}

std::string null_bitmap_text(const std::uint8_t* tuple, std::uint64_t tuple_length,
                             std::int32_t natts) {
    if (natts <= 0) {
        return {};
    }
    if (tuple != nullptr && tuple_length >= kBitmapStart) {
        std::uint16_t infomask;
        std::memcpy(&infomask, tuple + 20, 2);
        const std::uint64_t t_hoff = tuple[22];
        const std::uint64_t n = (static_cast<std::uint64_t>(natts) + 7) / 8;
        // The bitmap must fit both before t_hoff and inside the tuple. Ten attributes need (10 +
        // 7) / 8 = 2 bytes, so t_hoff must be at least 25; otherwise column data would be read as
        // null flags.
        if ((infomask & 1) && n > 0 && t_hoff >= kBitmapStart && n <= t_hoff - kBitmapStart &&
            kBitmapStart + n <= tuple_length) {
            std::string out(static_cast<std::size_t>(natts), '0');
            for (std::int32_t i = 0; i < natts; ++i) {
                if ((tuple[kBitmapStart + static_cast<std::uint64_t>(i) / 8] >> (i % 8)) & 1) {
                    out[static_cast<std::size_t>(i)] = '1';
                }
            }
            return out;
        }
    }
    return std::string(static_cast<std::size_t>(natts), '1');
}

std::vector<DecodedColumn> walk_tuple_attributes(const std::uint8_t* tuple,
                                                 std::uint64_t tuple_length,
                                                 const std::vector<std::string>& column_names,
                                                 const std::vector<TypeLabel>& labels) {
    // The cap on the length keeps the later casts to 32 bits from overflowing, and t_hoff strictly
    // below the length leaves at least one data byte.
    if (tuple == nullptr || tuple_length < kBitmapStart || tuple_length > 0x7FFFFFFF ||
        column_names.empty() || column_names.size() != labels.size() ||
        tuple[22] >= tuple_length) {
        return {};
    }
    const std::uint8_t* data = tuple + tuple[22];
    const std::int32_t end = static_cast<std::int32_t>(tuple_length - tuple[22]);
    std::int32_t offset = 0;
    std::vector<DecodedColumn> columns;
    for (std::size_t i = 0; i < labels.size() && offset < end; ++i) {
        const std::int32_t aligned = align_up(offset, type_alignment(labels[i]));
        if (aligned >= end) {
            break;
        }
        const DatumText d =
            decode_datum_text(labels[i], data, aligned, end, i + 1 < labels.size());
        // The next offset must move forward and stay inside the data area. A violation also
        // discards the columns decoded before it, unlike running out of data, which keeps them.
        if (d.next_offset <= aligned || d.next_offset > end) {
            return {};
        }
        columns.push_back(DecodedColumn{column_names[i], d.text});
        offset = d.next_offset;
    }
    return columns;
}

}  // namespace zediz::internal
