// The base-fragment road of a catalogued table.
//
//   1. Availability of the descriptor on this road.
//   2. The task's active fragment generation is the descriptor's: its proof, kept per store
//      and generation (one load for every table and TOAST value read under it).
//   3. The relation's manifest segments are bound to its pages, of that generation.
//   4. Exactly the expected pages, pinned to the binding.
//   6. Per page: lineage, read, state and line pointers; per normal item: the hint verdict.
//   7-9. Per visible tuple: decode under its own TOAST context; a TOAST failure is stored as
//        an observation and the tuple passed over; an undecodable tuple is passed over.

#include "recovery/fragment_table_rows.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "catalog/fragment_generation_proof.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "manifest/filenode_page_record.h"
#include "manifest/fragment_catalog_generation.h"
#include "manifest/relation_pages.h"
#include "manifest/verified_file.h"
#include "pgformat/heap_page.h"
#include "pgformat/toast_context.h"
#include "recovery/heap_row_decode.h"
#include "recovery/toast_collect.h"
#include "recovery/toast_fetch.h"
#include "workstore/row_skip_observation.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Checks run from the widest scope to the narrowest: descriptor, generation proof, page binding,
// page set, then each page and each tuple. A fault above tuple level leaves through fail() and
// ends the table, while a tuple's own fault only raises a counter; the one exception is a skip
// observation that can't be stored. A single TOAST context serves the whole table and is refilled
// for each visible tuple before the decoder runs under it. Later steps lean on earlier ones, such
// as the non-null lease and the block range proven by the lineage check.
constexpr std::int32_t kPageSize = 8192;

// Source and materialization generation must agree because the binding is later compared with one
// generation for both. A descriptor aimed at a particular LSN is refused here.
bool available(const TableDescriptor& d) {
    return d.is_complete() && d.proof_kind == "verified_fragment" &&
           d.visibility_kind == "fragment_hint" && d.fragment_proof &&
           d.recovery_state != "quarantined" && d.target_lsn == 0 && d.byte_order == "little" &&
           !d.source_identity.empty() && !d.source_generation.empty() &&
           d.source_generation == d.materialization_generation && d.effective_tablespace_oid != 0;
}

// True for an empty vector as well, so the caller checks the size first.
bool all_zero(const std::vector<std::uint8_t>& page) {
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
}

bool page_lineage_sound(const FragmentGenerationProof& proof, const FilenodePageRecord& p,
                        const TableDescriptor& d, std::int64_t expected_pages) {
    // The lease test lets the caller read through it without a null check. The block range is half
    // open: with 10 expected pages, blocks 0 to 9 pass.
    return proof.covers_page(p) && p.lease != nullptr && p.proof_kind == "direct_file" &&
           p.identity_kind == "physical" && p.authority_kind == "none" && p.locator_known &&
           p.block_known && p.absolute_block_number >= 0 &&
           p.absolute_block_number < expected_pages && p.database_oid == d.database_oid &&
           p.tablespace_oid == d.effective_tablespace_oid && p.relation_number == d.relfilenode &&
           p.fork == 0;
}

// The per-table part of every tuple's context; the lineage and header are set per tuple.
ToastRecoveryContext table_context(const TableDescriptor& d, ExternalToastFetcher& fetcher) {
    ToastRecoveryContext c = toast_context_for_table(d, fetcher);
    // These two fields mark the context as belonging to this road; the second repeats the
    // descriptor's own proof flag.
    c.fragment_source = true;
    c.fragment_proof_verified = d.fragment_proof;
    return c;
}

// Call it only for a tuple judged visible on a page whose lineage has passed, since it sets
// `visible` and `proven` without testing anything.
ParentTupleLineage tuple_lineage(const FilenodePageRecord& p, std::uint16_t item,
                                 const TupleHeaderSummary& header) {
    ParentTupleLineage l;
    l.source_identity = p.source_identity;
    l.source_generation = p.source_generation;
    l.materialization_generation = p.materialization_generation;
    l.system_identifier = static_cast<std::uint64_t>(p.system_identifier);
    l.timeline = p.timeline;
    l.tablespace_oid = p.tablespace_oid;
    l.database_oid = p.database_oid;
    l.relation_number = p.relation_number;
    l.fork = static_cast<std::uint32_t>(p.fork);
    // The cast loses nothing: the block is non-negative and below expected_pages, which is itself
    // capped at 4294967295.
    l.block_number = static_cast<std::uint32_t>(p.absolute_block_number);
    l.line_pointer = item;
    l.xmin = header.xmin;
    l.xmax = header.xmax;
    l.ctid_block = header.ctid_block;
    l.ctid_offset = header.ctid_offset;
    l.header = header;
    l.visible = true;
    l.proven = true;
    return l;
}

