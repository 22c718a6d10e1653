// Heap tuples decoded into recovered rows per second: 1,000,000 tuples of a mixed-type row
// (int4, int8, float8, timestamptz, bool, numeric, short text, varchar) laid out as PostgreSQL
// 16 writes them, taken apart by the row decoder against a table descriptor, beside the
// bare column-by-column datum loop of the tuple decode benchmark (its peer, run here in the
// same process so the two are timed on the same machine state).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "pgformat/datum_decode.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/type_label.h"
#include "recovery/heap_row_decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the bare datum loop needs to know of a column: its type label, its alignment in bytes, and
// whether its value carries a length header.
struct Column {
    zediz::internal::TypeLabel label;
    int align;
    bool varlena;
};

// The order is shared by make_tuple, which writes the values, and by descriptor, whose arrays run
// in parallel. A change here has to be made in both.
const std::vector<Column>& columns() {
    static const std::vector<Column> c = {
        {"int4", 4, false}, {"int8", 8, false},   {"float8", 8, false}, {"timestamptz", 8, false},
        {"bool", 1, false}, {"numeric", 4, true}, {"text", 4, true},    {"varchar:40", 4, true}};
    return c;
}

// Alignment counts from the start of the data at byte 24. As 24 is a multiple of 8, this also
// aligns to the start of the tuple.
void pad(Bytes& b, int align) {
    while ((b.size() - 24) % static_cast<std::size_t>(align)) b.push_back(0);
}

// Appends the value in host byte order and adds no padding, so callers pad first where the type
// needs it. The memcpy allows odd positions, which the numeric below relies on.
template <typename T>
void put(Bytes& b, T v) {
    const std::size_t at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

Bytes make_tuple(std::int32_t i) {
    // A 24-byte header, zero except for the column count at byte 18 and the data offset at byte
    // 22. The zero flag bits mean that no null bitmap is present.
    Bytes t(24, 0);
    const std::uint16_t natts = 8;
    std::memcpy(t.data() + 18, &natts, 2);
    t[22] = 24;
    pad(t, 4);
    put<std::int32_t>(t, i);
    // The int4 ends at data offset 4, so four zero bytes bring the int8 to 8. The next two values
    // then fall on 16 and 24 without padding, and the bool on 32.
    pad(t, 8);
    put<std::int64_t>(t, 1000000LL * i);
    put<double>(t, i * 0.25);
    put<std::int64_t>(t, 757382400000000LL + i);
    t.push_back(i & 1);
    // numeric short form 12.34 (groups 12, 3400), one-byte varlena header
    t.push_back(static_cast<std::uint8_t>((7 << 1) | 1));
    // 0x8100 marks the short form with display scale 2 and weight 0, so the base-10000 digits 12
    // and 3400 read as 12 + 0.34. Length byte, header and two digits make the 7 bytes stated in
    // the length byte.
    put<std::uint16_t>(t, static_cast<std::uint16_t>(0x8000 | (2 << 7)));
    put<std::uint16_t>(t, 12);
    put<std::uint16_t>(t, 3400);
    const std::string text = "customer " + std::to_string(i);
    // The one-byte header holds the total length including itself, shifted left with the low bit
    // set: "customer 0" has 10 characters, giving (11 << 1) | 1 = 23. Such values are stored
    // unaligned, so no pad call comes before them.
    t.push_back(static_cast<std::uint8_t>(((text.size() + 1) << 1) | 1));
    t.insert(t.end(), text.begin(), text.end());
    const std::string v = "pending";
    t.push_back(static_cast<std::uint8_t>(((v.size() + 1) << 1) | 1));
    t.insert(t.end(), v.begin(), v.end());
    return t;
}

zediz::internal::TableDescriptor descriptor() {
    zediz::internal::TableDescriptor d;
    const char* names[] = {"id", "amount", "ratio", "at", "flag", "price", "customer", "state"};
    // Length -1 marks a variable-length type, and the alignment codes i, d and c mean 4, 8 and 1
    // bytes, matching the numbers in columns().
    const int lengths[] = {4, 8, 8, 8, 1, -1, -1, -1};
    const char aligns[] = {'i', 'd', 'd', 'd', 'c', 'i', 'i', 'i'};
    for (std::size_t k = 0; k < columns().size(); ++k) {
        zediz::internal::ColumnDescriptor c;
        c.name = names[k];
        c.type = columns()[k].label;
        // Attribute numbers start at 1 in PostgreSQL.
        c.attnum = static_cast<int>(k + 1);
        c.attlen = lengths[k];
        c.attalign = aligns[k];
        d.columns.push_back(c);
    }
    return d;
}

std::vector<Bytes> tuples(std::int32_t rows) {
    std::vector<Bytes> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (std::int32_t i = 0; i < rows; ++i) out.push_back(make_tuple(i));
    return out;
}

void BM_DecodeMixedTuples(benchmark::State& state) {
    const std::int32_t rows = static_cast<std::int32_t>(state.range(0));
    std::vector<Bytes> tuples;
    tuples.reserve(static_cast<std::size_t>(rows));
    for (std::int32_t i = 0; i < rows; ++i) tuples.push_back(make_tuple(i));
    const auto& cols = columns();
    for (auto _ : state) {
        std::size_t chars = 0;
        for (const Bytes& t : tuples) {
            const std::string present = zediz::internal::null_bitmap_text(t.data(), t.size(), 8);
            // Offsets and end are relative to the first data byte, which the header's offset byte
            // locates.
            const std::uint8_t* data = t.data() + t[22];
            const std::int32_t end = static_cast<std::int32_t>(t.size() - t[22]);
            std::int32_t offset = 0;
            for (std::size_t k = 0; k < cols.size(); ++k) {
                if (present[k] == '0') continue;
                // A variable-length value is aligned only when the next byte is zero, which must
                // be padding because a one-byte header always has its low bit set. The numeric at
                // offset 33 starts with 15 and is read in place; rounding up to 36 would land
                // inside it.
                if (!cols[k].varlena || data[offset] == 0)
                    offset = zediz::internal::align_up(offset, cols[k].align);
                const auto d = zediz::internal::decode_datum_text(cols[k].label, data, offset, end,
                                                                  k + 1 < cols.size());
                chars += d.text.size();
                // Each value's end is known only after decoding it, so the columns must be taken
                // in order.
                offset = d.next_offset;
            }
        }
        benchmark::DoNotOptimize(chars);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_DecodeHeapTupleRows(benchmark::State& state) {
    const std::int32_t rows = static_cast<std::int32_t>(state.range(0));
    // The same tuples as in the datum loop, built before the timing starts, so the difference in
    // speed comes from the row decoder's own work.
    const std::vector<Bytes> input = tuples(rows);
    const zediz::internal::TableDescriptor d = descriptor();
    for (auto _ : state) {
        std::size_t cells = 0;
        for (const Bytes& t : input) {
            const auto r = zediz::internal::decode_heap_tuple_row(t.data(), t.size(), d);
            // One failed tuple ends the benchmark, since rows that are given up early would make
            // the rate look better.
            if (!r.ok) {
                state.SkipWithError("a tuple did not decode");
                return;
            }
            // The cell count is summed and handed to DoNotOptimize so the decoded rows count as
            // used.
            cells += r.cells.size();
        }
        benchmark::DoNotOptimize(cells);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

BENCHMARK(BM_DecodeMixedTuples)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeHeapTupleRows)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
