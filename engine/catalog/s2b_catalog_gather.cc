// Gathering the catalog evidence of a rescue pool: every content of every main-fork relation
// set read once per set, every normal tuple tried as each of the four catalogs.

#include <cstring>
#include <unordered_set>

#include "catalog/s2b_catalog_candidates.h"
#include "catalog/tuple_header_checks.h"
#include "pgformat/heap_page.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Walks one generation of the rescue pool and turns raw heap pages into catalog evidence. The
// relation sets are listed first and reduced to fork 0; then the distinct contents of each set are
// read through the store and handed to the page decoder, which appends rows to that set's group.
// Only when the last group is filled does the assembly step run over all of them. A store failure
// ends the run at once, while a page or tuple that does not decode is passed over.
constexpr std::int32_t kMajor = 16;
constexpr std::size_t kPageSize = 8192;
constexpr std::uint64_t kRelationSetPage = 4096;
constexpr std::size_t kTupleHeaderBytes = 23;

// Copies the bytes because a pointer into a page need not be aligned for the wider type; the value
// is taken in host byte order.
std::uint32_t read_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t read_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The inserting transaction replaced this version itself (CREATE TABLE rewriting its own new
// pg_class row, for instance): no snapshot after that transaction can see it, whatever the
// transaction's outcome. Read from the tuple header alone.
bool replaced_by_own_inserter(const std::uint8_t* tuple, std::size_t length, std::uint32_t block,
                              std::uint16_t item) {
    // The highest header byte read below is 21, so this one bound covers all the reads.
    if (length < kTupleHeaderBytes) return false;
    const std::uint32_t xmin = read_u32(tuple);
    const std::uint32_t xmax = read_u32(tuple + 4);
    // The block number is stored as two 16-bit halves, high half first: halves 1 and 2 give block
    // 65538.
    const std::uint32_t ctid_block =
        (static_cast<std::uint32_t>(read_u16(tuple + 12)) << 16) | read_u16(tuple + 14);
    const std::uint16_t ctid_item = read_u16(tuple + 16);
    const std::uint16_t infomask = read_u16(tuple + 20);
    if (xmax == 0 || xmax != xmin) return false;
    // An invalid xmax replaced nothing, and a multixact id comes from another number space, so it
    // may equal xmin by chance.
    if ((infomask & (kHeapXmaxInvalid | kHeapXmaxIsMulti)) != 0) return false;
    if (xmax_locked_only(infomask)) return false;
    // At block 7, item 3, a ctid of (7,3) names no successor and the tuple is kept, while (7,4)
    // marks it as replaced.
    return ctid_block != block || ctid_item != item;
}

bool fail(std::string* error, const std::string& store_error, const char* fallback) {
    if (error != nullptr) *error = store_error.empty() ? std::string(fallback) : store_error;
    return false;
}

}  // namespace

std::size_t add_s2b_catalog_page_rows(const std::uint8_t* page, std::size_t length,
                                      std::uint32_t block, S2bCatalogScopeGroup& group) {
    if (page == nullptr || length != kPageSize || !is_valid_heap_page(page, length)) return 0;
    const CatalogPageCheck check = check_catalog_page(page, length);
    if (!check.ok) return 0;
    const std::uint32_t db = group.relation_set.db;
    std::size_t added = 0;
    for (const LinePointerItem& item : check.items) {
        // The sum is formed in 64 bits so it cannot wrap; offset 8000 with length 200 ends at
        // 8200, past the page, and is skipped.
        if (item.length == 0 || static_cast<std::uint64_t>(item.offset) + item.length > length) {
            continue;
        }
        const std::uint8_t* tuple = page + item.offset;
        if (replaced_by_own_inserter(tuple, item.length, block, item.item_number)) continue;
        // The four decoders are tried independently, not as alternatives, so one tuple may add
        // several rows.
        if (auto row = catalog_class_row_from_tuple(db, tuple, item.length)) {
            group.class_rows.push_back(std::move(*row));
            ++added;
        }
        if (auto decoded = decode_pg_attribute_tuple(tuple, item.length, kMajor)) {
            if (auto row = catalog_attribute_row_from_tuple(db, *decoded)) {
                group.attribute_rows.push_back(std::move(*row));
                ++added;
            }
        }
        if (auto row = decode_pg_namespace_tuple(tuple, item.length)) {
            // The database comes from the relation set, as the decoded namespace row does not
            // supply it.
            group.namespace_rows.push_back(
                NamespaceCandidateRow{db, row->oid, std::move(row->nspname)});
            ++added;
        }
        if (auto row = decode_pg_database_tuple(tuple, item.length, kMajor)) {
            group.database_rows.push_back(std::move(*row));
            ++added;
        }
    }
    return added;
}

bool collect_s2b_catalog_candidates(WorkStore& store, const std::string& generation,
                                    std::int32_t major_version, S2bCatalogCandidates& out,
                                    std::string* error) {
    out = S2bCatalogCandidates{};
    if (error != nullptr) error->clear();
    if (major_version != kMajor) return fail(error, {}, "scan_s2b_catalog_pg16_required");
    if (generation.empty()) return fail(error, {}, "scan_s2b_catalog_generation_missing");

    std::vector<S2bRelationSetRow> sets;
    {
        std::int64_t after = 0;
        std::vector<S2bRelationSetRow> page_rows;
        for (;;) {
            std::string store_error;
            if (!store.page_s2b_relation_sets(generation, after, kRelationSetPage, page_rows,
                                              &store_error)) {
                return fail(error, store_error, "scan_s2b_catalog_relation_list_failed");
            }
            // Only an empty page ends the listing, not a short one.
            if (page_rows.empty()) break;
            // The cursor moves past rows of other forks too; taken from the kept sets, it would
            // stand still on a page without fork 0.
            after = page_rows.back().id;
            for (auto& row : page_rows) {
                if (row.fork == 0) sets.push_back(std::move(row));
            }
            page_rows.clear();
        }
    }

    std::vector<S2bCatalogScopeGroup> groups;
    groups.reserve(sets.size());
    std::vector<S2bBlockVariantRow> variants;
    std::vector<std::uint8_t> bytes;
    for (auto& set : sets) {
        ++out.relation_sets_examined;
        S2bCatalogScopeGroup group;
        group.relation_set = std::move(set);
        std::string store_error;
        if (!store.list_s2b_block_variants(group.relation_set.id, variants, &store_error)) {
            return fail(error, store_error, "scan_s2b_catalog_variant_list_failed");
        }
        std::unordered_set<std::int64_t> contents_read;
        for (const S2bBlockVariantRow& variant : variants) {
            // A content listed under several blocks is decoded once, and its first listing
            // supplies the block for the ctid test.
            if (!contents_read.insert(variant.content_id).second) continue;
            RescuedPage content;
            if (!store.read_rescued_page(generation, variant.content_id, content, bytes,
                                         &store_error)) {
                return fail(error, store_error, "scan_s2b_catalog_content_read_failed");
            }
            add_s2b_catalog_page_rows(bytes.data(), bytes.size(), variant.absolute_block, group);
        }
        // A set that yielded no rows still gets its group.
        groups.push_back(std::move(group));
    }
    // Sets the ok flag, which the early returns above leave false.
    assemble_s2b_catalog_candidates(groups, generation, out);
    return true;
}

}  // namespace zediz::internal
