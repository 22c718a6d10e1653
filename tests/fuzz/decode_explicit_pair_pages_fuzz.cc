// libFuzzer target: explicit pairing over crafted pages against a fixed definition with a
// fixed-width, a variable-length and an array column. The input is cut into 8192-byte pages
// (the last one shorter). Whatever the bytes, the counters must add up: kept rows match their
// identities, every page is valid or damaged, and no row exceeds the definition.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"

using namespace zediz::internal;

namespace {

const TableDescriptor& descriptor() {
    static const TableDescriptor d = [] {
        const ParsedDdl parsed = parse_create_table_statements(
            "CREATE TABLE t (a int8, b text, c numeric(10,2), d int[], e bool, f varchar(5));");
        TableDescriptor t;
        t.columns = parsed.tables.at(0).columns;
        t.expected_natts = static_cast<int>(t.columns.size());
        t.descriptor_complete = true;
        t.descriptor_source = "user_ddl";
        t.sql_identity_source = "user_ddl";
        t.relation_mapping_source = "user_explicit_pair";
        return t;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<PairPage> pages;
    for (std::size_t at = 0, block = 0; at < size; at += kPairPageSize, ++block) {
        const std::size_t n = size - at < kPairPageSize ? size - at : kPairPageSize;
        pages.push_back({block, std::vector<std::uint8_t>(data + at, data + at + n)});
    }
    const PairRowsResult r = decode_explicit_pair_pages(pages, descriptor(), 0, {}, {});
    const PairReport& rep = r.report;
    if (r.rows.size() != r.tuple_identities.size() ||
        rep.valid_pages + rep.damaged_pages != pages.size() ||
        rep.decoded_tuple_versions != r.rows.size() ||
        rep.visibility_unproven_rows != r.rows.size() || r.ok != (rep.valid_pages > 0)) {
        std::abort();
    }
    for (const RecoveredRow& row : r.rows) {
        if (row.size() != descriptor().columns.size()) std::abort();
    }
    (void)format_pair_report_json(rep);
    return 0;
}
