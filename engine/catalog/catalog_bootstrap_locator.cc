// The pg_class bootstrap locator.
//
// 1. Bind the pg_class main fork to its manifest; the binding must be complete and of the
//    snapshot's generation.
// 2. Per pg_class page in list order: prove the page (lease, direct copy, physical, known block
//    inside the relation, not seen before), read and validate it (a page never written, all
//    zero, holds nothing), check its line pointers, then per item: bounds, lineage,
//    visibility, exact decode; a visible row of the wanted oid must be pg_namespace itself,
//    with a file number, and the only one. A row whose visibility stays unproven is passed
//    over when it decodes and is not of the wanted oid: the verified load sets its relation
//    aside later.
// 3. Every block read once, a clean update-chain audit and a found row, or the relation proof
//    is incomplete.

#include "catalog/catalog_bootstrap_locator.h"

#include <set>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog/catalog_tuple_lineage.h"
#include "catalog/catalog_unproven_rows.h"
#include "catalog/catalog_visibility_snapshot.h"
#include "manifest/relation_pages.h"
#include "pgformat/heap_page.h"
#include "pgformat/page_header.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

constexpr std::uint32_t kDefaultTablespace = 1663;
constexpr std::uint32_t kPgClassOid = 1259;
constexpr std::size_t kPageBytes = 8192;

bool fail(Logger* logger, std::string_view text) {
    report_catalog_load_error(logger, text);
    return false;
}

bool text_is(const DecodedCatalogTuple& tuple, std::string_view column, std::string_view value) {
    const std::string* found = tuple.find(column);
    return found != nullptr && *found == value;
}

}  // namespace

bool bootstrap_pg_class_locator(WorkStore& store, const std::vector<FilenodePageRecord>& pages,
                                std::uint32_t database_oid, std::uint32_t pg_class_relfilenode,
                                std::uint32_t wanted_relation_oid, std::int32_t pg_major,
                                const CatalogVisibilitySnapshot* snapshot,
                                std::uint32_t& relfilenode, Logger* logger) {
    relfilenode = 0;
    const RelationPageBinding binding =
        store.bind_relation_pages(database_oid, pg_class_relfilenode, 0, kDefaultTablespace);
    const CatalogSnapshotProof& proof = CatalogVisibilitySnapshot::generation_proof(snapshot);
    if (!binding.decided || !binding.bound || !binding.manifest_found || binding.empty ||
        binding.expected_pages < 1 || binding.expected_pages > 4294967295LL ||
        binding.bound_pages != binding.expected_pages ||
        binding.source_identity != proof.source_identity ||
        binding.source_generation != proof.generation)
        return fail(logger, "pg_class bootstrap coverage is unproven");
    const auto expected = static_cast<std::uint32_t>(binding.expected_pages);

    std::set<std::uint32_t> blocks;
    PhysicalCatalogTupleMap tuples;
    bool found = false;
    std::vector<std::uint8_t> page_bytes;
    for (const FilenodePageRecord& page : pages) {
        if (page.tablespace_oid != kDefaultTablespace || page.database_oid != database_oid ||
            page.relation_number != pg_class_relfilenode || page.fork != 0)
            continue;
        if (!page.lease || !direct_proof_covers_page(snapshot, page) ||
            page.identity_kind != "physical" || !page.block_known ||
            page.absolute_block_number < 0 || page.absolute_block_number >= expected ||
            !blocks.insert(static_cast<std::uint32_t>(page.absolute_block_number)).second)
            return fail(logger, "pg_class bootstrap page proof is invalid or duplicated");
        if (!page.read_page(page_bytes))
            return fail(logger, "pg_class bootstrap page cannot be read or validated");
        if (page.content_state == "new_zero" && page_is_all_zero(page_bytes.data(), kPageBytes))
            continue;
        if (!is_valid_heap_page(page_bytes.data(), kPageBytes))
            return fail(logger, "pg_class bootstrap page cannot be read or validated");
        const CatalogPageCheck check = check_catalog_page(page_bytes.data(), kPageBytes);
        if (!check.ok)
            return fail(logger, "pg_class bootstrap ItemId validation failed: " + check.reason);
        for (const LinePointerItem& item : check.items) {
            if (item.length == 0 ||
                static_cast<std::size_t>(item.offset) + item.length > kPageBytes)
                return fail(logger, "pg_class bootstrap tuple bounds are invalid");
            const std::uint8_t* tuple = page_bytes.data() + item.offset;
            bool visible = false;
            // The check's own text is reported here once, so that it is also kept as the
            // thread's last error.
            std::string failure;
            std::string unproven;
            if (!check_catalog_tuple_lineage(snapshot, page, expected, item, tuple, item.length,
                                             tuples, visible, nullptr, &failure, &unproven))
                return fail(logger, failure);
            if (!unproven.empty()) {
                UnprovenCatalogRow row;
                if (!decode_unproven_catalog_row(kPgClassOid, database_oid, tuple, item.length,
                                                 pg_major, unproven, row) ||
                    row.oid == wanted_relation_oid)
                    return fail(logger,
                                catalog_tuple_unproven_text(page, item.item_number, unproven));
                continue;
            }
            if (!visible) continue;
            const std::optional<DecodedCatalogTuple> decoded =
                decode_pg_class_tuple(tuple, item.length, pg_major);
            if (!decoded)
                return fail(logger, "visible bootstrap pg_class tuple failed exact PG16 decode");
            const std::string* oid = decoded->find("oid");
            if (oid == nullptr || parse_oid_text(*oid) != wanted_relation_oid) continue;
            const std::string* tablespace = decoded->find("reltablespace");
            if (!text_is(*decoded, "relname", "pg_namespace") ||
                !text_is(*decoded, "relkind", "r") || tablespace == nullptr ||
                parse_oid_text(*tablespace) != 0)
                return fail(logger, "bootstrap pg_namespace identity cross-check failed");
            const std::string* file = decoded->find("relfilenode");
            const std::uint32_t file_number = file == nullptr ? 0 : parse_oid_text(*file);
            if (file_number == 0)
                return fail(logger, "visible bootstrap catalog locator is missing or conflicting");
            if (found) {
                return fail(logger,
                            file_number == relfilenode
                                ? "duplicate visible bootstrap catalog locator"
                                : "visible bootstrap catalog locator is missing or conflicting");
            }
            relfilenode = file_number;
            found = true;
        }
    }
    bool complete = blocks.size() == expected;
    if (complete) {
        std::string failure;
        if (!audit_catalog_ctid_chains(tuples, nullptr, &failure)) {
            report_catalog_load_error(logger, failure);
            complete = false;
        }
    }
    if (!complete || !found) {
        relfilenode = 0;
        return fail(logger, "pg_class bootstrap relation proof is incomplete");
    }
    return true;
}

}  // namespace zediz::internal
