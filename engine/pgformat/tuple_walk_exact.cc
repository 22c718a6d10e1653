/*
 * Decodes leading catalog columns all or nothing: the first column that fails drops the values
 * gathered before it. Each column starts at the end of the previous one, rounded up to its type's
 * alignment. Plain name columns are checked here, through the UTF-8 validator, and the others go
 * to the shared datum decoder. Offsets count from the tuple start, not from the data area as in
 * walk_tuple_attributes.
 */
#include "pgformat/tuple_walk_exact.h"

#include "pgformat/datum_decode.h"

namespace zediz::internal {

namespace {

constexpr std::uint64_t kHeaderBytes = 23;
constexpr std::uint64_t kMaxTupleLength = 0x7FFFFFFF;
constexpr std::int32_t kNameBytes = 64;

// Tests the third and fourth bytes of a sequence; the second byte has its own range, which some
// lead bytes narrow.
bool continuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// The name at `at`: the bytes before the first NUL, which must be followed by NUL bytes only.
std::optional<std::string> read_name(const std::uint8_t* p) {
    // Has no bound but the 64 bytes of the field, so the caller must first check that all of them
    // lie inside the tuple.
    std::int32_t n = 0;
    while (n < kNameBytes && p[n] != 0) ++n;
    if (n == 0 || n == kNameBytes) return std::nullopt;
    for (std::int32_t i = n; i < kNameBytes; ++i) {
        if (p[i] != 0) return std::nullopt;
    }
    if (!is_well_formed_utf8(p, static_cast<std::uint64_t>(n))) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

bool is_well_formed_utf8(const std::uint8_t* bytes, std::uint64_t length) {
    if (bytes == nullptr || length == 0) return false;
    std::uint64_t i = 0;
    while (i < length) {
        const std::uint8_t b = bytes[i];
        if (b == 0) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::uint64_t extra = 0;
        // The lead byte decides how many bytes follow and which values the second may take. C0 and
        // C1 match no branch, since they could only begin overlong forms.
        std::uint8_t second_low = 0x80, second_high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b == 0xE0) {
            extra = 2;
            // After E0, a second byte below A0 would encode a value under U+0800, which has a
            // shorter form.
            second_low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            extra = 2;
        } else if (b == 0xED) {
            extra = 2;
            // After ED, second bytes from A0 up would give the surrogates, U+D800 to U+DFFF.
            second_high = 0x9F;
        } else if (b == 0xF0) {
            extra = 3;
            // After F0, a second byte below 90 would encode a value under U+10000, again an
            // overlong form.
            second_low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            extra = 3;
        } else if (b == 0xF4) {
            extra = 3;
            // After F4, a second byte above 8F would exceed U+10FFFF.
            second_high = 0x8F;
        } else {
            return false;
        }
        // At least extra + 1 bytes must remain before any following byte is read. E2 82 at the end
        // of the input has 2 left and extra 2, so it is rejected.
        if (length - i <= extra) return false;
        const std::uint8_t second = bytes[i + 1];
        if (second < second_low || second > second_high) return false;
        for (std::uint64_t k = 2; k <= extra; ++k) {
            if (!continuation(bytes[i + k])) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::vector<DecodedColumn>> walk_tuple_attributes_exact(
    const std::uint8_t* tuple, std::uint64_t tuple_length,
    const std::vector<std::string>& column_names, const std::vector<TypeLabel>& labels) {
    // A t_hoff equal to the length is accepted, which lets a tuple without data succeed when no
    // columns are asked for.
    if (tuple == nullptr || column_names.size() != labels.size() || tuple_length < kHeaderBytes ||
        tuple_length > kMaxTupleLength || tuple[22] > tuple_length) {
        return std::nullopt;
    }
    const std::int32_t length = static_cast<std::int32_t>(tuple_length);
    std::int32_t offset = tuple[22];
    std::vector<DecodedColumn> columns;
    columns.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t aligned = align_up(offset, type_alignment(labels[i]));
        if (aligned < offset || aligned > length) return std::nullopt;
        // Matches the bare label only; one with a modifier, such as name:64, goes to the datum
        // decoder.
        if (labels[i] == "name") {
            if (length - aligned < kNameBytes) return std::nullopt;
            std::optional<std::string> name = read_name(tuple + aligned);
            if (!name) return std::nullopt;
            columns.push_back(DecodedColumn{column_names[i], std::move(*name)});
            offset = aligned + kNameBytes;
            continue;
        }
        // Offsets are the tuple's own, so the datum decoder aligns exactly as PostgreSQL does.
        DatumText d = decode_datum_text(labels[i], tuple, aligned, length, i + 1 < labels.size());
        if (d.next_offset <= aligned || d.next_offset > length) return std::nullopt;
        columns.push_back(DecodedColumn{column_names[i], std::move(d.text)});
        offset = d.next_offset;
    }
    return columns;
}

}  // namespace zediz::internal
