// TOAST chunks of a real PostgreSQL 16 TOAST relation: external values (uncompressed and
// pglz) rebuild byte-equal to the server's value from one index of the relation; damaged
// copies of the same pages give the collection's refusals.

#include "pgformat/toast_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"
#include "pgformat/toast_relation_index.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/varlena.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
using Bytes = std::vector<std::uint8_t>;

// Both maps share keys such as "3/1", for row id 3 and column 1. The expected map also holds
// values stored inline, so tests walk the pointers and look up the text, not the reverse.
struct ToastFixture {
    std::string toast_file;            // bytes of the TOAST relation's main fork
    std::map<std::string, ExternalToastPointer> pointers;  // "id/column" -> pointer
    std::map<std::string, std::string> expected;           // "id/column" -> server's text
};

// Finds the table in the public schema, reads its TOAST file, then walks its heap tuples to
// collect the external pointers. The table must start with a 4-byte integer id followed by the
// given number of variable-length columns, because the walk below assumes that layout.
ToastFixture load_fixture(const std::string& cluster, const std::string& table, int columns,
                         const std::string& oracle_file) {
        ToastFixture f;
        const auto oracle = pg16_cluster(cluster) / "oracle";
        std::string table_oid, table_path;
        for (const TsvRow& r : read_tsv(oracle / "16384" / "relations.tsv")) {
            if (*r[2] == table && *r[1] == "public") {
                table_oid = *r[0];
                table_path = *r[6];
            }
        }
        std::string toast_path;
        for (const TsvRow& r : read_tsv(oracle / "16384" / "relations.tsv")) {
            // PostgreSQL names a TOAST table after the OID of its owner, so the first pass over
            // the relations must have found that OID.
            if (*r[2] == "pg_toast_" + table_oid) toast_path = *r[6];
        }
        f.toast_file = read_binary(pg16_data(cluster) / toast_path);
        const std::string heap = read_binary(pg16_data(cluster) / table_path);
        for (const TsvRow& item : read_tsv(oracle / "16384" / "heap_items.tsv")) {
            // Line pointer state 1 is a normal item; the other states have no tuple to decode
            // here.
            if (*item[0] != table_path || *item[4] != "1") continue;
            // Block number times page size plus the item's offset in its page: block 2 with offset
            // 8000 is byte 24384 of the file.
            const auto* t = reinterpret_cast<const std::uint8_t*>(heap.data()) +
                            std::stoul(*item[1]) * 8192 + std::stoul(*item[3]);
            const std::size_t len = std::stoul(*item[5]);
            const std::string present = null_bitmap_text(t, len, columns + 1);
            // Byte 22 of the tuple header is t_hoff, the distance to the column data, which
            // already includes any null bitmap and padding.
            const std::uint8_t* data = t + t[22];
            const std::int32_t end = static_cast<std::int32_t>(len - t[22]);
            std::int32_t id;
            std::memcpy(&id, data, 4);
            std::int32_t offset = 4;
            for (int column = 1; column <= columns; ++column) {
                // A null column takes no bytes, so the offset must stay where it is for the next
                // column.
                if (present[static_cast<std::size_t>(column)] == '0') continue;
                if (is_external_ondisk_pointer(data, offset, end)) {
                    // The pointer body follows a one-byte varlena header and a one-byte tag, hence
                    // the 2.
                    f.pointers[std::to_string(id) + "/" + std::to_string(column)] =
                        read_external_pointer(data + offset + 2);
                }
                // Runs for inline and external values alike, since the next column can be found
                // only by stepping over this one.
                offset = decode_varlena(data, offset, end, false).next_offset;
            }
        }
        for (const TsvRow& r : read_tsv(oracle / oracle_file)) {
            for (int column = 1; column <= columns; ++column) {
                // A null cell gets no entry, so a pointer found for such a column would make the
                // later at() call throw.
                if (r[static_cast<std::size_t>(column)]) f.expected[*r[0] + "/" + std::to_string(column)] = *r[static_cast<std::size_t>(column)];
            }
        }
        return f;
}

// Loaded once and shared by the tests, hence const. Tests that damage pages do so in a Relation,
// which owns a copy of the bytes.
const ToastFixture& fixture() {
    static const ToastFixture f = load_fixture("heap_types", "toasted", 2, "toasted_text.tsv");
    return f;
}

struct Relation {
    std::string bytes;
    // Every whole page is offered as covered and valid, so a refusal in these tests comes from the
    // tuples and not from a page's state.
    std::vector<ToastPageSource> pages() const {
        std::vector<ToastPageSource> p(bytes.size() / 8192);
        for (auto& s : p) {
            s.covered = true;
            s.content_state = "valid_pg";
        }
        return p;
    }
    // The reader keeps a pointer to this Relation, which must outlive it. A block past the end is
    // reported as false: with 16384 bytes, block 1 is read and block 2 is not.
    ToastPageReader reader() const {
        return [this](std::uint32_t block, Bytes& page) {
            if ((block + 1) * 8192ull > bytes.size()) return false;
            page.assign(bytes.begin() + block * 8192, bytes.begin() + (block + 1) * 8192);
            return true;
        };
    }
};

