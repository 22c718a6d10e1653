/*
 * Joins what the oracle files say about a table with what its heap bytes hold. relations.tsv gives
 * the table and its TOAST relation, heap_items.tsv leads to each tuple, and a walk over the
 * tuple's columns collects the external pointers. Pointers, parent headers and expected texts
 * share the key "id/column", so a test can match them.
 */
#include "support/toast_fixtures.h"

#include <cstring>

#include "pgformat/varlena.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {


ToastTableFixture load_toast_table(const std::string& cluster, const std::string& table,
                                   int columns, const std::string& oracle_file) {
    ToastTableFixture f;
    f.database_oid = 16384;
    const auto oracle = pg16_cluster(cluster) / "oracle";
    std::string table_path;
    for (const TsvRow& r : read_tsv(oracle / "16384" / "relations.tsv")) {
        if (*r[2] == table && *r[1] == "public") {
            f.table_oid = static_cast<std::uint32_t>(std::stoul(*r[0]));
            f.table_relfilenode = static_cast<std::uint32_t>(std::stoul(*r[5]));
            table_path = *r[6];
        }
    }
    // A second pass is needed because the TOAST relation's name contains the table's oid, and its
    // row may come before the table's.
    for (const TsvRow& r : read_tsv(oracle / "16384" / "relations.tsv")) {
        if (*r[2] == "pg_toast_" + std::to_string(f.table_oid)) {
            f.toast_oid = static_cast<std::uint32_t>(std::stoul(*r[0]));
            f.toast_relfilenode = static_cast<std::uint32_t>(std::stoul(*r[5]));
        }
    }
    const std::string heap = read_binary(pg16_data(cluster) / table_path);
    for (const TsvRow& item : read_tsv(oracle / "16384" / "heap_items.tsv")) {
        if (*item[0] != table_path || *item[4] != "1") continue;
        // Block number times the page size plus the offset within the page: block 2, offset 8000
        // gives byte 24384 of the file.
        const auto* t = reinterpret_cast<const std::uint8_t*>(heap.data()) +
                        std::stoul(*item[1]) * 8192 + std::stoul(*item[3]);
        const std::size_t len = std::stoul(*item[5]);
        const bool has_nulls = (t[20] & 1) != 0;
        const std::uint8_t* data = t + t[22];
        const auto end = static_cast<std::int32_t>(len - t[22]);
        std::int32_t id;
        std::memcpy(&id, data, 4);
        // The int4 id fills the first four data bytes, so the walk starts behind it, at column 1.
        std::int32_t offset = 4;
        for (int column = 1; column <= columns; ++column) {
            // A set bit in the bitmap at byte 23 means the value is present; column 9 is bit 1 of
            // byte 24. A null takes no space, so offset stays put.
            if (has_nulls && (t[23 + column / 8] & (1 << (column % 8))) == 0) continue;
            if (internal::is_external_ondisk_pointer(data, offset, end)) {
                const std::string key = std::to_string(id) + "/" + std::to_string(column);
                f.pointers[key] = internal::read_external_pointer(data + offset + 2);
                internal::TupleHeaderSummary& h = f.parents[key];
                std::memcpy(&h.xmin, t, 4);
                std::memcpy(&h.xmax, t + 4, 4);
                std::memcpy(&h.infomask2, t + 18, 2);
                std::memcpy(&h.infomask, t + 20, 2);
            }
            // External pointers are stepped over too; otherwise each later column of the row would
            // be read from the wrong offset.
            offset = internal::decode_varlena(data, offset, end, false).next_offset;
        }
    }
    for (const TsvRow& r : read_tsv(oracle / oracle_file)) {
        for (int column = 1; column <= columns; ++column) {
            const auto& v = r[static_cast<std::size_t>(column)];
            if (v) f.expected[*r[0] + "/" + std::to_string(column)] = *v;
        }
    }
    return f;
}

}  // namespace zediz::testing
