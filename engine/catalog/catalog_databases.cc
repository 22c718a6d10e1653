// Databases of the rebuilt catalog: collector, name rules, the fragment road's pg_database
// read, the published set and the cat_database values.

#include "catalog/catalog_databases.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "catalog/catalog_tree.h"
#include "catalog/catalog_visibility_snapshot.h"
#include "foundation/paths.h"
#include "pgformat/heap_page.h"
#include "pgformat/relation_file_name.h"
#include "sources/path_reads.h"

namespace zediz::internal {
namespace {

// Compared as whole words and with case. The size must match the list: a larger one would leave
// empty entries at the end.
constexpr std::array<std::string_view, 32> kReservedDatabaseWords = {
    "bool",    "bytea",    "char",         "int2",    "int4",        "int8",   "text",  "oid",
    "name",    "tid",      "xid",          "cid",     "float4",      "float8", "money", "regproc",
    "pg_type", "pg_class", "pg_attribute", "pg_proc", "pg_database", "json",   "jsonb", "uuid",
    "inet",    "unicode",  "xmin",         "xmax",    "cmin",        "cmax",   "ctid",  "tableoid"};

// Tests ASCII letters only, independent of the locale; bytes of multi-byte characters count as
// neither lower nor upper case.
bool has_lower(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool has_upper(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// True for an empty text, so the caller has to make sure that at least one character is left.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The items of one pg_database block that decode exactly go to the collector.
void collect_block(const std::vector<std::uint8_t>& page, std::int32_t pg_major,
                   CatalogDatabaseCollector& collector) {
    // A bad block is passed over here, while read_direct_pg_database ends with a failure on the
    // same checks.
    if (!is_valid_heap_page(page.data(), page.size())) return;
    const CatalogPageCheck check = check_catalog_page(page.data(), page.size());
    if (!check.ok) return;
    for (const LinePointerItem& item : check.items) {
        // The sum is taken in 64 bits so that it cannot wrap and let an item reach past the page.
        if (item.length == 0 || std::uint64_t{item.offset} + item.length > page.size()) continue;
        // Visibility is not tested, so an old version of a row can arrive beside the current one.
        // If a database was renamed, the two names clash in the collector and the oid loses its
        // name.
        const auto row = decode_pg_database_tuple(page.data() + item.offset, item.length, pg_major);
        if (row) collector.add(*row);
    }
}

}  // namespace

// The three maps hold the same oids at all times, so finding the name means that the two other
// lookups find stored values and do not create entries. Example: (5,"app") is stored, (5,"app2")
// removes it and marks 5 as conflicting, and a later (5,"app") is dropped.
void CatalogDatabaseCollector::add(const DecodedDatabaseRow& row) {
    const auto name = names_.find(row.oid);
    if (name != names_.end()) {
        if (name->second != row.datname || tablespaces_[row.oid] != row.dattablespace ||
            encodings_[row.oid] != row.encoding) {
            names_.erase(row.oid);
            tablespaces_.erase(row.oid);
            encodings_.erase(row.oid);
            conflicting_.insert(row.oid);
        }
        return;
    }
    // Without this test the next row of a conflicting oid would look like a first one and be
    // stored again.
    if (conflicting_.count(row.oid) != 0) return;
    names_[row.oid] = row.datname;
    tablespaces_[row.oid] = row.dattablespace;
    encodings_[row.oid] = row.encoding;
}

bool is_default_database_name(std::string_view name) {
    return name == "template0" || name == "template1" || name == "postgres";
}

bool is_plausible_relation_name(std::string_view name) {
    return is_plain_identifier(name) && !looks_like_system_table_name(name) &&
           (has_lower(name) || name.size() <= 2);
}

bool is_plausible_database_name(std::string_view name) {
    if (is_default_database_name(name)) return true;
    // Refuses "db12" but lets "db" and "dbx1" go on to the later rules; the length test keeps
    // all_digits from seeing an empty text.
    if (name.size() > 2 && name.substr(0, 2) == "db" && all_digits(name.substr(2))) return false;
    if (!is_plain_identifier(name) || looks_like_system_table_name(name)) return false;
    if (std::find(kReservedDatabaseWords.begin(), kReservedDatabaseWords.end(), name) !=
        kReservedDatabaseWords.end())
        return false;
    if (name.size() > 2 && name.substr(0, 3) == "pg_") return false;
    if (has_upper(name)) return false;
    // Upper case is already excluded, so what this adds is the letter rule: a name without a
    // lower-case letter passes only up to two characters.
    return is_plausible_relation_name(name);
}

void read_fragment_pg_database(const std::vector<std::string>& global_folders,
                               std::uint32_t relfilenode, std::int32_t pg_major,
                               CatalogDatabaseCollector& collector) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    for (const std::string& folder : global_folders) {
        std::error_code listing_error;
        // With the error code a missing or unreadable folder is skipped instead of ending the
        // whole read.
        fs::directory_iterator entries(utf8_to_path(folder), listing_error);
        if (listing_error) continue;
        for (const fs::directory_entry& entry : entries) {
            if (!entry.is_regular_file()) continue;  // throws on a file-system error
            RelationFileName parsed;
            if (!parse_relation_file_name(path_to_utf8(entry.path().filename()), parsed)) continue;
            if (parsed.fork != ForkNumber::main || parsed.relfilenode != relfilenode) continue;
            paths.push_back(path_to_utf8(entry.path()));
        }
    }
    // Directory order is unspecified; sorting the paths of all folders together makes the read
    // order repeatable.
    std::sort(paths.begin(), paths.end());
    std::vector<std::uint8_t> page;
    for (const std::string& path : paths) {
        const std::int64_t size = path_byte_size(path);
        // One odd length rules out the whole file: 16384 bytes are read at offsets 0 and 8192,
        // while 20000 bytes are not read at all.
        if (size <= 0 || size % kBlockSize != 0) continue;
        for (std::int64_t offset = 0; offset < size; offset += kBlockSize) {
            if (!read_path_range(path, static_cast<std::uint64_t>(offset), kBlockSize, page))
                continue;
            collect_block(page, pg_major, collector);
        }
    }
}

// Rows found before a fault stay in `collector`, and their blocks in `seen`, so after false these
// hold a partial result. If no record matches, the call returns true and adds nothing; it does not
// itself check that every block of the relation was present.
bool read_direct_pg_database(const std::vector<FilenodePageRecord>& pages,
                             std::uint32_t relfilenode, std::int32_t pg_major,
                             const CatalogVisibilitySnapshot* snapshot,
                             const CatalogCoverageMap& coverage, SeenCatalogBlockSet& seen,
                             PhysicalCatalogTupleMap& tuples, CatalogDatabaseCollector& collector,
                             std::string& failure) {
    const auto covered = coverage.find({kGlobalTablespaceOid, 0, relfilenode});
    std::set<std::uint32_t> oids;
    std::vector<std::uint8_t> bytes;
    for (const FilenodePageRecord& page : pages) {
        // Records without a lease or of another relation are passed over; only a record that
        // matches can cause a failure.
        if (!page.lease || page.tablespace_oid != kGlobalTablespaceOid || page.database_oid != 0 ||
            page.relation_number != relfilenode || page.fork != 0)
            continue;
        const std::uint32_t expected = covered == coverage.end() ? 0 : covered->second;
        // The order of these tests matters. With 3 expected blocks, only numbers 0 to 2 get past
        // the range tests, which also makes the cast to 32 bits exact. The insert comes last, so a
        // refused record is not entered as seen, and a second record of the same block fails
        // because its insert finds the key already there.
        if (covered == coverage.end() || !direct_proof_covers_page(snapshot, page) ||
            !page.block_known || page.absolute_block_number < 0 ||
            page.absolute_block_number >= std::int64_t{expected} ||
            !seen.insert({kGlobalTablespaceOid, 0, relfilenode,
                          static_cast<std::uint32_t>(page.absolute_block_number)})
                 .second) {
            failure = "pg_database page coverage or generation is unproven";
            return false;
        }
        if (!page.read_page(bytes) || !is_valid_heap_page(bytes.data(), bytes.size())) {
            failure = "verified pg_database page read or validation failed block=" +
                      std::to_string(page.absolute_block_number);
            return false;
        }
        const CatalogPageCheck check = check_catalog_page(bytes.data(), bytes.size());
        if (!check.ok) {
            failure = "verified pg_database ItemId validation failed: " + check.reason;
            return false;
        }
        for (const LinePointerItem& item : check.items) {
            if (item.length < 1 || std::uint64_t{item.offset} + item.length > bytes.size())
                continue;
            const std::uint8_t* tuple = bytes.data() + item.offset;
            bool visible = false;
            std::string lineage_failure;
            // Runs before the visibility test, so that the lineage of invisible tuples is checked
            // as well; a fault in one of them ends the read.
            if (!check_catalog_tuple_lineage(snapshot, page, expected, item, tuple, item.length,
                                             tuples, visible, nullptr, &lineage_failure)) {
                failure = lineage_failure;
                return false;
            }
            if (!visible) continue;
            const auto row = decode_pg_database_tuple(tuple, item.length, pg_major);
            // Stricter than the collector, which accepts an identical second row: two visible rows
            // of one oid are a failure even when they are equal. The null test must stay first, as
            // the insert dereferences the row.
            if (!row || !oids.insert(row->oid).second) {
                failure = "duplicate, invalid, or undecodable visible pg_database key";
                return false;
            }
            collector.add(*row);
        }
    }
    return true;
}

// PostgreSQL names take 64 bytes with their terminator, which leaves 63. The limit counts bytes,
// not characters.
bool is_storable_database_name(std::string_view name) {
    return !name.empty() && name.size() <= 63 && name.find('\0') == std::string_view::npos;
}

// A union: with the name {5:"app"} and locators for 5 and 7 the result is {5, 7}. Database 7 is
// published although its name is unknown.
std::set<std::uint32_t> build_catalog_database_set(const CatalogDatabaseCollector& collector,
                                                   const CatalogLocatorMap& locators) {
    std::set<std::uint32_t> set;
    for (const auto& [oid, name] : collector.names())
        if (oid != 0 && is_storable_database_name(name)) set.insert(oid);
    for (const auto& [oid, locator] : locators)
        if (oid != 0) set.insert(oid);
    return set;
}

// Each oid gets a row even when nothing else is known about it; the defaults then stand. The road
// decides which name rule applies: "MyDb" is known on the direct road, but the fragment road
// refuses it for its upper-case letters.
std::vector<CatalogDatabaseValues> catalog_database_values(
    const std::set<std::uint32_t>& database_set, const CatalogDatabaseCollector& collector,
    bool fragment_mode) {
    std::vector<CatalogDatabaseValues> rows;
    rows.reserve(database_set.size());
    for (const std::uint32_t oid : database_set) {
        CatalogDatabaseValues row;
        row.oid = oid;
        const auto name = collector.names().find(oid);
        if (name != collector.names().end() &&
            (fragment_mode ? is_plausible_database_name(name->second)
                           : is_storable_database_name(name->second))) {
            row.datname = name->second;
            row.name_known = true;
            row.name_source = "pg_database";
        }
        const auto encoding = collector.encodings().find(oid);
        // The collector holds encodings on the fragment road too, but they come from rows whose
        // visibility was not checked, so they are left out.
        if (!fragment_mode && encoding != collector.encodings().end()) {
            row.encoding = encoding->second;
            row.encoding_proven = true;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zediz::internal
