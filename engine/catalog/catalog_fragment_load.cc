// The fragment catalog load.
//
// Per database (ascending, from the pages the proof covers): resolve pg_class and pg_attribute
// through the fragment generation's relation map (a miss skips the database with a warning),
// load pg_class, then pg_attribute, then pg_namespace at the file its pg_class row names, and
// record the database's locator.
//
// Per relation: bind it to its manifest; per page in list order prove its lineage (lease,
// proof, known block inside the relation, first copy), read it (a page never written, all
// zero, is passed over; one that failed its checksum makes the database a gap), validate it,
// check its line pointers, then classify every item by its hint bits and count it; a visible
// tuple that does not decode exactly is counted as unproven. Finally every block must have
// been read.
//
// A database set aside (a page that failed its checksum) takes back every row it added.

#include "catalog/catalog_fragment_load.h"

#include <set>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog/catalog_unproven_rows.h"
#include "catalog/fragment_generation_proof.h"
#include "manifest/relation_pages.h"
#include "pgformat/heap_page.h"
#include "pgformat/page_checksum.h"
#include "pgformat/page_header.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Loads pg_class, pg_attribute and pg_namespace rows into indexes and lists the caller owns, one
// database after another. load_fragment_catalogs drives the order and calls load_fragment_catalog
// once per relation; that function judges pages and tuples and hands visible tuples to
// take_visible, which decodes them and fills the collection for that catalog. pg_class has to come
// first, since its rows name the file of pg_namespace. A false result alone does not say whether
// one database or the whole run is lost: the per-database gap record, written just before the
// false return, makes the difference.
constexpr std::uint32_t kDefaultTablespace = 1663;
constexpr std::uint32_t kPgClassOid = 1259;
constexpr std::uint32_t kPgAttributeOid = 1249;
constexpr std::uint32_t kPgNamespaceOid = 2615;
constexpr std::size_t kPageBytes = 8192;

// Returns false in every case, so a failed check can report its text and leave the load in one
// return statement.
bool fail(Logger* logger, std::string_view text) {
    report_catalog_load_error(logger, text);
    return false;
}

bool in_relation(const FilenodePageRecord& page, std::uint32_t database_oid,
                 std::uint32_t relation_number) {
    // Fork 0 is the main fork, so pages of the free space map or visibility map never pass as
    // catalog heap pages.
    return page.tablespace_oid == kDefaultTablespace && page.database_oid == database_oid &&
           page.relation_number == relation_number && page.fork == 0;
}