// Indexes the relation anew on each call, so damage done to the bytes beforehand is seen. The low
// 30 bits of va_extinfo are the stored size, which collect needs to judge the chunks; the top two
// are the compression method. A failed collection returns empty with its reason, before any
// decompression is tried.
std::vector<std::uint8_t> rebuild(const Relation& rel, const ExternalToastPointer& p, std::string& reason) {
    const ToastRelationIndex index = ToastRelationIndex::build(rel.pages(), rel.reader());
    const ToastChunkResult chunks = index.collect(p.va_valueid, p.va_extinfo & 0x3FFFFFFF, rel.reader());
    reason = chunks.reason;
    if (!chunks.ok) return {};
    ToastRecoveryContext context;
    // Expansion reports failure through the current context and not through its result, so the
    // scope must be open before the call and still open when toast_failed is asked.
    ScopedToastContext scope(&context);
    Bytes value = expand_external_value(p, chunks.bytes);
    if (toast_failed()) reason = toast_failure_message();
    return value;
}

TEST(ToastChunks, ExternalValuesRebuildByteEqualToTheServer) {
    const ToastFixture& f = fixture();
    ASSERT_GE(f.pointers.size(), 2u);
    const Relation rel{f.toast_file};
    bool saw_compressed = false, saw_plain = false;
    for (const auto& [key, pointer] : f.pointers) {
        std::string reason;
        const Bytes value = rebuild(rel, pointer, reason);
        ASSERT_EQ(reason, "") << key;
        EXPECT_EQ(std::string(value.begin(), value.end()), f.expected.at(key)) << key;
        // va_rawsize counts the 4-byte varlena header and the stored size does not. A plain value
        // with a raw size of 10004 therefore stores exactly 10000 bytes, and anything less means
        // it was compressed.
        const bool compressed = (pointer.va_extinfo & 0x3FFFFFFF) < static_cast<std::uint32_t>(pointer.va_rawsize - 4);
        (compressed ? saw_compressed : saw_plain) = true;
    }
    // Without these two checks the test could pass on a fixture holding just one of the two
    // storage forms.
    EXPECT_TRUE(saw_compressed);
    EXPECT_TRUE(saw_plain);
}

TEST(ToastChunks, ExternalLz4ValueOfPostgres15RebuildsByteEqual) {
    // PostgreSQL 15 writes the same heap and TOAST format; its cluster holds LZ4 values.
    const ToastFixture f = load_fixture("pg15_lz4", "lz", 1, "lz_text.tsv");
    // With no pointers the loop below would check nothing and still pass.
    ASSERT_FALSE(f.pointers.empty());
    const Relation rel{f.toast_file};
    for (const auto& [key, pointer] : f.pointers) {
        EXPECT_EQ(pointer.va_extinfo >> 30, 1u) << "LZ4 method bits";
        std::string reason;
        const Bytes value = rebuild(rel, pointer, reason);
        ASSERT_EQ(reason, "") << key;
        EXPECT_EQ(std::string(value.begin(), value.end()), f.expected.at(key)) << key;
    }
}

// The first normal item's tuple on block 0 of a relation copy, for damaging it.
std::uint8_t* first_tuple(std::string& bytes, std::uint16_t item = 1) {
    // Line pointers start after the 24-byte page header, take 4 bytes each and count from 1, so
    // item 2 is at byte 28. The low 15 bits are the tuple's offset in the page. The returned
    // pointer is into the string, so it is valid only until that string is resized.
    std::uint32_t lp;
    std::memcpy(&lp, bytes.data() + 24 + 4 * (item - 1), 4);
    return reinterpret_cast<std::uint8_t*>(bytes.data()) + (lp & 0x7FFF);
}

// The key is the value id and the chunk number, 8 bytes right after the 24-byte tuple header. One
// duplicate spoils the index as a whole, so values whose own chunks are intact are refused too.
TEST(ToastChunks, DuplicateChunkKeyRefusesEveryValue) {
    const ToastFixture& f = fixture();
    Relation rel{f.toast_file};
    // Give item 2 the key of item 1.
    std::memcpy(first_tuple(rel.bytes, 2) + 24, first_tuple(rel.bytes, 1) + 24, 8);
    for (const auto& [key, pointer] : f.pointers) {
        std::string reason;
        EXPECT_TRUE(rebuild(rel, pointer, reason).empty());
        EXPECT_EQ(reason, "toast_relation_chunk_key_duplicate") << key;
    }
}