// Table identity comes from the descriptor and the place from the page record, while the column
// and pointer details come from what the decoder left in the context.
RowSkipObservation skip_observation(const TableDescriptor& d, const FilenodePageRecord& p,
                                    std::uint16_t item, const std::string& failure,
                                    const ToastSkipObservation& skip) {
    RowSkipObservation o;
    o.source_identity = d.source_identity;
    o.source_generation = d.source_generation;
    o.materialization_generation = d.materialization_generation;
    o.database_oid = d.database_oid;
    o.relation_oid = d.rel_oid;
    o.relation_number = d.relfilenode;
    o.schema_name = d.schema_name;
    o.relation_name = d.relation_name;
    o.block_number = p.absolute_block_number;
    o.item_number = item;
    o.column_index = skip.column_index;
    o.column_name = skip.column_name;
    // Only this one failure text means the TOAST relation itself is in doubt; any other text, even
    // an empty one, falls into the general category.
    o.category = failure == "toast_relation_catalog_lineage_unproven"
                     ? "external_toast_relation_missing"
                     : "external_toast_unavailable";
    // An empty failure text gets a fixed reason, so the stored observation always says something.
    o.reason = failure.empty() ? "toast_recovery_failed" : failure;
    // Without a pointer these fields keep their defaults, and has_external_pointer tells a reader
    // whether they mean anything.
    if (skip.has_external_pointer) {
        o.has_external_pointer = true;
        o.external_value_id = skip.external_value_id;
        o.external_expected_size = static_cast<std::int64_t>(skip.external_expected_size);
        o.external_toast_relation_oid = skip.external_toast_relation_oid;
    }
    return o;
}

// The failed result: no rows, the counters as far as they got.
TableRowsResult fail(TableRowsResult& result, std::string error) {
    result.ok = false;
    result.rows.clear();
    result.error = std::move(error);
    // Moves out of the caller's object, so the caller must return at once and not touch `result`
    // again.
    return std::move(result);
}

}  // namespace