// Takes one visible tuple; false when it does not decode exactly (it is then counted as
// unproven by the caller).
bool take_visible(const FilenodePageRecord& page, const std::uint8_t* tuple, std::size_t length,
                  std::uint32_t catalog_oid, std::int32_t pg_major, CatalogClassIndex& classes,
                  CatalogAttributeRowList& attributes, CatalogNamespaceIndex& namespaces) {
    const std::uint32_t database = page.database_oid;
    if (catalog_oid == kPgAttributeOid) {
        const std::optional<DecodedCatalogTuple> decoded =
            decode_pg_attribute_tuple(tuple, length, pg_major);
        if (!decoded) return false;
        std::optional<CatalogAttributeRow> row =
            catalog_attribute_row_from_tuple(database, *decoded);
        // Negative attnum values, which PostgreSQL gives to system columns, pass here as properly
        // decoded; only 0, which no column carries, makes the tuple unproven.
        if (!row || row->attrelid == 0 || row->attnum == 0) return false;
        // The result is ignored on purpose of counting: a column of a relation below oid 16384, or
        // one with a negative attnum, is dropped by the append, yet the tuple decoded and so stays
        // counted as visible.
        append_user_attribute_row(attributes, std::move(*row));
        return true;
    }
    if (catalog_oid == kPgNamespaceOid) {
        std::optional<DecodedNamespaceRow> decoded = decode_pg_namespace_tuple(tuple, length);
        if (!decoded || decoded->oid == 0 || decoded->nspname.empty()) return false;
        // Both flags start false: these rows rest on hint bits rather than a proven direct page,
        // and only the index itself can find a conflict between names.
        namespaces.add(
            CatalogNamespaceRow{database, decoded->oid, std::move(decoded->nspname), false, false});
        return true;
    }
    // Any catalog oid other than the two handled above is decoded as pg_class, so callers must
    // pass one of the three known oids.
    const std::optional<DecodedCatalogTuple> decoded =
        decode_pg_class_tuple(tuple, length, pg_major);
    if (!decoded) return false;
    CatalogClassRow row;
    row.database_oid = database;
    const std::string* relname = decoded->find("relname");
    const std::string* relkind = decoded->find("relkind");
    // Every number must be present and parse, and relkind must be exactly one character. 1600 is
    // PostgreSQL's column limit for a table, so a relnatts of 1601 or -1 marks the tuple as
    // unproven instead of entering the index.
    if (!decoded->get_uint32("oid", row.oid) ||
        !decoded->get_uint32("relnamespace", row.relnamespace) ||
        !decoded->get_uint32("relfilenode", row.relfilenode) ||
        !decoded->get_uint32("reltablespace", row.reltablespace) ||
        !decoded->get_uint32("reltoastrelid", row.reltoastrelid) ||
        !decoded->get_int32("relnatts", row.relnatts) || relkind == nullptr ||
        relkind->size() != 1 || row.oid == 0 || row.relnatts < 0 || row.relnatts > 1600)
        return false;
    // A missing relname is not a decode failure here. The name stays empty, CatalogClassIndex::add
    // drops such a row, and the tuple still counts as visible.
    if (relname != nullptr) row.relname = *relname;
    row.relkind = (*relkind)[0];
    row.exact_decode = true;
    row.proof_kind = "verified_fragment";
    // The lineage comes from the page, not the tuple, and must be set before add(): the index
    // compares these fields, so two copies of a row from different generations count as a
    // conflict.
    row.source_identity = page.source_identity;
    row.source_generation = page.source_generation;
    row.materialization_generation = page.materialization_generation;
    row.target_lsn = 0;
    row.proof_verified = false;
    row.tuple_accepted = true;
    row.catalog_decoded = true;
    classes.add(std::move(row));
    return true;
}

}  // namespace

std::vector<std::uint32_t> ListedFragmentCatalogPages::database_oids(
    const FragmentGenerationProof& proof) {
    // The set removes duplicates, since a database has many pages, and yields the ascending order
    // the interface promises. Database oid 0 belongs to shared relations and is left out.
    std::set<std::uint32_t> oids;
    for (const FilenodePageRecord& page : pages_)
        if (page.tablespace_oid == kDefaultTablespace && page.database_oid != 0 &&
            proof.covers_page(page))
            oids.insert(page.database_oid);
    return {oids.begin(), oids.end()};
}

bool ListedFragmentCatalogPages::relation_pages(std::uint32_t database_oid,
                                                std::uint32_t relation_number,
                                                std::vector<FilenodePageRecord>& pages) {
    pages.clear();
    for (const FilenodePageRecord& page : pages_)
        if (in_relation(page, database_oid, relation_number)) pages.push_back(page);
    return true;
}

std::vector<std::uint32_t> StoredFragmentCatalogPages::database_oids(
    const FragmentGenerationProof& proof) {
    // The decision's list is reused only when source and generation both match the proof; this
    // saves streaming every page record of the store again.
    if (decision_.fragment_mode &&
        proof.source_identity == decision_.fragment_generation.source_identity &&
        proof.generation == decision_.fragment_generation.generation)
        return decision_.listing.fragment_database_oids;
    // Another lineage than the decision's: judge every record against this proof.
    std::set<std::uint32_t> oids;
    const bool listed = stream_filenode_pages(store_, [&](FilenodePageRecord& page) {
        if (page.tablespace_oid == kDefaultTablespace && page.database_oid != 0 &&
            proof.covers_page(page))
            oids.insert(page.database_oid);
        return true;
    });
    // Oids gathered before a listing failure are thrown away, because a partial list would look
    // like a complete one. The caller sees an empty list and ends with false.
    if (!listed) return {};
    return {oids.begin(), oids.end()};
}

