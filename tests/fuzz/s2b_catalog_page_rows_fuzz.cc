// libFuzzer target: the rescue catalog's page reading and assembly on arbitrary bytes. The
// input is a relation set's pages (8192 bytes each, the last one short or padded as given),
// read into one group of database 5, and the group assembled as a whole rescue pool. Every
// row must carry the group's database, and the result must be a finished report.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "catalog/s2b_catalog_candidates.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<S2bCatalogScopeGroup> groups(1);
    groups[0].relation_set.id = 1;
    groups[0].relation_set.db = 5;
    groups[0].relation_set.rel = 1259;
    for (std::size_t at = 0, block = 0; at < size; at += 8192, ++block) {
        const std::size_t n = size - at < 8192 ? size - at : 8192;
        const std::vector<std::uint8_t> page(data + at, data + at + n);  // exact size
        add_s2b_catalog_page_rows(page.data(), page.size(), static_cast<std::uint32_t>(block),
                                  groups[0]);
    }
    for (const auto& r : groups[0].class_rows) {
        if (r.database_oid != 5 || r.oid == 0) std::abort();
    }
    for (const auto& r : groups[0].attribute_rows) {
        if (r.database_oid != 5 || r.attnum == 0) std::abort();
    }
    for (const auto& r : groups[0].namespace_rows) {
        if (r.database_oid != 5 || r.oid == 0) std::abort();
    }
    S2bCatalogCandidates out;
    out.relation_sets_examined = 1;
    assemble_s2b_catalog_candidates(groups, "G1", out);
    if (!out.ok || out.report_json.empty() || out.report_json.back() != ' ') std::abort();
    if (out.databases_examined != 1) std::abort();
    return 0;
}
