// The proven-page road of a catalogued table.
//
//   1. A fragment-proven descriptor goes to the fragment road, unchanged.
//   2. The descriptor is complete, little-endian and UTF8.
//   3. A table wanted as of a WAL position is refused (the as-of reason R).
//   4. The direct proof and a provenance that was materialized from its own generation.
//   5. A known tablespace.
//   6. The relation's manifest segments are bound to its pages, of the descriptor's lineage.
//   7. Exactly the expected pages, pinned to the binding.
//   8. The visibility snapshot of the same generation.
//   9. Every page's lineage, before any page is read.
//  10. One TOAST context for the table.
//  11. Per page: read, state, header and line pointers; per normal item: the verdict; per
//      visible tuple: decode under the table's context with this tuple's lineage. A tuple
//      that does not parse is refused as such even when the varlena reader also marked the
//      context failed (it does so for damaged lengths too); a TOAST failure is one of a
//      tuple that parsed.
//  12. The kept rows.

#include "recovery/table_rows_recovery.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility_direct.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/test_hooks.h"
#include "manifest/filenode_page_record.h"
#include "manifest/relation_pages.h"
#include "manifest/verified_file.h"
#include "pgformat/heap_page.h"
#include "pgformat/toast_context.h"
#include "recovery/fragment_table_rows.h"
#include "recovery/heap_row_decode.h"
#include "recovery/toast_fetch.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

constexpr std::int32_t kPageSize = 8192;
constexpr std::int64_t kMaxPages = 4294967295LL;
constexpr std::uint8_t kLpNormal = 1;

constexpr const char* kUnproven = "parent_final_visibility_unproven";
constexpr const char* kMalformed = "a bound LP_NORMAL tuple could not be parsed exactly";

TableRowsResult refuse(std::string error) {
    TableRowsResult r;
    r.error = std::move(error);
    return r;
}

bool all_zero(const std::uint8_t* page) {
    return std::all_of(page, page + kPageSize, [](std::uint8_t b) { return b == 0; });
}

bool same_provenance(const std::string& identity, const std::string& generation,
                     const std::string& materialization, const TableDescriptor& d) {
    return identity == d.source_identity && generation == d.source_generation &&
           materialization == d.materialization_generation;
}

// 9.1: a page that WAL wrote or proved belongs to a later state than the copy.
bool has_wal_lineage(const FilenodePageRecord& p) {
    return p.latest_record_end_lsn != 0 || p.identity_kind == "logical" ||
           p.content_state == "logical_valid" || p.authority_kind == "complete_fpi" ||
           p.authority_kind == "complete_replay";
}

// 9.2: a physical main-fork block of exactly the descriptor's proven direct copy.
bool physical_lineage_sound(const CatalogVisibilitySnapshot* snapshot, const FilenodePageRecord& p,
                            const TableDescriptor& d, std::int64_t expected_pages) {
    return p.lease != nullptr && p.proof_kind == "direct_file" && p.identity_kind == "physical" &&
           (p.authority_kind.empty() || p.authority_kind == "none") && p.locator_known &&
           p.block_known && p.absolute_block_number >= 0 &&
           p.absolute_block_number < expected_pages && p.database_oid == d.database_oid &&
           p.tablespace_oid == d.effective_tablespace_oid && p.relation_number == d.relfilenode &&
           p.fork == 0 &&
           same_provenance(p.source_identity, p.source_generation, p.materialization_generation,
                           d) &&
           direct_proof_covers_page(snapshot, p);
}

// 11.1: the pages in list order. Pages of one lease at consecutive offsets are read with one
// verified read of up to 32 pages, so the lease is checked once per run rather than once per
// page; a run that cannot be read whole is read again page by page, so the page that fails is
// the one a page-by-page read would have failed at.
class PageRunReader {
  public:
    explicit PageRunReader(const std::vector<FilenodePageRecord>& pages) : pages_(pages) {}

    // The kPageSize bytes of page i, or null when they cannot be read.
    const std::uint8_t* page(std::size_t i) {
        if (i < run_begin_ || i >= run_end_) load_run(i);
        if (run_whole_) return run_.data() + (i - run_begin_) * kPageSize;
        const FilenodePageRecord& p = pages_[i];
        single_.clear();
        if (!p.lease->read_at(p.materialized_offset, kPageSize, single_, nullptr) ||
            single_.size() != static_cast<std::size_t>(kPageSize)) {
            return nullptr;
        }
        return single_.data();
    }