bool StoredFragmentCatalogPages::relation_pages(std::uint32_t database_oid,
                                                std::uint32_t relation_number,
                                                std::vector<FilenodePageRecord>& pages) {
    // Starts as false, so the listing has to confirm success before its pages are accepted; an
    // empty vector alone does not tell a failure from a relation without pages.
    bool ok = false;
    pages = list_relation_fork_pages(store_, kDefaultTablespace, database_oid, relation_number, 0,
                                     true, ok);
    return ok;
}

bool load_fragment_catalog(WorkStore& store, FragmentCatalogPages& source,
                           std::uint32_t database_oid, std::uint32_t relfilenode,
                           std::uint32_t catalog_oid, std::int32_t pg_major,
                           const FragmentGenerationProof& proof, CatalogClassIndex& classes,
                           CatalogAttributeRowList& attributes, CatalogNamespaceIndex& namespaces,
                           FragmentCatalogCounters& counters, Logger* logger,
                           const FragmentLoadGaps& extra) {
    const RelationPageBinding binding =
        store.bind_relation_pages(database_oid, relfilenode, 0, kDefaultTablespace);
    // The manifest has to be decided, bound and complete, and both the source and the
    // materialization generation must equal the proof's. The upper limit on expected_pages keeps
    // the narrowing to 32 bits below lossless.
    if (!binding.decided || !binding.bound || !binding.manifest_found || binding.empty ||
        binding.expected_pages < 1 || binding.expected_pages > 4294967295LL ||
        binding.bound_pages != binding.expected_pages ||
        binding.source_identity != proof.source_identity ||
        binding.source_generation != proof.generation ||
        binding.materialization_generation != proof.generation)
        return fail(logger,
                    "fragment catalog relation coverage failed db=" + std::to_string(database_oid) +
                        " catalog=" + std::to_string(catalog_oid) +
                        " filenode=" + std::to_string(relfilenode) + " reason=" + binding.reason);
    const auto expected = static_cast<std::uint32_t>(binding.expected_pages);

    std::vector<FilenodePageRecord> pages;
    if (!source.relation_pages(database_oid, relfilenode, pages))
        return fail(logger, "fragment catalog page lineage is ambiguous");
    // Holds each block number accepted so far. It serves twice: a failed insert exposes a
    // duplicate page, and its final size shows whether blocks are missing.
    std::set<std::uint32_t> blocks;
    std::vector<std::uint8_t> page_bytes;
    for (const FilenodePageRecord& page : pages) {
        // Records of other relations are passed over rather than treated as errors, so a page
        // source may return more than was asked for.
        if (!in_relation(page, database_oid, relfilenode)) continue;
        // The order matters: the block number is checked as known and within 0..expected-1 before
        // it is cast and inserted, so a negative or too large number never reaches the set. With 3
        // expected pages, block 3 fails the range test and a second block 1 fails the insert.
        if (!page.lease || !proof.covers_page(page) || !page.block_known ||
            page.absolute_block_number < 0 || page.absolute_block_number >= expected ||
            !blocks.insert(static_cast<std::uint32_t>(page.absolute_block_number)).second)
            return fail(logger, "fragment catalog page lineage is ambiguous");
        if (!page.read_page(page_bytes))
            return fail(logger, "fragment catalog page failed sealed read/validation");
        // The recorded state and the bytes must agree before a page is passed over. Its block is
        // already in the set, so it counts towards completeness, but not in catalog_pages.
        if (page.content_state == "new_zero" && page_is_all_zero(page_bytes.data(), kPageBytes))
            continue;
        const auto block = static_cast<std::uint32_t>(page.absolute_block_number);
        // The checksum is computed again over the bytes just read, with the block number as input,
        // so the recorded state alone never sets a database aside. Without a gap collector or
        // verified checksums, the page goes on to the ordinary heap page check.
        if (extra.gaps != nullptr && extra.page_checksums_verified &&
            page.content_state == "corrupt" && !page_checksum_matches(page_bytes.data(), block)) {
            const std::string reason =
                "catalog_page_checksum_mismatch rel=" + std::to_string(relfilenode) +
                " block=" + std::to_string(block);
            report_catalog_load_warning(logger, "fragment catalog database set aside db=" +
                                                    std::to_string(database_oid) + " " + reason);
            // This entry must exist before the false return: load_fragment_catalogs looks for it
            // to tell a database to skip from a failure that ends the run.
            extra.gaps->skip_database(database_oid, reason);
            return false;
        }
        if (!is_valid_heap_page(page_bytes.data(), kPageBytes))
            return fail(logger, "fragment catalog page failed sealed read/validation");
        ++counters.catalog_pages;
        const CatalogPageCheck check = check_catalog_page(page_bytes.data(), kPageBytes);
        if (!check.ok)
            return fail(logger, "fragment catalog ItemId validation failed: " + check.reason);
        for (const LinePointerItem& item : check.items) {
            // The widened sum keeps the tuple within the page buffer. Offset 8160 with length 32
            // ends at 8192 and is taken; length 33 is passed over. Items passed over here touch no
            // counter.
            if (item.length == 0 ||
                static_cast<std::size_t>(item.offset) + item.length > kPageBytes)
                continue;
            const std::uint8_t* tuple = page_bytes.data() + item.offset;
            const TupleLocation location{static_cast<std::uint32_t>(page.absolute_block_number),
                                         item.item_number, expected};
            std::string reason;
            const TupleVisibility verdict = classify_fragment_tuple_visibility(
                proof, tuple, item.length, location, nullptr, &reason);
            // Counted for each classified item whatever the verdict, so visible and invisible
            // tuples appear among the reasons too.
            ++counters.reasons[reason.empty() ? std::string("unspecified") : reason];
            if (verdict == TupleVisibility::invisible) {
                ++counters.invisible;
                continue;
            }
            if (verdict == TupleVisibility::unproven) {
                ++counters.unproven;
                UnprovenCatalogRow row;
                // Only pg_class tuples are kept, since they name the relation that can be set
                // aside. If even the key does not decode, the tuple remains in the counters alone.
                if (extra.gaps != nullptr && catalog_oid == kPgClassOid &&
                    decode_unproven_catalog_row(catalog_oid, database_oid, tuple, item.length,
                                                pg_major, reason, row))
                    extra.gaps->unproven_rows.push_back(std::move(row));
                continue;
            }
            ++counters.visible;
            if (!take_visible(page, tuple, item.length, catalog_oid, pg_major, classes, attributes,
                              namespaces)) {
                // Moves the tuple from visible to unproven, so visible, invisible and unproven
                // still add up to the classified items. One such tuple leaves visible unchanged,
                // adds 1 to unproven and to decode_unproven, and has two entries in reasons: the
                // classifier's and this one.
                --counters.visible;
                ++counters.unproven;
                ++counters.decode_unproven;
                ++counters.reasons["fragment_catalog_exact_decode_failed"];
            }
        }
    }
    // Since accepted blocks are distinct and below expected, an equal size proves that
    // 0..expected-1 are all there. With 3 expected and blocks 0 and 2 read, the size is 2 and the
    // load fails.
    if (blocks.size() != expected)
        return fail(logger, "fragment catalog physical block set is incomplete");
    return true;
}

