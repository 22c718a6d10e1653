// The fragment-source chunk collector.
//
//   1. Check the request (value, size, page count, texts, locator).
//   2. The fragment generation proof (the caller's, or the store's kept one).
//   3. Sort the pages by block number.
//   4. Once per relation, proof and leases (kept in the resolution's slot, or beside the
//      page records for a caller without one): every page is covered by the proof, leased,
//      a physical block of a direct copy of the named relation and generation; it reads, its
//      state and line pointers pass, and every normal item parses as a chunk tuple. The index
//      keeps the first failure and where each chunk lies.
//   5. For this value: each of its chunks before that failure is read again through its lease
//      and judged (visibility, own t_ctid, one chunk per sequence number).
//   6. The relation's failure, if any; otherwise the assembly of exactly chunks 0..f.

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "catalog/fragment_generation_proof.h"
#include "pgformat/heap_page.h"
#include "recovery/toast_collect.h"
#include "recovery/toast_collect_memo.h"

namespace zediz::internal {

namespace {

// Answers true for an empty buffer too, since there is no non-zero byte to find. build_index uses
// it in both directions: a page recorded as new_zero must satisfy it, and a page recorded as
// valid_pg must not.
bool all_zero(const std::vector<std::uint8_t>& page) {
    return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
}

// A place is an address, not content. block is the position in block order, which build_index has
// proven equal to the block number, and item is the line pointer number within that page.
// chunk_seq is remembered so that the later read through the lease can tell whether the same chunk
// still lies there.
struct ChunkPlace {
    std::uint32_t block;
    std::uint16_t item;
    std::int32_t chunk_seq;
};

// Where the chunks of a fragment-source TOAST relation lie, and the relation's first failure
// (the scan stops there, so every place kept lies before it). Immutable once built.
struct FragmentIndex {
    // Empty means that every page passed. Otherwise it is the refusal text, reported only after
    // the value's own chunks have been judged.
    std::string failure;
    // Keyed by chunk_id. Each list grows in scan order, so places on the same block stand next to
    // each other and the collector can read that page once for all of them.
    std::unordered_map<std::uint32_t, std::vector<ChunkPlace>> chunks;
};

// Expects the pages sorted by block number. It never returns null: a failing relation also yields
// an index, with its failure text and the places found before it, and the caller keeps that one as
// well, so later values get the same verdict without another scan.
std::shared_ptr<const FragmentIndex> build_index(const FragmentPageCoverage& covers,
                                                 const std::vector<const FilenodePageRecord*>& pages,
                                                 const ToastFragmentRelation& r) {
    auto index = std::make_shared<FragmentIndex>();
    std::vector<std::uint8_t> page;
    for (std::uint32_t i = 0; i < pages.size(); ++i) {
        const FilenodePageRecord& p = *pages[i];
        // Comparing the block number with the loop position proves the set complete, given that
        // the request check has matched the record count to page_count: sorted blocks 0, 1, 2
        // pass, a gap such as 0, 2 fails at position 1, and a duplicate such as 0, 1, 1 fails at
        // position 2. Coverage and lease are tested here, before the page is read. Fork 0 is the
        // main fork, where heap tuples live.
        const bool lineage =
            covers && covers(p) && p.lease != nullptr && p.proof_kind == "direct_file" &&
            p.identity_kind == "physical" && (p.authority_kind.empty() || p.authority_kind == "none") &&
            p.latest_record_end_lsn == 0 && p.locator_known && p.block_known &&
            p.absolute_block_number == static_cast<std::int64_t>(i) &&
            p.source_identity == r.source_identity && p.source_generation == r.source_generation &&
            p.materialization_generation == r.materialization_generation &&
            p.database_oid == r.database_oid && p.tablespace_oid == r.tablespace_oid &&
            p.relation_number == r.relation_number && p.fork == 0;
        if (!lineage) {
            index->failure = "toast_fragment_relation_lineage_unproven";
            return index;
        }
        if (!read_toast_page(p, page)) {
            index->failure = "toast_fragment_relation_page_read_unproven";
            return index;
        }
        // PostgreSQL can extend a relation with pages it has not initialised yet. Such a page has
        // no line pointers, so it adds no chunks and does not fail the relation, provided its
        // bytes are still all zero.
        if (p.content_state == "new_zero") {
            if (!all_zero(page)) {
                index->failure = "toast_fragment_relation_page_state_unproven";
                return index;
            }
            continue;
        }
        // The recorded state and the bytes must agree, so a page recorded as valid_pg that now
        // reads as zeros is refused and not treated as an empty page. Any other recorded state is
        // refused here too.
        if (p.content_state != "valid_pg" || all_zero(page) ||
            !is_valid_heap_page(page.data(), page.size())) {
            index->failure = "toast_fragment_relation_page_state_unproven";
            return index;
        }
        const CatalogPageCheck check = check_catalog_page(page.data(), page.size());
        // A redirect line pointer is left by pruning a HOT update chain. TOAST chunks are inserted
        // and deleted, not updated, so a single redirect fails the whole relation.
        if (!check.ok || check.redirect_count > 0) {
            index->failure = "toast_fragment_relation_itemid_unproven";
            return index;
        }
        for (const LinePointerItem& item : check.items) {
            // 1 is LP_NORMAL, a line pointer with a tuple behind it. Unused and dead pointers are
            // skipped and have no effect on the verdict.
            if (item.flags != 1) continue;
            const ToastChunkTuple chunk = parse_toast_chunk_tuple(page.data() + item.offset, item.length);
            // This applies to tuples of every value, not just the one being asked for, because the
            // index is shared by all values of the relation.
            if (!chunk.ok) {
                index->failure = "toast_fragment_tuple_structure_unproven: " + chunk.reason;
                return index;
            }
            index->chunks[chunk.chunk_id].push_back(ChunkPlace{i, item.item_number, chunk.chunk_seq});
        }
    }
    return index;
}

// A chunk without a hint on its xmin is taken when the parent's own committed transaction
// wrote it and nothing has touched it since.
bool written_by_parent(const FragmentTupleHeader& parent, const TupleHeaderSummary& chunk) {
    // Bits of t_infomask: the parent needs XMIN_COMMITTED (0x0100) without XMIN_INVALID (0x0200).
    // Both together mean frozen, so a parent with 0x0B00 fails where 0x0900 passes. Transaction
    // ids 0 to 2 are reserved and prove no common writer. The chunk needs XMAX_INVALID (0x0800)
    // and no lock, committed-xmax or multixact bit: 0x0802 passes, 0x0882 (XMAX_LOCK_ONLY) does
    // not.
    return parent.xmin > 2 && (parent.infomask & 0x0100) != 0 && (parent.infomask & 0x0200) == 0 &&
           chunk.xmin == parent.xmin && chunk.ctid_is_self && chunk.xmax == 0 &&
           (chunk.infomask & 0x0800) != 0 && (chunk.infomask & (0x0010 | 0x0040 | 0x0080 | 0x0400 | 0x1000)) == 0;
}

// The result points into the caller's vector and is usable only while that vector stays alive and
// unchanged. Duplicate block numbers are kept here and rejected by build_index.
std::vector<const FilenodePageRecord*> sorted_pages(const std::vector<FilenodePageRecord>& pages) {
    std::vector<const FilenodePageRecord*> sorted;
    sorted.reserve(pages.size());
    for (const FilenodePageRecord& p : pages) sorted.push_back(&p);
    const auto by_block = [](const auto* a, const auto* b) {
        return a->absolute_block_number < b->absolute_block_number;
    };
    // Records already in order cost one linear pass. The stable sort keeps records of equal block
    // number in their given order, so the outcome does not vary between runs.
    if (!std::is_sorted(sorted.begin(), sorted.end(), by_block)) {
        std::stable_sort(sorted.begin(), sorted.end(), by_block);
    }
    return sorted;
}

ToastChunkResult refuse(std::string reason) {
    ToastChunkResult result;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

std::string toast_fragment_request_refusal(const std::vector<FilenodePageRecord>& pages,
                                           const ToastFragmentRelation& r,
                                           std::uint32_t page_count, std::uint32_t value_id,
                                           std::uint32_t external_size) {
    // The upper bound is 2^30 - 1, the largest size a TOAST pointer's 30-bit size field can hold.
    // The record count must equal page_count, which build_index relies on to prove that no block
    // is missing.
    if (value_id == 0 || external_size < 1 || external_size > 0x3FFFFFFF || page_count == 0 ||
        pages.size() != page_count || r.source_identity.empty() || r.source_generation.empty() ||
        r.source_generation != r.materialization_generation || r.database_oid == 0 ||
        r.tablespace_oid == 0 || r.relation_number == 0) {
        return "toast_fragment_chunk_chain_invalid";
    }
    return {};
}

// The order of judgement decides which reason is reported. With a duplicate chunk on block 1 and a
// broken page at block 5, the duplicate is named, because the value's indexed chunks are judged
// before the relation's failure is looked at.
ToastChunkResult collect_toast_chunks_under_proof(const FragmentGenerationProof& proof,
                                                  const FragmentPageCoverage& covers,
                                                  const std::vector<FilenodePageRecord>& pages,
                                                  const FragmentTupleHeader& parent,
                                                  const ToastFragmentRelation& relation,
                                                  std::uint32_t page_count,
                                                  std::uint32_t value_id,
                                                  std::uint32_t external_size,
                                                  ToastIndexSlot* slot) {
    if (std::string refusal = toast_fragment_request_refusal(pages, relation, page_count, value_id,
                                                             external_size);
        !refusal.empty()) {
        return refuse(std::move(refusal));
    }
    // 3-4. A slot holds its resolution's index, built under the proof of these fields.
    std::shared_ptr<const FragmentIndex> index;
    std::shared_ptr<const ToastIndexSlot::Kept> kept;
    std::vector<const FilenodePageRecord*> sorted;
    if (slot != nullptr) {
        // The proof is named by its fields and not by its address, so a proof loaded again with
        // the same identity, generation and counts gives the same key. The relation's fields are
        // left out because the slot belongs to a single resolution, which fixes them.
        const std::string proof_key = proof.source_identity + '|' + proof.generation + '|' +
                                      std::to_string(proof.proven_file_count) + '|' +
                                      std::to_string(proof.proven_page_count);
        kept = slot_index_or_build(
            *slot, pages, proof_key, [&](const std::vector<const FilenodePageRecord*>& in_order) {
                return build_index(covers, in_order, relation);
            });
        // The cast is unchecked: what the slot holds under this key must be a FragmentIndex made
        // by build_index.
        index = std::static_pointer_cast<const FragmentIndex>(kept->index);
    } else {
        sorted = sorted_pages(pages);
        // Without a slot nothing ties an index to its relation, so the key spells out the
        // relation's fields as well. The leading word marks the entry as a FragmentIndex, which
        // the unchecked cast below depends on.
        std::string key = "fragment|" + proof.source_identity + '|' + proof.generation + '|' +
                          std::to_string(proof.proven_file_count) + '|' +
                          std::to_string(proof.proven_page_count) + '|' +
                          relation.source_identity + '|' + relation.source_generation + '|' +
                          relation.materialization_generation + '|' +
                          std::to_string(relation.database_oid) + '|' +
                          std::to_string(relation.tablespace_oid) + '|' +
                          std::to_string(relation.relation_number) + '|' +
                          memo_relation_key(sorted);
        index = std::static_pointer_cast<const FragmentIndex>(find_memo(key, sorted));
        if (index == nullptr) {
            index = build_index(covers, sorted, relation);
            keep_memo(key, index, sorted);
        }
    }
    // Turns a block number into its record on either road. For records given as blocks 2, 0, 1,
    // block 0 is pages[1]: the kept order holds that position, while sorted holds the pointer
    // directly.
    const auto page_at = [&](std::uint32_t block) -> const FilenodePageRecord& {
        return kept != nullptr ? pages[kept->order[block]] : *sorted[block];
    };

    // Ordered by sequence number, so the physical order of the chunks on disk does not matter to
    // the assembly.
    std::map<std::int32_t, std::vector<std::uint8_t>> stored;
    const auto found = index->chunks.find(value_id);
    if (found != index->chunks.end()) {
        std::vector<std::uint8_t> page;
        // Means that no page is loaded yet. It cannot collide with a real block, since the highest
        // one is page_count - 1.
        std::uint32_t loaded = UINT32_MAX;
        CatalogPageCheck check;
        for (const ChunkPlace& at : found->second) {
            // Places at blocks 0, 0, 3 cause two reads, not three. The line pointer check is kept
            // together with the page it describes.
            if (at.block != loaded) {
                if (!read_toast_page(page_at(at.block), page)) {
                    return refuse("toast_fragment_relation_page_read_unproven");
                }
                loaded = at.block;
                check = check_catalog_page(page.data(), page.size());
            }
            const auto item = std::find_if(check.items.begin(), check.items.end(),
                                           [&](const LinePointerItem& i) { return i.item_number == at.item; });
            if (!check.ok || item == check.items.end()) {
                return refuse("toast_fragment_relation_page_read_unproven");
            }
            const std::uint8_t* tuple = page.data() + item->offset;
            const ToastChunkTuple chunk = parse_toast_chunk_tuple(tuple, item->length);
            // The page is parsed anew and compared with the index. If another chunk now lies at
            // this place, the copy has changed since the index was built, and the value is refused
            // instead of being put together from foreign bytes.
            if (!chunk.ok || chunk.chunk_id != value_id || chunk.chunk_seq != at.chunk_seq) {
                return refuse("toast_fragment_relation_page_read_unproven");
            }
            TupleHeaderSummary header;
            std::string reason;
            const TupleVisibility verdict = classify_fragment_tuple_visibility(
                proof, tuple, item->length, TupleLocation{at.block, at.item, page_count}, &header,
                &reason);
            // Skipped before the t_ctid and duplicate checks, so a dead chunk that shares a
            // sequence number with a live one does not spoil the value.
            if (verdict == TupleVisibility::invisible) continue;
            // Only one unproven reason can be excused, a missing xmin hint, and only when the
            // parent's own transaction vouches for the chunk. Any other doubt refuses the whole
            // value, since dropping the chunk would hide it.
            if (verdict == TupleVisibility::unproven &&
                !(reason == "fragment_catalog_xmin_without_hint" && written_by_parent(parent, header))) {
                return refuse("toast_fragment_target_visibility_unproven: " + reason);
            }
            if (!header.ctid_is_self) return refuse("toast_fragment_target_ctid_unproven");
            if (stored.count(chunk.chunk_seq) != 0) {
                return refuse("toast_fragment_target_chunk_duplicate");
            }
            // The bytes are copied because the page buffer is overwritten when the next block is
            // read.
            stored[chunk.chunk_seq] = std::vector<std::uint8_t>(chunk.data, chunk.data + chunk.data_length);
        }
    }
    // A value whose own chunks all passed is still refused when the relation failed: the scan
    // stopped there, so further chunks of this value, even duplicates, could lie beyond that
    // point.
    if (!index->failure.empty()) return refuse(index->failure);
    return assemble_toast_chunks(stored, external_size, true);
}

ToastChunkResult collect_toast_chunks_from_fragments(
    WorkStore& store, const std::vector<FilenodePageRecord>& pages,
    const FragmentTupleHeader& parent, const std::string& source_identity,
    const std::string& source_generation, const std::string& materialization_generation,
    std::uint32_t database_oid, std::uint32_t tablespace_oid, std::uint32_t relation_number,
    std::uint32_t page_count, std::uint32_t value_id, std::uint32_t external_size,
    ToastIndexSlot* slot) {
    const ToastFragmentRelation relation{source_identity, source_generation,
                                         materialization_generation, database_oid,
                                         tablespace_oid, relation_number};
    // Checked before the proof is asked for, so a malformed request never triggers the costly
    // load. The collector below repeats the check for callers that bring their own proof.
    if (std::string refusal = toast_fragment_request_refusal(pages, relation, page_count, value_id,
                                                             external_size);
        !refusal.empty()) {
        return refuse(std::move(refusal));
    }
    // 2. Loaded once per store and generation, not per value (kept beside the resolutions).
    std::string error;
    const std::shared_ptr<const FragmentGenerationProof> proof =
        kept_fragment_generation_proof(store, source_identity, source_generation, &error);
    if (proof == nullptr) {
        // The loader's own reason is passed on when it gives one; the general text is the
        // fallback.
        return refuse(error.empty() ? "toast_fragment_visibility_unavailable" : error);
    }
    // Captures the local shared pointer by reference, so this function object must not outlive the
    // call. The pointer keeps the proof alive until the collection below returns, even if the kept
    // copy is dropped meanwhile.
    const FragmentPageCoverage covers = [&proof](const FilenodePageRecord& page) {
        return proof->covers_page(page);
    };
    return collect_toast_chunks_under_proof(*proof, covers, pages, parent, relation, page_count,
                                            value_id, external_size, slot);
}

}  // namespace zediz::internal
