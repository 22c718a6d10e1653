// The body of one WAL record: its block references and main data (layout in wal_record.h).

#include "pgformat/pg_bytes.h"
#include "pgformat/wal_record.h"

namespace zediz::internal {
namespace {

constexpr std::size_t kRecordHeaderSize = 24;
// The marker ids 252 to 255 lie above every block id, so the first byte of a header tells its
// kind.
constexpr std::uint8_t kMaxBlockId = 32;
constexpr std::uint8_t kBlockIdDataShort = 255;
constexpr std::uint8_t kBlockIdDataLong = 254;
constexpr std::uint8_t kBlockIdOrigin = 253;
constexpr std::uint8_t kBlockIdToplevelXid = 252;

constexpr std::uint8_t kForkMask = 0x0F;
constexpr std::uint8_t kHasImage = 0x10;
constexpr std::uint8_t kHasData = 0x20;
constexpr std::uint8_t kWillInit = 0x40;
constexpr std::uint8_t kSameRel = 0x80;

constexpr std::uint8_t kImageHasHole = 0x01;
constexpr std::uint8_t kImageApply = 0x02;
constexpr std::uint8_t kImageCompressionBits = 0x04 | 0x08 | 0x10;

// A cursor over the record's bytes that refuses to read past the end.
struct Cursor {
    const std::uint8_t* data;
    std::size_t pos;
    std::size_t end;