bool load_fragment_catalogs(WorkStore& store, FragmentCatalogPages& pages, std::int32_t pg_major,
                            const FragmentGenerationProof& proof, CatalogClassIndex& classes,
                            CatalogAttributeRowList& attributes, CatalogNamespaceIndex& namespaces,
                            CatalogLocatorMap& locators, FragmentCatalogCounters& counters,
                            Logger* logger, const FragmentLoadGaps& extra) {
    const std::vector<std::uint32_t> databases = pages.database_oids(proof);
    if (databases.empty()) return false;
    for (std::uint32_t database : databases) {
        CatalogRelationLocator locator;
        // Both files must resolve before anything is loaded, so a database skipped here has added
        // no rows and needs no cleanup.
        if (!store.resolve_mapped_catalog_filenode(kDefaultTablespace, database, kPgClassOid,
                                                   proof.source_identity, proof.generation,
                                                   locator.pg_class_relfilenode) ||
            !store.resolve_mapped_catalog_filenode(kDefaultTablespace, database, kPgAttributeOid,
                                                   proof.source_identity, proof.generation,
                                                   locator.pg_attribute_relfilenode)) {
            report_catalog_load_warning(
                logger, "fragment catalog relmap unavailable db=" + std::to_string(database));
            if (extra.gaps != nullptr)
                extra.gaps->skip_database(database, "catalog_relmap_unavailable");
            continue;
        }
        // What this database adds is taken back when the database is set aside.
        const std::size_t attributes_before = attributes.size();
        // Gaps are collected per database first, so the unproven rows of a database later set
        // aside vanish with it instead of reaching the caller's report.
        CatalogLoadGaps database_gaps;
        FragmentLoadGaps database_extra = extra;
        // A null collector stays null, which keeps load_fragment_catalog from setting a database
        // aside; every failed load then ends the run.
        if (extra.gaps != nullptr) database_extra.gaps = &database_gaps;
        const auto load = [&](std::uint32_t relfilenode, std::uint32_t catalog_oid) {
            return load_fragment_catalog(store, pages, database, relfilenode, catalog_oid, pg_major,
                                         proof, classes, attributes, namespaces, counters, logger,
                                         database_extra);
        };
        // The short circuit leaves pg_attribute unread once pg_class has failed.
        bool loaded = load(locator.pg_class_relfilenode, kPgClassOid) &&
                      load(locator.pg_attribute_relfilenode, kPgAttributeOid);
        if (loaded) {
            const CatalogClassRow* namespace_row = classes.find(database, kPgNamespaceOid);
            // A conflicted row may have been seen with different file numbers, so its relfilenode
            // cannot be relied on; 0 names no file.
            if (namespace_row != nullptr && !namespace_row->conflicted &&
                namespace_row->relfilenode != 0) {
                locator.pg_namespace_relfilenode = namespace_row->relfilenode;
                loaded = load(locator.pg_namespace_relfilenode, kPgNamespaceOid);
            } else {
                // Not fatal: loaded stays true, the locator keeps 0 for pg_namespace, and the
                // database is recorded without namespace rows.
                report_catalog_load_warning(
                    logger,
                    "fragment pg_namespace locator unavailable db=" + std::to_string(database));
            }
        }
        if (!loaded) {
            const auto set_aside = database_gaps.databases.find(database);
            // No gap was noted, so the failure is not confined to this database: the run stops,
            // and rows added so far remain in the caller's collections.
            if (set_aside == database_gaps.databases.end()) return false;
            extra.gaps->skip_database(database, set_aside->second);
            // Rows are taken back from all three collections, but the counters keep what was
            // tallied for this database.
            classes.drop_database(database);
            namespaces.drop_database(database);
            attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(attributes_before),
                             attributes.end());
            continue;
        }
        // Reached only by databases that are kept, so the caller's list never describes relations
        // of a dropped one.
        if (extra.gaps != nullptr)
            for (UnprovenCatalogRow& row : database_gaps.unproven_rows)
                extra.gaps->unproven_rows.push_back(std::move(row));
        locators.emplace(database, locator);
    }
    return !locators.empty();
}

}  // namespace zediz::internal
