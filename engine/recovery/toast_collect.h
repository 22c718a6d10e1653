#pragma once
// Gathering the stored bytes of one external TOAST value from the proven pages of its TOAST
// relation: the direct-source collector (parent read from a data directory) and the
// fragment-source collector (parent read from base/ fragments).
//
// Both answer exactly what a scan of every page of the relation for this one value would:
// every tuple of the relation must pass the relation-wide checks, the value's own chunks must
// be eligible and point to themselves, and exactly the chunks 0..f must make up the external
// size. To keep a table's values linear in its size, the relation-wide verdict and the place
// of every chunk (never chunk bytes) are kept per TOAST relation, generation and set of leases;
// the value's chunks are still read through the leases on every call, so a copy that changed
// since still fails. The store road keeps the index beside the relation's kept resolution (a
// ToastIndexSlot), so a value finds it in constant time; a caller without a slot has its page
// records compared with the ones a kept index was built from. Kept indexes hold their leases
// weakly (a lease must never outlive its store); what was kept for a store is dropped when the
// store announces it (a seal emptied the lease caches, the relation records were replaced, the
// store closes).
//
// Thread-safety: the kept indexes are shared under a mutex and immutable once built; each
// call reads through the records' leases, which are safe on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"
#include "pgformat/parent_tuple_lineage.h"
#include "pgformat/toast_chunks.h"
#include "recovery/toast_relation.h"
#include "pgformat/tuple_header_summary.h"

namespace zediz::internal {

class WorkStore;
struct FragmentGenerationProof;

// The chunk index of one kept TOAST resolution: built by the first value read under it and
// then reused by every value of the table without looking at the pages again. Everything the
// index is built from is fixed by the resolution it is kept beside (its pages and the context
// fields of its key), except the fragment proof, which the slot compares by identity. It is
// dropped with its resolution. Thread-safe; an empty slot costs nothing.
class ToastIndexSlot {
  public:
    struct Kept;
    std::shared_ptr<const Kept> get() const;
    void set(std::shared_ptr<const Kept> kept);
    // Held while an index is built, so concurrent first values build it once.
    std::mutex& building() { return building_; }

  private:
    mutable std::mutex mutex_;
    std::mutex building_;
    std::shared_ptr<const Kept> kept_;
};

// Direct source: pages of the TOAST relation as resolved, the parent's lineage, the page count.
// With a slot, the index is the slot's (built into it by the first value).
ToastChunkResult collect_toast_chunks_from_pages(const std::vector<FilenodePageRecord>& pages,
                                                 const ParentTupleLineage& lineage,
                                                 std::uint32_t page_count, std::uint32_t value_id,
                                                 std::uint32_t external_size,
                                                 ToastIndexSlot* slot = nullptr);

// The generation texts and locator of a fragment-source TOAST relation.
struct ToastFragmentRelation {
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::uint32_t database_oid = 0;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t relation_number = 0;
};

// Fragment source, with the fragment generation proof already loaded; `covers` answers the
// proof's coverage of a page. `parent` is the parent tuple's header as judged. With a slot, the
// index is the slot's when it was built under this very proof object.
ToastChunkResult collect_toast_chunks_under_proof(const FragmentGenerationProof& proof,
                                                  const FragmentPageCoverage& covers,
                                                  const std::vector<FilenodePageRecord>& pages,
                                                  const FragmentTupleHeader& parent,
                                                  const ToastFragmentRelation& relation,
                                                  std::uint32_t page_count,
                                                  std::uint32_t value_id,
                                                  std::uint32_t external_size,
                                                  ToastIndexSlot* slot = nullptr);

// The first check of the fragment collector (value, size, page count, texts, locator); empty
// when it passes.
std::string toast_fragment_request_refusal(const std::vector<FilenodePageRecord>& pages,
                                           const ToastFragmentRelation& relation,
                                           std::uint32_t page_count, std::uint32_t value_id,
                                           std::uint32_t external_size);

// Fragment source, the whole collector: checks the request, takes the store's fragment
// generation proof (kept_fragment_generation_proof: loaded once per store and generation),
// then collects under it.
ToastChunkResult collect_toast_chunks_from_fragments(
    WorkStore& store, const std::vector<FilenodePageRecord>& pages,
    const FragmentTupleHeader& parent, const std::string& source_identity,
    const std::string& source_generation, const std::string& materialization_generation,
    std::uint32_t database_oid, std::uint32_t tablespace_oid, std::uint32_t relation_number,
    std::uint32_t page_count, std::uint32_t value_id, std::uint32_t external_size,
    ToastIndexSlot* slot = nullptr);

// The resolution of a parent's TOAST relation, kept per work store (its token) and context
// fields (only resolved ones) until that store announces a cache drop (seal, replaced relation
// records, close; workstore/store_cache_drops.h): the resolution re-reads every page of the
// relation, so a table's values resolve it once. The kept lineage is immutable; the slot holds
// the chunk index built from its pages and goes with it.
struct KeptToastRelation {
    std::shared_ptr<const ToastRelationLineage> lineage;  // null when nothing is kept
    std::shared_ptr<ToastIndexSlot> index;
};
KeptToastRelation kept_toast_relation(std::uint64_t store_token, const std::string& key);
std::shared_ptr<const ToastRelationLineage> kept_toast_resolution(std::uint64_t store_token,
                                                                  const std::string& key);
KeptToastRelation keep_toast_resolution(std::uint64_t store_token, const std::string& key,
                                        std::shared_ptr<const ToastRelationLineage> lineage);

// The proof of the store's active fragment generation for the fragment road's TOAST values,
// loaded once per store (its token), source identity and generation and kept, immutable,
// until that store announces a cache drop like the resolutions: the load queries every
// manifest row and page of the generation, which a table's values must not repeat. A load
// that fails is not kept (null, with the loader's reason in `error` when given); a proof of
// another generation than the one asked answers the call without being kept under its key.
std::shared_ptr<const FragmentGenerationProof> kept_fragment_generation_proof(
    WorkStore& store, const std::string& source_identity, const std::string& generation,
    std::string* error);

// Forgets every kept TOAST relation index, resolution and fragment proof, of every store.
void drop_toast_relation_memo();

// Number of TOAST relation indexes built since the process started (for tests).
std::uint64_t toast_relation_index_builds();
// Number of fragment generation proofs the kept loader read from a store (for tests).
std::uint64_t toast_fragment_proof_loads();

}  // namespace zediz::internal
