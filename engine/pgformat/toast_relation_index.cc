/*
 * Builds the chunk index in one pass over the relation's pages and answers for single values from
 * it. build() stops at the first failure but returns the chunks recorded up to there together with
 * the failure's text and position. collect() weighs the value's own refusals against that failure,
 * then reads the value's pages again and hands the checked chunks to assemble_toast_chunks. Its
 * reader must number blocks as the one given to build() did.
 */
#include "pgformat/toast_relation_index.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "pgformat/heap_page.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kPageSize = 8192;

bool all_zero(const std::vector<std::uint8_t>& page) {
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
}

// Orders places by block, then item: block 3, item 5 gives 3 * 65536 + 5 = 196613. Page-level
// failures use item 0 and so sort before the page's items, which PostgreSQL numbers from 1.
std::uint64_t position_of(std::uint32_t block, std::uint32_t item) {
    return (static_cast<std::uint64_t>(block) << 16) | item;
}

}  // namespace

ToastRelationIndex ToastRelationIndex::build(const std::vector<ToastPageSource>& pages,
                                             const ToastPageReader& read) {
    ToastRelationIndex index;
    index.page_count_ = static_cast<std::uint32_t>(pages.size());
    std::unordered_set<std::uint64_t> keys;
    auto fail = [&](std::uint32_t block, std::uint32_t item, std::string reason) {
        index.failure_ = std::move(reason);
        index.failure_position_ = position_of(block, item);
        return index;
    };
    std::vector<std::uint8_t> page;
    for (std::uint32_t block = 0; block < pages.size(); ++block) {
        const ToastPageSource& source = pages[block];
        // Coverage is judged before the read, so a page outside the parent's lineage is never
        // read; wal_only just picks the reason.
        if (!source.covered) {
            return fail(block, 0, source.wal_only ? "toast_asof_visibility_unproven"
                                                  : "toast_relation_lineage_unproven");
        }
        page.clear();
        if (!read(block, page) || page.size() != kPageSize) {
            return fail(block, 0, "toast_relation_page_read_unproven");
        }
        // The recorded state must match the bytes: a new_zero page has to be entirely zero and
        // then holds no tuples, while a valid_pg page that is all zero is refused below.
        if (source.content_state == "new_zero") {
            if (!all_zero(page)) return fail(block, 0, "toast_relation_page_state_unproven");
            continue;
        }
        if (source.content_state != "valid_pg" || all_zero(page) ||
            !is_valid_heap_page(page.data(), page.size())) {
            return fail(block, 0, "toast_relation_page_state_unproven");
        }
        const CatalogPageCheck check = check_catalog_page(page.data(), page.size());
        if (!check.ok) return fail(block, 0, "toast_relation_itemid_unproven: " + check.reason);
        if (check.redirect_count > 0) return fail(block, 0, "toast_relation_redirect_unproven");
        for (const LinePointerItem& item : check.items) {
            // Flag 1 is PostgreSQL's LP_NORMAL, a line pointer with a live storage slot; redirects
            // have already refused the relation, and the other kinds are passed over.
            if (item.flags != 1) continue;
            const std::uint8_t* tuple = page.data() + item.offset;
            const ToastChunkTuple chunk = parse_toast_chunk_tuple(tuple, item.length);
            if (!chunk.ok) {
                return fail(block, item.item_number, "toast_tuple_structure_unproven: " + chunk.reason);
            }
            // Chunk id in the upper half, sequence in the lower: id 7, sequence 2 gives
            // 0x0000000700000002. The cast to unsigned keeps a negative sequence from being
            // sign-extended over the id.
            const std::uint64_t key = (static_cast<std::uint64_t>(chunk.chunk_id) << 32) |
                                      static_cast<std::uint32_t>(chunk.chunk_seq);
            // Checked before visibility, so a duplicate refuses the relation even when one of the
            // two tuples is ineligible.
            if (!keys.insert(key).second) {
                return fail(block, item.item_number, "toast_relation_chunk_key_duplicate");
            }
            // Lineage is passed as true because uncovered pages have already returned above.
            const ToastTupleVerdict verdict = classify_toast_tuple_visibility(
                true, block, tuple, item.length, index.page_count_, item.item_number);
            // An unproven tuple fails the whole relation, whereas an ineligible one (verdict 1) is
            // recorded and refuses just the value it belongs to.
            if (verdict.verdict == 2) {
                return fail(block, item.item_number, "toast_tuple_eligibility_unproven: " + verdict.reason);
            }
            index.chunks_[chunk.chunk_id].push_back(Location{block, item.item_number, chunk.chunk_seq,
                                                             verdict.verdict, verdict.header.ctid_is_self,
                                                             position_of(block, item.item_number)});
            ++index.chunk_count_;
        }
    }
    return index;
}