  private:
    static constexpr std::size_t kRunPages = 32;

    void load_run(std::size_t i) {
        const FilenodePageRecord& first = pages_[i];
        run_begin_ = i;
        run_end_ = i + 1;
        while (run_end_ < pages_.size() && run_end_ - i < kRunPages &&
               pages_[run_end_].lease == first.lease &&
               pages_[run_end_].materialized_offset ==
                   pages_[run_end_ - 1].materialized_offset + kPageSize) {
            ++run_end_;
        }
        const std::size_t bytes = (run_end_ - run_begin_) * kPageSize;
        run_.clear();
        run_whole_ = run_end_ - run_begin_ > 1 &&
                     first.lease->read_at(first.materialized_offset,
                                          static_cast<std::int32_t>(bytes), run_, nullptr) &&
                     run_.size() == bytes;
    }

    const std::vector<FilenodePageRecord>& pages_;
    std::vector<std::uint8_t> run_;
    std::vector<std::uint8_t> single_;
    std::size_t run_begin_ = 0;
    std::size_t run_end_ = 0;
    bool run_whole_ = false;
};

// 10: the per-table part of every visible tuple's context.
ToastRecoveryContext table_context(const TableDescriptor& d, ExternalToastFetcher& fetcher) {
    ToastRecoveryContext c = toast_context_for_table(d, fetcher);
    c.proof_verified = d.direct_proof;
    return c;
}

}  // namespace

