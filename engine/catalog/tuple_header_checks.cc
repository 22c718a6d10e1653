// Location and header consistency checks of a heap tuple, shared by the classifiers.

#include "catalog/tuple_header_checks.h"

namespace zediz::internal {
namespace {

// The fixed fields end at byte 22, so this minimum is what makes every read in check_tuple_header
// stay inside the tuple.
constexpr std::size_t kMinTupleLength = 23;
constexpr std::size_t kMaxTupleLength = 8192;
constexpr std::uint32_t kMaxLinePointer = 2048;

// Assembled byte by byte, low byte first, so neither the host's byte order nor the pointer's
// alignment matters.
std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

const char* tuple_visibility_name(TupleVisibility verdict) {
    switch (verdict) {
        case TupleVisibility::visible:
            return "visible";
        case TupleVisibility::invisible:
            return "invisible";
        case TupleVisibility::unproven:
            break;
    }
    return "unproven";
}

TupleHeaderCheck check_tuple_header(const std::uint8_t* tuple, std::size_t length,
                                    const TupleLocation& location, bool allow_zero_attributes,
                                    TupleHeaderSummary& summary) {
    summary = TupleHeaderSummary{};
    // These tests must precede the field reads. Block numbers count from 0, so a block equal to
    // relation_pages is already outside.
    if (tuple == nullptr || length < kMinTupleLength || length > kMaxTupleLength ||
        location.line_pointer < 1 || location.line_pointer > kMaxLinePointer ||
        location.relation_pages == 0 || location.block_number >= location.relation_pages)
        return TupleHeaderCheck::location_invalid;

    const std::uint32_t xmin = read_u32(tuple + 0);
    const std::uint32_t xmax = read_u32(tuple + 4);
    // The high half is stored first: halves 1 and 2 give block 65538.
    const std::uint32_t ctid_block =
        (static_cast<std::uint32_t>(read_u16(tuple + 12)) << 16) | read_u16(tuple + 14);
    const std::uint16_t ctid_offset = read_u16(tuple + 16);
    const std::uint16_t infomask2 = read_u16(tuple + 18);
    const std::uint16_t infomask = read_u16(tuple + 20);
    const std::uint8_t header_length = tuple[22];

    const std::uint32_t natts = infomask2 & kHeapNattsMask;
    const bool has_nulls = (infomask & kHeapHasNull) != 0;
    // Recomputes the header length from the flags: 9 attributes with nulls need 23 + 2 = 25 bytes,
    // rounded up to 32; without nulls or an old oid it is 24.
    std::size_t expected = kMinTupleLength;
    if (has_nulls) expected += (natts + 7) / 8;
    if ((infomask & kHeapHasOidOld) != 0) expected += 4;
    expected = (expected + 7) & ~static_cast<std::size_t>(7);

    const bool zero_attributes_refused = natts == 0 && !(allow_zero_attributes && !has_nulls);
    // The stored length must match exactly. As it is one byte, a null bitmap for more than 1800
    // attributes can never match, since the rounded length reaches 256. A 23-byte tuple passes the
    // location test but fails here, because the padded header takes at least 24.
    if (zero_attributes_refused || (infomask2 & kHeapInfomask2Unused) != 0 ||
        (infomask & kHeapMovedBits) != 0 || header_length != expected || length < expected ||
        ctid_offset < 1 || ctid_offset > kMaxLinePointer || ctid_block >= location.relation_pages)
        return TupleHeaderCheck::header_corrupt;

    // Filled only after every test has passed, so a refused tuple leaves the summary at its
    // defaults.
    summary.xmin = xmin;
    summary.xmax = xmax;
    summary.infomask = infomask;
    summary.infomask2 = infomask2;
    summary.ctid_block = ctid_block;
    summary.ctid_offset = ctid_offset;
    // Both block and item number must match; a ctid to another item on the same page is not self.
    summary.ctid_is_self =
        ctid_block == location.block_number && ctid_offset == location.line_pointer;
    return TupleHeaderCheck::ok;
}

}  // namespace zediz::internal