ToastChunkResult ToastRelationIndex::collect(std::uint32_t value_id, std::uint32_t external_size,
                                             const ToastPageReader& read) const {
    ToastChunkResult result;
    if (value_id == 0 || external_size < 1 || external_size > 0x3FFFFFFF || page_count_ == 0) {
        result.reason = "toast_chunk_chain_invalid";
        return result;
    }
    const auto found = chunks_.find(value_id);
    // An unknown value id gives an empty list, which ends in the relation's failure or, without
    // one, in assembling from no chunks.
    std::vector<Location> mine = found == chunks_.end() ? std::vector<Location>{} : found->second;
    // The value's own refusals, in scan order, unless the relation failed first.
    for (const Location& at : mine) {
        // Relies on locations being kept in scan order. Without a failure the position is the
        // largest 64-bit value, so the loop runs to the end.
        if (at.position > failure_position_) break;
        if (at.verdict == 1) {
            result.reason = "toast_target_tuple_ineligible";
            return result;
        }
        // A t_ctid pointing elsewhere means the tuple may have a successor, so it does not prove
        // the value.
        if (!at.ctid_self) {
            result.reason = "toast_target_tuple_ctid_unproven";
            return result;
        }
    }
    if (!failure_.empty()) {
        result.reason = failure_;
        return result;
    }
    // Read the chunks again, page by page, and check each is the chunk the scan saw.
    std::map<std::int32_t, std::vector<std::uint8_t>> stored;
    std::vector<std::uint8_t> page;
    // The maximum stands for no page loaded. Neighbouring chunks share a read: blocks 4, 4, 5 cost
    // two.
    std::uint32_t loaded = std::numeric_limits<std::uint32_t>::max();
    CatalogPageCheck check;
    for (const Location& at : mine) {
        if (at.block != loaded) {
            page.clear();
            if (!read(at.block, page) || page.size() != kPageSize) {
                result.reason = "toast_relation_page_read_unproven";
                return result;
            }
            loaded = at.block;
            check = check_catalog_page(page.data(), page.size());
        }
        const auto item = std::find_if(check.items.begin(), check.items.end(),
                                       [&](const LinePointerItem& i) { return i.item_number == at.item; });
        // check outlives the loop pass, so its result is tested for each chunk, before item is
        // dereferenced.
        if (!check.ok || item == check.items.end()) {
            result.reason = "toast_relation_page_read_unproven";
            return result;
        }
        const ToastChunkTuple chunk = parse_toast_chunk_tuple(page.data() + item->offset, item->length);
        if (!chunk.ok || chunk.chunk_id != value_id || chunk.chunk_seq != at.chunk_seq) {
            result.reason = "toast_relation_page_read_unproven";
            return result;
        }
        // chunk.data points into page, which the next read overwrites, so the bytes are copied.
        // The map orders them by sequence, whatever their order on disk.
        stored[chunk.chunk_seq] = std::vector<std::uint8_t>(chunk.data, chunk.data + chunk.data_length);
    }
    return assemble_toast_chunks(stored, external_size, false);
}

}  // namespace zediz::internal