TableRowsResult recover_table_rows(WorkStore& store, const TableDescriptor& d,
                                   std::int32_t max_rows, RecoveredRowSink* sink) {
    // 1.
    if (d.proof_kind == "verified_fragment" || d.fragment_proof) {
        TableRowsResult fragment = recover_fragment_table_rows(store, d, max_rows);
        if (sink != nullptr) {
            for (RecoveredRow& row : fragment.rows) sink->take(std::move(row));
            fragment.rows.clear();
            fragment.rows.shrink_to_fit();
        }
        return fragment;
    }
    // 2.
    if (!d.is_complete() || !d.byte_order_proven || d.byte_order != "little" ||
        !d.encoding_proven || d.encoding != 6) {
        return refuse("metadata_unverified");
    }
    // 3.
    const char* const as_of =
        d.reltoastrelid != 0 ? "toast_asof_visibility_unproven" : "parent_asof_visibility_unproven";
    if (d.target_lsn != 0) return refuse(as_of);
    // 4.
    if (!d.direct_proof || d.source_identity.empty() || d.source_generation.empty() ||
        d.materialization_generation.empty() ||
        d.source_generation != d.materialization_generation) {
        return refuse(kUnproven);
    }
    // 5.
    if (d.effective_tablespace_oid == 0) {
        return refuse("database default tablespace is unavailable for this relation");
    }
    // 6.
    const RelationPageBinding binding =
        store.bind_relation_pages(d.database_oid, d.relfilenode, 0, d.effective_tablespace_oid);
    if (!binding.decided || !binding.bound) {
        return refuse(binding.reason.empty() ? "relation file manifest is incomplete"
                                             : binding.reason);
    }
    if (binding.expected_pages < 0 || binding.expected_pages > kMaxPages ||
        !same_provenance(binding.source_identity, binding.source_generation,
                         binding.materialization_generation, d)) {
        return refuse(kUnproven);
    }
    const std::int64_t expected_pages = binding.expected_pages;
    // 7. An empty relation has no page rows to look up.
    bool found = expected_pages == 0;
    std::vector<FilenodePageRecord> pages;
    if (expected_pages > 0) {
        pages = store.lookup_relation_pages(
            d.database_oid, d.relfilenode, 0, found, binding.tablespace_oid,
            binding.source_identity, binding.source_generation, binding.materialization_generation);
    }
    if (!found || binding.bound_pages != expected_pages ||
        static_cast<std::int64_t>(pages.size()) != expected_pages) {
        return refuse(kUnproven);
    }
    // 8.
    const CatalogVisibilitySnapshotHandle snapshot =
        build_catalog_visibility_snapshot(store, nullptr);
    const CatalogSnapshotProof& proof = CatalogVisibilitySnapshot::generation_proof(snapshot.get());
    if (snapshot == nullptr || proof.source_identity != d.source_identity ||
        proof.generation != d.source_generation) {
        return refuse(kUnproven);
    }
    // 9. Every page, before any is read.
    for (const FilenodePageRecord& p : pages) {
        if (has_wal_lineage(p)) return refuse(as_of);
        if (!physical_lineage_sound(snapshot.get(), p, d, expected_pages)) return refuse(kUnproven);
    }
    // 10. One context for the table; each visible tuple sets its own lineage in it.
    StoreToastFetcher fetcher(store);
    ToastRecoveryContext context = table_context(d, fetcher);

    // 11.
    TableRowsResult result;
    const std::size_t cap = max_rows > 0 ? static_cast<std::size_t>(max_rows) : 0;
    std::size_t kept = 0;
    const std::uint32_t relation_pages = static_cast<std::uint32_t>(expected_pages);
    PageRunReader reader(pages);
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const FilenodePageRecord& p = pages[index];
        // 11.1
        if (test_hook_fails("table_rows.page_read")) return refuse(kUnproven);
        const std::uint8_t* const page = reader.page(index);
        if (page == nullptr) return refuse(kUnproven);
        const bool zero = all_zero(page);
        // 11.2
        if (p.content_state == "new_zero") {
            if (zero) continue;
            return refuse("a sealed PageIsNew block changed after publication");
        }
        // 11.3
        if (p.content_state == "corrupt") {
            return refuse(
                "a mapped relation block has a corrupt PostgreSQL page header; exact table "
                "recovery is blocked");
        }
        // 11.4
        if (p.content_state != "valid_pg" || zero || !is_valid_heap_page(page, kPageSize)) {
            return refuse(kUnproven);
        }
        const CatalogPageCheck check = check_catalog_page(page, kPageSize);
        if (!check.ok) return refuse(kUnproven);

        // 11.5
        for (const LinePointerItem& item : check.items) {
            if (item.flags != kLpNormal) continue;
            const std::uint8_t* tuple = page + item.offset;
            // Judged straight into the context's lineage: it is cleared and refilled for each
            // tuple, and its texts keep their storage from one tuple to the next.
            ParentTupleLineage& lineage = context.parent_lineage;
            std::string reason;
            const TupleVisibility verdict = classify_parent_tuple_visibility(
                snapshot.get(), p, tuple, item.length, relation_pages, item.item_number, &lineage,
                &reason);
            if (verdict == TupleVisibility::invisible) continue;
            if (verdict != TupleVisibility::visible) {
                return refuse(reason.empty() ? std::string(kUnproven)
                                             : std::string(kUnproven) + ": " + reason);
            }
            lineage.proven = true;
            lineage.as_of = false;
            context.parent_header = lineage.header;
            context.skip_observation = ToastSkipObservation{};
            HeapRowDecodeResult decoded;
            std::string toast_failure;
            bool toast_failure_seen = false;
            {
                ScopedToastContext scope(&context);
                decoded = decode_heap_tuple_row(tuple, item.length, d);
                toast_failure_seen = toast_failed();
                if (toast_failure_seen) toast_failure = toast_failure_message();
            }
            // A tuple that does not parse is damage, whatever the varlena reader also marked
            // in the context: only a sound tuple can have lost a TOAST value.
            if (!decoded.ok) return refuse(kMalformed);
            if (toast_failure_seen) {
                if (toast_failure.empty()) {
                    toast_failure = "TOAST recovery failed for table " + d.relation_name;
                }
                log_error(current_logger(),
                          "table rows: " + d.schema_name + "." + d.relation_name + " block " +
                              std::to_string(p.absolute_block_number) + " item " +
                              std::to_string(item.item_number) + ": " + toast_failure);
                return refuse(std::move(toast_failure));
            }
            if (kept < cap) {
                ++kept;
                if (sink != nullptr) {
                    sink->take(std::move(decoded.cells));
                } else {
                    result.rows.push_back(std::move(decoded.cells));
                }
            }
        }
    }
    // 12.
    result.ok = true;
    return result;
}

}  // namespace zediz::internal
