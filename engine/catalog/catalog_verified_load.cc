// The verified catalog load.
//
// Per page in list order:
// 1. Pass over anything but a leased main-fork page in tablespace 1663 of a catalog relation
//    of a located database.
// 2. Page proof: covered relation, direct copy, known block inside the relation, first copy.
// 3. Read and validate the page (a page never written, all zero, is passed over); 4. check
//    its line pointers.
// 5. Per item inside the page: lineage and visibility (recorded in the tuple map); only
//    visible tuples go on, an unproven one's key is set aside when the caller asks for it.
// 6. Decode exactly by relation (pg_attribute, pg_namespace, else pg_class) and take the row
//    under a key not seen before.

#include "catalog/catalog_verified_load.h"

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog/catalog_unproven_rows.h"
#include "catalog/catalog_visibility_snapshot.h"
#include "pgformat/heap_page.h"
#include "pgformat/page_header.h"

namespace zediz::internal {

namespace {

// Turns the pages of a proven copy into class, attribute and namespace rows in the caller's
// collections. The lineage check records a tuple's place and tells whether it is visible; the
// page's relation number, compared with the locator, then picks the take function that decodes the
// tuple, claims its key and adds the row. The seen blocks, tuple map and key sets outlive the
// call, so duplicates are also caught between calls that share them. A failed load does not undo
// what it has added, so the outputs are complete only after true.
constexpr std::uint32_t kDefaultTablespace = 1663;
constexpr std::size_t kPageBytes = 8192;

// Returns false after reporting, so that a failing step can report and leave in one statement.
bool fail(Logger* logger, std::string_view text) {
    report_catalog_load_error(logger, text);
    return false;
}

bool take_attribute(const FilenodePageRecord& page, const std::uint8_t* tuple, std::size_t length,
                    std::int32_t pg_major, VerifiedCatalogKeySets& keys,
                    CatalogAttributeRowList& attributes, Logger* logger) {
    const std::optional<DecodedCatalogTuple> decoded =
        decode_pg_attribute_tuple(tuple, length, pg_major);
    if (!decoded) return fail(logger, "visible pg_attribute tuple failed exact PG16 decode");
    std::optional<CatalogAttributeRow> row =
        catalog_attribute_row_from_tuple(page.database_oid, *decoded);
    // The key is claimed last, so a row with a zero attrelid or attnum leaves no key behind.
    // Negative numbers, which PostgreSQL gives to system columns, pass this test and are claimed
    // like the others.
    if (!row || row->attrelid == 0 || row->attnum == 0 ||
        !keys.attribute_keys.emplace(page.database_oid, row->attrelid, row->attnum).second)
        return fail(logger, "duplicate or invalid visible pg_attribute key");
    append_user_attribute_row(attributes, std::move(*row));
    return true;
}

bool take_namespace(const FilenodePageRecord& page, const std::uint8_t* tuple, std::size_t length,
                    VerifiedCatalogKeySets& keys, CatalogNamespaceIndex& namespaces,
                    Logger* logger) {
    std::optional<DecodedNamespaceRow> decoded = decode_pg_namespace_tuple(tuple, length);
    // The tests run left to right: the tuple must have decoded before its oid and name are read,
    // and the key is claimed only for a usable row. The name is moved out afterwards, when nothing
    // here needs it again.
    if (!decoded || decoded->oid == 0 || decoded->nspname.empty() ||
        !keys.namespace_keys.emplace(page.database_oid, decoded->oid).second)
        return fail(logger, "duplicate or invalid visible pg_namespace key");
    namespaces.add(CatalogNamespaceRow{page.database_oid, decoded->oid, std::move(decoded->nspname),
                                       true, false});
    return true;
}

bool take_class(const FilenodePageRecord& page, const std::uint8_t* tuple, std::size_t length,
                std::int32_t pg_major, VerifiedCatalogKeySets& keys, CatalogClassIndex& classes,
                Logger* logger) {
    const std::optional<DecodedCatalogTuple> decoded =
        decode_pg_class_tuple(tuple, length, pg_major);
    if (!decoded) return fail(logger, "visible pg_class tuple failed exact PG16 decode");
    CatalogClassRow row;
    row.database_oid = page.database_oid;
    const std::string* relname = decoded->find("relname");
    const std::string* relkind = decoded->find("relkind");
    // A missing relname is tolerated and leaves the name empty, unlike the fields below, whose
    // absence ends the load.
    if (relname != nullptr) row.relname = *relname;
    // One failure text covers this whole group, so it does not by itself mean that relnatts was
    // the bad field. The count may be 0, as for a table without columns, and at most 1600,
    // PostgreSQL's limit for a heap table.
    if (!decoded->get_uint32("oid", row.oid) ||
        !decoded->get_uint32("relnamespace", row.relnamespace) ||
        !decoded->get_uint32("relfilenode", row.relfilenode) ||
        !decoded->get_uint32("reltablespace", row.reltablespace) ||
        !decoded->get_uint32("reltoastrelid", row.reltoastrelid) ||
        !decoded->get_int32("relnatts", row.relnatts) || relkind == nullptr ||
        relkind->size() != 1 || row.relnatts > 1600 || row.relnatts < 0)
        return fail(logger, "visible pg_class relnatts failed exact PG16 decode");
    row.relkind = (*relkind)[0];
    row.exact_decode = true;
    // These values may be copied from the page record because the caller has already matched the
    // page against the proof with direct_proof_covers_page. That match demands a zero
    // latest_record_end_lsn, so target_lsn is 0 here.
    row.proof_kind = "direct_file";
    row.source_identity = page.source_identity;
    row.source_generation = page.source_generation;
    row.materialization_generation = page.materialization_generation;
    row.target_lsn = page.latest_record_end_lsn;
    row.proof_verified = true;
    row.tuple_accepted = true;
    row.catalog_decoded = true;
    // The key is claimed before the row is moved into the index. A second visible row for the same
    // relation would make the choice between them arbitrary, so it ends the load.
    if (row.oid == 0 || !keys.class_keys.emplace(page.database_oid, row.oid).second)
        return fail(logger, "duplicate or invalid visible pg_class key");
    classes.add(std::move(row));
    return true;
}

}  // namespace

bool load_verified_catalog(const std::vector<FilenodePageRecord>& pages,
                           const CatalogLocatorMap& locators, std::int32_t pg_major,
                           const CatalogVisibilitySnapshot* snapshot,
                           const CatalogCoverageMap& coverage, SeenCatalogBlockSet& seen,
                           PhysicalCatalogTupleMap& tuples, VerifiedCatalogKeySets& keys,
                           CatalogClassIndex& classes, CatalogAttributeRowList& attributes,
                           CatalogNamespaceIndex& namespaces, Logger* logger,
                           CatalogLoadGaps* gaps) {
    constexpr std::uint32_t kPgClassOid = 1259;
    constexpr std::uint32_t kPgAttributeOid = 1249;
    constexpr std::uint32_t kPgNamespaceOid = 2615;
    std::vector<std::uint8_t> page_bytes;
    for (const FilenodePageRecord& page : pages) {
        // Records that fail these first filters are merely not ours and are passed over. Once a
        // page is known to belong to one of the three catalogs, a doubt about it ends the load
        // instead.
        if (!page.lease || page.tablespace_oid != kDefaultTablespace || page.fork != 0) continue;
        const auto located = locators.find(page.database_oid);
        if (located == locators.end()) continue;
        const CatalogRelationLocator& locator = located->second;
        if (page.relation_number != locator.pg_class_relfilenode &&
            page.relation_number != locator.pg_attribute_relfilenode &&
            page.relation_number != locator.pg_namespace_relfilenode)
            continue;

        // The coverage value is the relation's page count: with 10 pages, block 9 passes and block
        // 10 fails. The sign is tested before the cast to an unsigned block number, and the insert
        // into seen comes last, so a page refused by an earlier test is not marked as seen.
        const auto covered = coverage.find(
            CatalogRelationKey{page.tablespace_oid, page.database_oid, page.relation_number});
        if (covered == coverage.end() || !direct_proof_covers_page(snapshot, page) ||
            !page.block_known || page.absolute_block_number < 0 ||
            page.absolute_block_number >= covered->second ||
            !seen.insert(CatalogBlockKey{page.tablespace_oid, page.database_oid,
                                         page.relation_number,
                                         static_cast<std::uint32_t>(page.absolute_block_number)})
                 .second)
            return fail(logger, "catalog page coverage or generation is unproven");
        const std::uint32_t relation_pages = covered->second;

        // The one buffer is refilled for the next page, so tuple pointers into it hold only while
        // this page's items are processed. Rows must own their values.
        if (!page.read_page(page_bytes))
            return fail(logger, "verified catalog page cannot be read or validated");
        // Both the record's mark and the bytes must agree. A zero page without the mark goes on to
        // the heap page check, and a marked page with other bytes is treated as an ordinary one.
        if (page.content_state == "new_zero" && page_is_all_zero(page_bytes.data(), kPageBytes))
            continue;
        if (!is_valid_heap_page(page_bytes.data(), kPageBytes))
            return fail(logger, "verified catalog page cannot be read or validated");
        const CatalogPageCheck check = check_catalog_page(page_bytes.data(), kPageBytes);
        if (!check.ok)
            return fail(logger, "verified catalog ItemId validation failed: " + check.reason);

        for (const LinePointerItem& item : check.items) {
            // An item without storage has no tuple to prove, so it does not enter the tuple map
            // either. An item at offset 8100 with length 100 would end at 8200, past the 8192-byte
            // page, and is skipped as well.
            if (item.length == 0 ||
                static_cast<std::size_t>(item.offset) + item.length > kPageBytes)
                continue;
            const std::uint8_t* tuple = page_bytes.data() + item.offset;
            bool visible = false;
            // The check's own text is reported here once, so that it is also kept as the
            // thread's last error.
            std::string failure;
            std::string unproven;
            if (!check_catalog_tuple_lineage(snapshot, page, relation_pages, item, tuple,
                                             item.length, tuples, visible, nullptr, &failure,
                                             gaps != nullptr ? &unproven : nullptr))
                return fail(logger, failure);
            // Text arrives here only when the caller gave gaps, since otherwise no address was
            // passed for it; that is what makes the use of gaps below valid.
            if (!unproven.empty()) {
                // The catalog is recognised by the locator's file numbers because a rewrite such
                // as VACUUM FULL gives a relation a new file number while its oid stays. The
                // filter above admits three numbers, so what remains is pg_class.
                const std::uint32_t catalog =
                    page.relation_number == locator.pg_attribute_relfilenode   ? kPgAttributeOid
                    : page.relation_number == locator.pg_namespace_relfilenode ? kPgNamespaceOid
                                                                               : kPgClassOid;
                UnprovenCatalogRow row;
                // Without a key nobody could tell which relation to set aside, so the load stops
                // with the same text it would give without gaps. The tuple map already holds the
                // tuple by then.
                if (!decode_unproven_catalog_row(catalog, page.database_oid, tuple, item.length,
                                                 pg_major, unproven, row))
                    return fail(logger,
                                catalog_tuple_unproven_text(page, item.item_number, unproven));
                gaps->unproven_rows.push_back(std::move(row));
                continue;
            }
            if (!visible) continue;
            bool taken;
            if (page.relation_number == locator.pg_attribute_relfilenode)
                taken =
                    take_attribute(page, tuple, item.length, pg_major, keys, attributes, logger);
            else if (page.relation_number == locator.pg_namespace_relfilenode)
                taken = take_namespace(page, tuple, item.length, keys, namespaces, logger);
            else
                taken = take_class(page, tuple, item.length, pg_major, keys, classes, logger);
            // The take function has reported its own failure, so nothing more is reported here.
            if (!taken) return false;
        }
    }
    return true;
}

}  // namespace zediz::internal