    // Needs pos <= end, or the subtraction wraps. The read methods do not test this themselves;
    // the caller asks has first.
    std::size_t left() const { return end - pos; }
    bool has(std::size_t n) const { return left() >= n; }
    std::uint8_t u8() { return data[pos++]; }
    std::uint16_t u16() {
        const std::uint16_t v = load_u16_le(data + pos);
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t v = load_u32_le(data + pos);
        pos += 4;
        return v;
    }
    void take(std::size_t n, std::vector<std::uint8_t>& out) {
        out.assign(data + pos, data + pos + n);
        pos += n;
    }
};

bool fail(std::string& error, const char* text) {
    error = text;
    return false;
}

int popcount(std::uint8_t v) {
    int n = 0;
    // Each turn clears the lowest set bit: 0x14 becomes 0x10, then 0, which counts 2.
    for (; v != 0; v &= static_cast<std::uint8_t>(v - 1)) ++n;
    return n;
}

}  // namespace

// Walks the headers first, adding up the payload bytes they announce, then takes the payloads in
// the same order. On failure the record can be left partly filled.
bool decode_wal_record_body(WalRecord& record, std::string& error) {
    record.block_refs.clear();
    record.main_data.clear();
    if (record.xl_rmid > 21 && record.xl_rmid < 128) {
        return fail(error, "invalid PG16 resource manager id");
    }
    const std::size_t total = record.record_bytes.size();
    if (total < kRecordHeaderSize) {
        return fail(error, "truncated WAL variable header");
    }
    Cursor c{record.record_bytes.data(), kRecordHeaderSize, total};
    std::uint64_t declared = 0;  // payload bytes the headers announce
    std::uint64_t main_length = 0;
    int last_block_id = -1;
    bool have_locator = false;
    std::uint32_t locator[3] = {0, 0, 0};
    // The record does not say how many headers it has; they end when the bytes left equal the
    // payload announced so far. One block with 100 data bytes and no main data stops the loop with
    // 100 left and 100 declared.
    while (c.left() > declared) {
        const std::uint8_t id = c.u8();
        if (id == kBlockIdDataShort) {
            if (!c.has(1)) return fail(error, "truncated WAL short main-data header");
            main_length = c.u8();
            // The main-data header is the last one, so the loop ends here even if the count is
            // wrong; the balance test after the loop catches that.
            declared += main_length;
            break;
        }
        if (id == kBlockIdDataLong) {
            if (!c.has(4)) return fail(error, "truncated WAL long main-data header");
            main_length = c.u32();
            declared += main_length;
            break;
        }
        if (id == kBlockIdOrigin) {
            if (!c.has(2)) return fail(error, "truncated WAL origin header");
            c.pos += 2;
            continue;
        }
        if (id == kBlockIdToplevelXid) {
            if (!c.has(4)) return fail(error, "truncated WAL top-level xid header");
            c.pos += 4;
            continue;
        }
        // Starting from -1 lets id 0 in. Gaps are fine, repeats are not: 0 then 2 passes, 1 then 1
        // fails.
        if (id > kMaxBlockId || static_cast<int>(id) <= last_block_id) {
            return fail(error, "invalid/out-of-order WAL block id");
        }
        if (!c.has(3)) return fail(error, "truncated WAL block header");
        WalBlockRef ref;
        ref.block_id = id;
        ref.flags = c.u8();
        ref.data_length = c.u16();
        ref.fork = ref.flags & kForkMask;
        ref.has_image = (ref.flags & kHasImage) != 0;
        ref.has_data = (ref.flags & kHasData) != 0;
        ref.will_init = (ref.flags & kWillInit) != 0;
        ref.same_rel = (ref.flags & kSameRel) != 0;
        if (ref.fork > 3) return fail(error, "invalid PG16 fork number");
        if (ref.has_data != (ref.data_length != 0)) {
            return fail(error, "HAS_DATA/data_length mismatch");
        }
        if (ref.has_image) {
            if (!c.has(5)) return fail(error, "truncated WAL block image header");
            ref.image_length = c.u16();
            ref.image_hole_offset = c.u16();
            ref.image_info = c.u8();
            ref.apply_image = (ref.image_info & kImageApply) != 0;
            // The five known flags fill bits 0 to 4, so a value above 31 carries an unknown bit.
            if (ref.image_info > 31) return fail(error, "unknown backup image flag");
            const std::uint8_t compression = ref.image_info & kImageCompressionBits;
            if (popcount(compression) > 1) {
                return fail(error, "multiple backup image compression methods");
            }
            const bool has_hole = (ref.image_info & kImageHasHole) != 0;
            if (compression == 0) {
                if (ref.image_length > kWalPageSize) {
                    return fail(error, "uncompressed backup image is larger than one page");
                }
                // An uncompressed image does not store its hole length, so it is derived: 8000
                // bytes give a hole of 192. Without HAS_HOLE the derived length must be 0, which
                // forces a full 8192-byte image.
                ref.image_hole_length = static_cast<std::uint16_t>(kWalPageSize - ref.image_length);
            } else if (has_hole) {
                if (!c.has(2)) return fail(error, "truncated compressed backup image hole header");
                ref.image_hole_length = c.u16();
            }
            if (has_hole) {
                if (ref.image_hole_offset == 0 || ref.image_hole_length == 0 ||
                    ref.image_length > kWalPageSize - 1 ||
                    ref.image_hole_offset + ref.image_hole_length > kWalPageSize) {
                    return fail(error, "invalid backup image hole");
                }
            } else if (ref.image_hole_offset != 0 || ref.image_hole_length != 0) {
                return fail(error, "backup image has hole fields without HAS_HOLE");
            }
            // The image must be smaller than the page without its hole: a hole of 1192 leaves
            // 7000, so 6999 passes and 7000 fails. The hole tests above keep the subtraction from
            // going below zero.
            if (compression != 0 && ref.image_length >= kWalPageSize - ref.image_hole_length) {
                return fail(error, "compressed backup image did not shrink");
            }
            declared += ref.image_length;
        }
        // The locator is kept across turns, so a later SAME_REL block takes the one most recently
        // read in this record.
        if (!ref.same_rel) {
            if (!c.has(12)) return fail(error, "truncated WAL relation locator");
            locator[0] = c.u32();
            locator[1] = c.u32();
            locator[2] = c.u32();
            have_locator = true;
        } else if (!have_locator) {
            return fail(error, "SAME_REL without previous locator in record");
        }
        ref.tablespace = locator[0];
        ref.database = locator[1];
        ref.relfilenumber = locator[2];
        if (!c.has(4)) return fail(error, "truncated WAL block number");
        ref.block_number = c.u32();
        declared += ref.data_length;
        // Equality is allowed and means that this was the last header.
        if (c.left() < declared) return fail(error, "WAL block payload lengths exceed record");
        last_block_id = id;
        record.block_refs.push_back(std::move(ref));
    }
    // For example, a short main-data header announcing 10 bytes with 12 left ends the loop and
    // fails here.
    if (c.left() != declared) {
        return fail(error, "WAL variable headers/payload lengths do not balance");
    }
    // The balance test has shown that the lengths add up to the bytes left, so these takes use the
    // record up exactly.
    for (WalBlockRef& ref : record.block_refs) {
        if (ref.has_image) {
            if (!c.has(ref.image_length)) return fail(error, "truncated WAL backup image payload");
            c.take(ref.image_length, ref.image);
        }
        if (ref.has_data) {
            if (!c.has(ref.data_length)) return fail(error, "truncated WAL block data payload");
            c.take(ref.data_length, ref.data);
        }
    }
    // Without a main-data header main_length is still 0, and main_data becomes empty.
    if (!c.has(main_length)) return fail(error, "truncated WAL main data payload");
    c.take(static_cast<std::size_t>(main_length), record.main_data);
    if (c.left() != 0) return fail(error, "unconsumed WAL record bytes");
    return true;
}

}  // namespace zediz::internal