TEST(ToastChunks, MissingChunkFailsTheValueNeverShortens) {
    const ToastFixture& f = fixture();
    Relation rel{f.toast_file};
    std::uint8_t* tuple = first_tuple(rel.bytes, 1);
    std::uint32_t value_id;
    std::memcpy(&value_id, tuple + 24, 4);
    const std::uint32_t other = value_id + 100000;  // the chunk now belongs to no value
    std::memcpy(tuple + 24, &other, 4);
    for (const auto& [key, pointer] : f.pointers) {
        // Only the value that lost its chunk is checked; it must be refused with a reason, not
        // returned with a gap or a shorter length.
        if (pointer.va_valueid != value_id) continue;
        std::string reason;
        EXPECT_TRUE(rebuild(rel, pointer, reason).empty());
        EXPECT_EQ(reason, "toast_chunk_chain_invalid") << key;
    }
}

TEST(ToastChunks, MovedTupleAnywhereStopsEveryValue) {
    const ToastFixture& f = fixture();
    Relation rel{f.toast_file};
    std::uint8_t* tuple = first_tuple(rel.bytes, 1);
    // t_infomask is the little-endian pair at bytes 20 and 21, so bit 0x4000 is 0x40 in the second
    // byte.
    tuple[21] |= 0x40;  // t_infomask 0x4000: moved by an old-style VACUUM FULL
    for (const auto& [key, pointer] : f.pointers) {
        std::string reason;
        rebuild(rel, pointer, reason);
        EXPECT_EQ(reason, "toast_tuple_eligibility_unproven: toast_tuple_moved_unproven") << key;
    }
}

TEST(ToastChunks, ParseRules) {
    // The smallest useful chunk tuple: a 24-byte header, the value id at 24, the chunk number at
    // 28 and the chunk data from 32 to 39. Each case below changes one thing in a copy, or passes
    // a shorter length.
    Bytes t(40, 0);
    const std::uint16_t natts = 3;
    std::memcpy(t.data() + 18, &natts, 2);
    t[22] = 24;
    const std::uint32_t id = 9;
    std::memcpy(t.data() + 24, &id, 4);
    // A 4-byte varlena header holds the total length, itself included, shifted left by two: 8 << 2
    // = 32. Low bits 00 mean uncompressed, 10 compressed, and a first byte of 0x01 marks an
    // external pointer.
    const std::uint32_t header = 8u << 2;  // 4-byte header, 4 data bytes
    std::memcpy(t.data() + 32, &header, 4);
    EXPECT_TRUE(parse_toast_chunk_tuple(t.data(), 40).ok);
    Bytes compressed = t;
    compressed[32] |= 2;
    EXPECT_EQ(parse_toast_chunk_tuple(compressed.data(), 40).reason, "toast_chunk_compressed_forbidden");
    Bytes external = t;
    external[32] = 0x01;
    EXPECT_EQ(parse_toast_chunk_tuple(external.data(), 40).reason, "toast_chunk_external_forbidden");
    EXPECT_EQ(parse_toast_chunk_tuple(t.data(), 33).reason, "toast_tuple_length_invalid");
    Bytes nulls = t;
    // The lowest bit of t_infomask says that the tuple has nulls, which a chunk tuple may not
    // have.
    nulls[20] = 1;
    EXPECT_EQ(parse_toast_chunk_tuple(nulls.data(), 40).reason, "toast_tuple_fixed_header_invalid");
    // The data claims 8 bytes from offset 32 and so needs 40; a length of 39 cuts it by one.
    EXPECT_EQ(parse_toast_chunk_tuple(t.data(), 39).reason, "toast_chunk_trailing_or_truncated");
}

// A full chunk holds 1996 bytes, so 3992 needs exactly two and a third is refused even though the
// first two suffice. For 5000 the last chunk must hold 5000 - 2 * 1996 = 1008 bytes. When the size
// is a multiple of 1996 the last chunk must be full too, so 1995 is a mismatch.
TEST(ToastChunks, AssemblyNeedsExactlyTheChunksOfTheSize) {
    std::map<std::int32_t, Bytes> chunks = {{0, Bytes(1996, 'a')}, {1, Bytes(1996, 'b')}};
    EXPECT_TRUE(assemble_toast_chunks(chunks, 3992, false).ok);
    chunks[2] = Bytes(5, 'c');
    EXPECT_EQ(assemble_toast_chunks(chunks, 3992, false).reason, "toast_chunk_chain_invalid");
    const std::map<std::int32_t, Bytes> three = {{0, Bytes(1996, 'a')}, {1, Bytes(1996, 'b')}, {2, Bytes(1008, 'c')}};
    EXPECT_EQ(assemble_toast_chunks(three, 5000, false).bytes.size(), 5000u);
    const std::map<std::int32_t, Bytes> short_last = {{0, Bytes(1996, 'a')}, {1, Bytes(1995, 'b')}};
    EXPECT_EQ(assemble_toast_chunks(short_last, 3992, true).reason, "toast_fragment_chunk_size_mismatch");
}

}  // namespace
}  // namespace zediz::internal
