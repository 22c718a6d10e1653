/*
 * Decodes the rows of a fixture table from the raw bytes of its heap file. The oracle TSV files
 * say which file holds the relation and where its tuples lie, and the column list says how to step
 * through them. decode_tuple walks the columns in order with one running offset, so a column that
 * cannot be decoded ends that tuple.
 */
#include "support/heap_rows.h"

#include <cstring>

#include "pgformat/datum_decode.h"
#include "pgformat/toast_context.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/type_label.h"
#include "support/pg16_fixtures.h"

namespace zediz::testing {

using namespace zediz::internal;

// The order of the TSV rows is kept, and decoding relies on it being attnum order.
std::vector<FixtureColumn> fixture_columns(const std::filesystem::path& columns_tsv,
                                           const std::string& relname) {
    std::vector<FixtureColumn> columns;
    for (const TsvRow& row : read_tsv(columns_tsv)) {
        if (row.size() < 8 || *row[0] != relname) continue;
        FixtureColumn c;
        c.name = *row[2];
        c.type_oid = static_cast<std::uint32_t>(std::stoul(*row[3]));
        c.attlen = std::stoi(*row[4]);
        c.atttypmod = std::stoi(*row[5]);
        c.attalign = (*row[6])[0];
        c.format_type = *row[7];
        columns.push_back(c);
    }
    return columns;
}

namespace {

int align_of(char attalign) {
    switch (attalign) {
        case 'd': return 8;
        case 'i': return 4;
        case 's': return 2;
        default: return 1;
    }
}

// Reads the PostgreSQL heap tuple header: the column count is the low 11 bits of the two bytes at
// 18, and byte 22 holds the offset of the data. The tuple must have at least 23 bytes.
DecodedRow decode_tuple(const std::uint8_t* tuple, std::size_t length,
                        const std::vector<FixtureColumn>& columns) {
    DecodedRow row;
    std::uint16_t infomask2;
    std::memcpy(&infomask2, tuple + 18, 2);
    const int natts = infomask2 & 0x7FF;
    const std::string present =
        null_bitmap_text(tuple, length, static_cast<std::int32_t>(columns.size()));
    const std::uint8_t* data = tuple + tuple[22];
    const std::int32_t end = static_cast<std::int32_t>(length - tuple[22]);
    std::int32_t offset = 0;
    ToastRecoveryContext context;
    ScopedToastContext scope(&context);
    row.decoded = true;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // A row written before a column was added holds fewer columns, so positions from natts on
        // are given as NULL, like those the null bitmap marks absent.
        if (static_cast<int>(i) >= natts || present[i] == '0') {
            row.values.emplace_back();
            continue;
        }
        const FixtureColumn& c = columns[i];
        // Padding bytes are zero, so a non-zero byte means a short varlena starts here. With
        // offset 5 and attalign i, a zero byte moves the offset to 8, and a non-zero byte leaves
        // it at 5.
        const bool short_varlena = c.attlen == -1 && offset < end && data[offset] != 0;
        if (!short_varlena) offset = align_up(offset, align_of(c.attalign));
        bool later = false;
        for (std::size_t k = i + 1; k < columns.size() && static_cast<int>(k) < natts; ++k) {
            later = later || present[k] == '1';
        }
        const TypeLabel label = type_label_for_oid(c.type_oid, c.attlen, c.atttypmod);
        const DatumText d = decode_datum_text(label, data, offset, end, later);
        // The offset has to move forward and stay within the tuple. Otherwise values keeps what
        // was decoded so far and is shorter than columns.
        if (d.next_offset <= offset || d.next_offset > end) {
            row.decoded = false;
            break;
        }
        row.values.emplace_back(d.text);
        offset = d.next_offset;
    }
    row.toast_failed = toast_failed();
    row.toast_message = toast_failure_message();
    return row;
}

}  // namespace

std::vector<DecodedRow> decode_fixture_table(const std::string& cluster, const std::string& database,
                                             const std::string& relname,
                                             const std::vector<FixtureColumn>& columns) {
    const auto oracle = pg16_cluster(cluster) / "oracle";
    std::string dboid;
    for (const TsvRow& row : read_tsv(oracle / "databases.tsv")) {
        if (*row[1] == database) dboid = *row[0];
    }
    std::string filepath;
    for (const TsvRow& row : read_tsv(oracle / dboid / "relations.tsv")) {
        if (*row[2] == relname && *row[1] == "public") filepath = *row[6];
    }
    std::vector<DecodedRow> rows;
    if (filepath.empty()) return rows;
    const std::string file = read_binary(pg16_data(cluster) / filepath);
    for (const TsvRow& item : read_tsv(oracle / dboid / "heap_items.tsv")) {
        // An lp_flags value of 1 is PostgreSQL's LP_NORMAL, a line pointer in use that has tuple
        // storage.
        if (*item[0] != filepath || !item[4] || *item[4] != "1") continue;
        const std::size_t block = std::stoul(*item[1]);
        const std::size_t lp_off = std::stoul(*item[3]);
        const std::size_t lp_len = std::stoul(*item[5]);
        // Pages are 8192 bytes: block 2 with lp_off 8000 gives 2 * 8192 + 8000 = 24384.
        const std::size_t at = block * 8192 + lp_off;
        if (at + lp_len > file.size()) continue;
        DecodedRow row = decode_tuple(reinterpret_cast<const std::uint8_t*>(file.data()) + at,
                                      lp_len, columns);
        row.ctid = "(" + *item[1] + "," + *item[2] + ")";
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zediz::testing