// On success skipped_rows is the sum of unproven, TOAST-skipped and undecodable tuples. Invisible
// tuples are counted apart: of 5 normal items with 3 visible and decoded, 1 invisible and 1
// unproven, skipped_rows is 1.
TableRowsResult recover_fragment_table_rows(WorkStore& store, const TableDescriptor& d,
                                            std::int32_t max_rows) {
    TableRowsResult result;
    // Set before the first check, so a failed result carries the label too.
    result.visibility_kind = "fragment_hint";

    // 1.
    if (!available(d)) return fail(result, "fragment_table_availability_unproven");

    // 2 and 5. The proof of the active generation, loaded once per store and generation and
    //    kept for every table and TOAST value read under it (a table costs no load of its own).
    std::string proof_error;
    // Holding the shared pointer keeps the proof alive through the page loop, which passes it by
    // reference for each page and tuple.
    const std::shared_ptr<const FragmentGenerationProof> proof =
        kept_fragment_generation_proof(store, d.source_identity, d.source_generation,
                                       &proof_error);
    // A proof that could not be had and a proof of another source or generation end the same way,
    // with no rows read.
    if (proof == nullptr || proof->source_identity != d.source_identity ||
        proof->generation != d.source_generation) {
        return fail(result, "fragment_generation_mismatch");
    }

    // 3.
    const RelationPageBinding binding =
        store.bind_relation_pages(d.database_oid, d.relfilenode, 0, d.effective_tablespace_oid);
    // All conditions must hold together: every expected page is bound, and identity and both
    // generations match the proof. The upper limit keeps the highest block number, 4294967294,
    // within 32 bits.
    const bool bound = binding.decided && binding.bound && binding.manifest_found &&
                       binding.expected_pages >= 0 && binding.expected_pages <= 4294967295LL &&
                       binding.bound_pages == binding.expected_pages &&
                       binding.source_identity == proof->source_identity &&
                       binding.source_generation == proof->generation &&
                       binding.materialization_generation == proof->generation;
    if (!bound) {
        // The store's own reason is more exact, so the fixed text is used only when it gave none.
        return fail(result, binding.reason.empty() ? "fragment_main_relation_coverage_incomplete"
                                                   : binding.reason);
    }
    const std::int64_t expected_pages = binding.expected_pages;

    // 4.
    bool found = false;
    std::vector<FilenodePageRecord> pages;
    if (expected_pages > 0) {
        pages = store.lookup_relation_pages(
            d.database_oid, d.relfilenode, 0, found, binding.tablespace_oid,
            binding.source_identity, binding.source_generation, binding.materialization_generation);
    } else {
        found = true;  // an empty relation: nothing to look up
    }
    // A count that differs in either direction is refused: 9 or 11 records for 10 expected pages
    // end the call, since a partial table must not look complete.
    if (!found || static_cast<std::int64_t>(pages.size()) != expected_pages) {
        return fail(result, "fragment_main_relation_page_set_incomplete");
    }

    // Declared before the context that is built with it, so it is destroyed after it.
    StoreToastFetcher fetcher(store);
    ToastRecoveryContext context = table_context(d, fetcher);
    std::vector<std::uint8_t> page;
    for (const FilenodePageRecord& p : pages) {
        // 6.1 - 6.4
        if (!page_lineage_sound(*proof, p, d, expected_pages)) {
            return fail(result, "fragment_page_lineage_mismatch");
        }
        // The buffer is reused; clearing it keeps the previous page's bytes from standing in for
        // this one.
        page.clear();
        if (!p.lease->read_at(p.materialized_offset, kPageSize, page, nullptr) ||
            page.size() != static_cast<std::size_t>(kPageSize)) {
            return fail(result, "fragment_page_read_failed");
        }
        const bool zero = all_zero(page);
        // An empty page is passed over only when the manifest and the bytes agree on it.
        if (p.content_state == "new_zero" && zero) continue;
        // Disagreement fails the table both ways: a page recorded as new_zero that holds data
        // fails the state test, and one recorded as valid_pg that is all zero fails the second
        // test.
        if (p.content_state != "valid_pg" || zero ||
            !is_valid_heap_page(page.data(), page.size())) {
            return fail(result, "fragment_page_header_invalid");
        }
        const CatalogPageCheck check = check_catalog_page(page.data(), page.size());
        if (!check.ok) return fail(result, "fragment_itemid_array_invalid");

        // The item number stays 0 here and is filled in per item; the last value is the relation's
        // size in pages.
        const TupleLocation where_page{static_cast<std::uint32_t>(p.absolute_block_number), 0,
                                       static_cast<std::uint32_t>(expected_pages)};
        for (const LinePointerItem& item : check.items) {
            if (item.flags != 1) continue;  // LP_NORMAL only
            const std::uint8_t* tuple = page.data() + item.offset;
            TupleLocation where = where_page;
            where.line_pointer = item.item_number;
            TupleHeaderSummary header;
            std::string reason;
            const TupleVisibility verdict = classify_fragment_tuple_visibility(
                *proof, tuple, item.length, where, &header, &reason);
            if (verdict == TupleVisibility::invisible) {
                ++result.invisible_rows;
                continue;
            }
            // Any verdict other than visible or invisible lands here, so a tuple is decoded only
            // on a positive verdict.
            if (verdict != TupleVisibility::visible) {
                ++result.unproven_rows;
                ++result.skipped_rows;
                continue;
            }
            ++result.visible_rows;

            // 7. One context per table; this tuple's header and lineage.
            context.parent_header = header;
            context.parent_lineage = tuple_lineage(p, item.item_number, header);
            // Without this reset, a failure in this tuple could be reported with the column or
            // pointer of an earlier one.
            context.skip_observation = ToastSkipObservation{};
            HeapRowDecodeResult decoded;
            bool toast_failure = false;
            std::string failure;
            ToastSkipObservation skip;
            {
                // The failure state is read from the context installed on this thread, so it must
                // be copied into the locals before the scope closes and the previous context
                // returns.
                ScopedToastContext scope(&context);
                decoded = decode_heap_tuple_row(tuple, item.length, d);
                toast_failure = toast_failed();
                if (toast_failure) {
                    failure = toast_failure_message();
                    skip = toast_skip_observation();
                }
            }
            // 8.
            if (toast_failure) {
                // This case comes before the decoded.ok test because the decoder can succeed on
                // such a tuple: it puts an empty text where the value could not be rebuilt.
                // Testing ok first would let that row through as real data.
                const RowSkipObservation observation =
                    skip_observation(d, p, item.item_number, failure, skip);
                // Stored before it is logged or counted. If the store refuses, the whole table
                // fails rather than losing a row without a record.
                if (!store.record_row_skip(observation)) {
                    return fail(result, "recovery_row_skip_observation_persist_failed");
                }
                log_warning(current_logger(),
                            "row skipped for TOAST: " + d.schema_name + "." + d.relation_name +
                                " block " + std::to_string(p.absolute_block_number) + " item " +
                                std::to_string(item.item_number) + " column " + skip.column_name +
                                ": " + observation.reason);
                ++result.skipped_rows;
                ++result.toast_skipped_rows;
                continue;
            }
            // 9.
            if (!decoded.ok) {
                // Unlike a TOAST skip, an undecodable tuple leaves only this count: no observation
                // and no log line.
                ++result.skipped_rows;
                continue;
            }
            // With max_rows 2, a third decoded row is dropped here while visible_rows still
            // reaches 3.
            if (max_rows < 1 || result.rows.size() < static_cast<std::size_t>(max_rows)) {
                result.rows.push_back(std::move(decoded.cells));
            }
        }
    }
    // An empty relation also ends here, with success and no rows, since the page loop has nothing
    // to visit.
    result.ok = true;
    return result;
}

}  // namespace zediz::internal
