#include "recovery/toast_collect.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "catalog/fragment_generation_proof.h"
#include "pgformat/toast_relation_index.h"
#include "recovery/toast_collect_memo.h"
#include "workstore/store_cache_drops.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

std::mutex memo_mutex;
// A kept index with copies of the page records it was built from. The copies hold their
// leases only weakly: a lease uses its store's connection, so nothing kept here may keep one
// alive past its store. A record whose lease has gone can never match again (the lease is
// compared by identity), and the entry is swept at the next drop.
struct KeptLease {
    std::weak_ptr<VerifiedFile> lease;
    const VerifiedFile* address = nullptr;  // compared while the lease is alive
    bool present = false;           // the record had a lease (an expired one then never matches)
    std::uint64_t store_token = 0;  // of the store that granted it
};
struct MemoEntry {
    std::shared_ptr<const void> index;
    std::vector<FilenodePageRecord> pages;  // leases cleared
    std::vector<KeptLease> leases;
};
std::map<std::string, MemoEntry> memo;
std::atomic<std::uint64_t> builds{0};
// Resolutions by store token, then by the context fields they were made under. They hold
// their pages' leases, so they are dropped whenever their store says so.
std::map<std::uint64_t, std::map<std::string, KeptToastRelation>> resolutions;
std::size_t resolution_count = 0;
// Fragment generation proofs by store token, then by (source identity, generation).
using ProofKey = std::pair<std::string, std::string>;
std::map<std::uint64_t, std::map<ProofKey, std::shared_ptr<const FragmentGenerationProof>>> proofs;
std::atomic<std::uint64_t> proof_loads{0};
// Raised by every drop: a proof loaded while a drop went by is not kept, since the drop may
// have been for the very state it was loaded from.
std::uint64_t drop_epoch = 0;

// Beyond this many kept relations everything is forgotten, so memory stays bounded by the
// relations a task decodes at once.
constexpr std::size_t kMemoLimit = 64;

void drop_for_store(std::uint64_t store_token);

void listen_once() {
    static const bool listening = [] {
        listen_for_store_cache_drops(&drop_for_store);
        return true;
    }();
    (void)listening;
}

bool any_lease_gone(const MemoEntry& entry) {
    for (const KeptLease& kept : entry.leases) {
        if (kept.present && kept.lease.expired()) return true;
    }
    return false;
}

bool leased_from(const MemoEntry& entry, std::uint64_t store_token) {
    for (const KeptLease& kept : entry.leases) {
        if (kept.present && kept.store_token == store_token) return true;
    }
    return false;
}

void drop_for_store(std::uint64_t store_token) {
    std::map<std::string, KeptToastRelation> released;
    std::map<ProofKey, std::shared_ptr<const FragmentGenerationProof>> released_proofs;
    std::vector<MemoEntry> swept;
    std::lock_guard<std::mutex> lock(memo_mutex);
    ++drop_epoch;
    if (const auto hit = proofs.find(store_token); hit != proofs.end()) {
        released_proofs.swap(hit->second);
        proofs.erase(hit);
    }
    if (const auto hit = resolutions.find(store_token); hit != resolutions.end()) {
        resolution_count -= hit->second.size();
        released.swap(hit->second);
        resolutions.erase(hit);
    }
    // The resolutions' leases may have been the last strong holds: release them first.
    released.clear();
    for (auto it = memo.begin(); it != memo.end();) {
        if (leased_from(it->second, store_token) || any_lease_gone(it->second)) {
            swept.push_back(std::move(it->second));
            it = memo.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

namespace {

// A record equals the kept one. A stored page row (id above 0) of a sealed generation never
// changes (rows are written only while their generation is collecting), and its proof kind is
// its manifest row's, so for those the row, manifest id, numbers and the very lease decide;
// records made outside the store (id 0) are compared in full.
bool same_page(const FilenodePageRecord& a, const KeptLease& a_lease, const FilenodePageRecord& b) {
    // A live object's address names it alone; an expired lease never matches.
    if (a_lease.address != b.lease.get() || (a_lease.present && a_lease.lease.expired()) ||
        a.id != b.id || a.relation_manifest_id != b.relation_manifest_id ||
        a.absolute_block_number != b.absolute_block_number ||
        a.materialized_offset != b.materialized_offset ||
        a.latest_record_end_lsn != b.latest_record_end_lsn || a.database_oid != b.database_oid ||
        a.tablespace_oid != b.tablespace_oid || a.relation_number != b.relation_number ||
        a.fork != b.fork || a.system_identifier != b.system_identifier ||
        a.timeline != b.timeline || a.locator_known != b.locator_known ||
        a.block_known != b.block_known) {
        return false;
    }
    if (a.id > 0) return true;
    return a.content_state == b.content_state && a.identity_kind == b.identity_kind &&
           a.authority_kind == b.authority_kind && a.proof_kind == b.proof_kind &&
           a.source_identity == b.source_identity && a.source_generation == b.source_generation &&
           a.materialization_generation == b.materialization_generation;
}

}  // namespace

std::string memo_relation_key(const std::vector<const FilenodePageRecord*>& pages) {
    std::string key = std::to_string(pages.size());
    if (!pages.empty()) {
        const FilenodePageRecord& p = *pages.front();
        key += '|' + p.source_identity + '|' + p.source_generation + '|' +
               p.materialization_generation + '|' + std::to_string(p.database_oid) + '|' +
               std::to_string(p.tablespace_oid) + '|' + std::to_string(p.relation_number);
    }
    return key;
}

std::shared_ptr<const void> find_memo(const std::string& key,
                                      const std::vector<const FilenodePageRecord*>& pages) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    const auto hit = memo.find(key);
    if (hit == memo.end() || hit->second.pages.size() != pages.size()) return nullptr;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (!same_page(hit->second.pages[i], hit->second.leases[i], *pages[i])) return nullptr;
    }
    return hit->second.index;
}

void keep_memo(const std::string& key, std::shared_ptr<const void> index,
               const std::vector<const FilenodePageRecord*>& pages) {
    listen_once();
    MemoEntry entry;
    entry.index = std::move(index);
    entry.pages.reserve(pages.size());
    entry.leases.reserve(pages.size());
    for (const FilenodePageRecord* p : pages) {
        entry.pages.push_back(*p);
        entry.pages.back().lease.reset();
        entry.leases.push_back(KeptLease{p->lease, p->lease.get(), p->lease != nullptr,
                                         p->lease ? p->lease->store_token() : 0});
    }
    builds.fetch_add(1, std::memory_order_relaxed);
    std::map<std::string, MemoEntry> forgotten;
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (memo.size() >= kMemoLimit) forgotten.swap(memo);
    memo[key] = std::move(entry);
}

void drop_toast_relation_memo() {
    std::map<std::string, MemoEntry> forgotten;
    std::map<std::uint64_t, std::map<std::string, KeptToastRelation>> released;
    std::map<std::uint64_t, std::map<ProofKey, std::shared_ptr<const FragmentGenerationProof>>>
        released_proofs;
    std::lock_guard<std::mutex> lock(memo_mutex);
    ++drop_epoch;
    forgotten.swap(memo);
    released.swap(resolutions);
    released_proofs.swap(proofs);
    resolution_count = 0;
}

std::shared_ptr<const FragmentGenerationProof> kept_fragment_generation_proof(
    WorkStore& store, const std::string& source_identity, const std::string& generation,
    std::string* error) {
    listen_once();
    const std::uint64_t token = store.token();
    const ProofKey key{source_identity, generation};
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(memo_mutex);
        if (const auto kept = proofs.find(token); kept != proofs.end()) {
            if (const auto hit = kept->second.find(key); hit != kept->second.end()) {
                if (error != nullptr) error->clear();
                return hit->second;
            }
        }
        epoch = drop_epoch;
    }
    // Loaded without the lock: it reads the store, and other stores' values go on meanwhile.
    proof_loads.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const FragmentGenerationProof> proof =
        load_fragment_generation_proof(store, error);
    if (proof == nullptr) return nullptr;
    if (proof->source_identity == source_identity && proof->generation == generation) {
        std::lock_guard<std::mutex> lock(memo_mutex);
        if (drop_epoch == epoch) proofs[token][key] = proof;
    }
    return proof;
}

KeptToastRelation kept_toast_relation(std::uint64_t store_token, const std::string& key) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    const auto store = resolutions.find(store_token);
    if (store == resolutions.end()) return {};
    const auto hit = store->second.find(key);
    return hit == store->second.end() ? KeptToastRelation{} : hit->second;
}

std::shared_ptr<const ToastRelationLineage> kept_toast_resolution(std::uint64_t store_token,
                                                                  const std::string& key) {
    return kept_toast_relation(store_token, key).lineage;
}

KeptToastRelation keep_toast_resolution(std::uint64_t store_token, const std::string& key,
                                        std::shared_ptr<const ToastRelationLineage> lineage) {
    listen_once();
    KeptToastRelation fresh{std::move(lineage), std::make_shared<ToastIndexSlot>()};
    std::map<std::uint64_t, std::map<std::string, KeptToastRelation>> released;
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (resolution_count >= kMemoLimit) {
        released.swap(resolutions);
        resolution_count = 0;
    }
    KeptToastRelation& kept = resolutions[store_token][key];
    if (kept.lineage == nullptr) ++resolution_count;
    kept = fresh;
    return fresh;
}

std::shared_ptr<const ToastIndexSlot::Kept> ToastIndexSlot::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

void ToastIndexSlot::set(std::shared_ptr<const Kept> kept) {
    std::shared_ptr<const Kept> replaced;
    std::lock_guard<std::mutex> lock(mutex_);
    replaced.swap(kept_);
    kept_ = std::move(kept);
}

std::shared_ptr<const ToastIndexSlot::Kept> slot_index(const ToastIndexSlot& slot,
                                                       const std::vector<FilenodePageRecord>& pages,
                                                       const std::string& proof) {
    std::shared_ptr<const ToastIndexSlot::Kept> kept = slot.get();
    if (kept == nullptr || kept->pages != pages.data() || kept->page_count != pages.size() ||
        kept->proof != proof) {
        return nullptr;
    }
    return kept;
}

std::shared_ptr<const ToastIndexSlot::Kept> keep_in_slot(
    ToastIndexSlot& slot, std::shared_ptr<const void> index, std::vector<std::uint32_t> order,
    const std::vector<FilenodePageRecord>& pages, std::string proof) {
    auto kept = std::make_shared<ToastIndexSlot::Kept>();
    kept->index = std::move(index);
    kept->order = std::move(order);
    kept->pages = pages.data();
    kept->page_count = pages.size();
    kept->proof = std::move(proof);
    builds.fetch_add(1, std::memory_order_relaxed);
    slot.set(kept);
    return kept;
}

std::vector<std::uint32_t> block_order(const std::vector<FilenodePageRecord>& pages) {
    std::vector<std::uint32_t> order(pages.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto by_block = [&pages](std::uint32_t a, std::uint32_t b) {
        return pages[a].absolute_block_number < pages[b].absolute_block_number;
    };
    if (!std::is_sorted(order.begin(), order.end(), by_block)) {
        std::stable_sort(order.begin(), order.end(), by_block);
    }
    return order;
}

std::uint64_t toast_relation_index_builds() { return builds.load(std::memory_order_relaxed); }

std::uint64_t toast_fragment_proof_loads() { return proof_loads.load(std::memory_order_relaxed); }

bool read_toast_page(const FilenodePageRecord& page, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (page.lease == nullptr) return false;
    return page.lease->read_at(page.materialized_offset, 8192, bytes, nullptr) &&
           bytes.size() == 8192;
}

namespace {

// The relation-wide scan of the direct collector over the pages in block order.
std::shared_ptr<const ToastRelationIndex> build_direct_index(
    const std::vector<const FilenodePageRecord*>& sorted, const ParentTupleLineage& lineage,
    std::uint32_t page_count) {
    const ToastPageReader read = [&](std::uint32_t block, std::vector<std::uint8_t>& bytes) {
        return read_toast_page(*sorted[block], bytes);
    };
    std::vector<ToastPageSource> sources;
    sources.reserve(sorted.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
        const FilenodePageRecord& p = *sorted[i];
        ToastPageSource source;
        source.covered = parent_lineage_covers_page(lineage, p, page_count) &&
                         p.absolute_block_number == static_cast<std::int64_t>(i);
        source.wal_only = p.latest_record_end_lsn != 0 || p.identity_kind == "logical";
        source.content_state = p.content_state;
        sources.push_back(std::move(source));
    }
    return std::make_shared<const ToastRelationIndex>(ToastRelationIndex::build(sources, read));
}

}  // namespace

std::shared_ptr<const ToastIndexSlot::Kept> slot_index_or_build(
    ToastIndexSlot& slot, const std::vector<FilenodePageRecord>& pages, const std::string& proof,
    const std::function<std::shared_ptr<const void>(
        const std::vector<const FilenodePageRecord*>& sorted)>& build) {
    if (auto kept = slot_index(slot, pages, proof)) return kept;
    std::lock_guard<std::mutex> building(slot.building());
    if (auto kept = slot_index(slot, pages, proof)) return kept;  // another thread built it
    std::vector<std::uint32_t> order = block_order(pages);
    std::vector<const FilenodePageRecord*> sorted;
    sorted.reserve(order.size());
    for (const std::uint32_t i : order) sorted.push_back(&pages[i]);
    return keep_in_slot(slot, build(sorted), std::move(order), pages, proof);
}

ToastChunkResult collect_toast_chunks_from_pages(const std::vector<FilenodePageRecord>& pages,
                                                 const ParentTupleLineage& lineage,
                                                 std::uint32_t page_count, std::uint32_t value_id,
                                                 std::uint32_t external_size,
                                                 ToastIndexSlot* slot) {
    // 1. The request itself.
    if (value_id == 0 || external_size < 1 || external_size > 0x3FFFFFFF || page_count == 0 ||
        pages.size() != page_count) {
        ToastChunkResult refused;
        refused.reason = "toast_chunk_chain_invalid";
        return refused;
    }
    // 2. Pages by block number; the index does the relation-wide scan of 3 once, and collect()
    //    reads this value's chunks again. A slot holds the index of its resolution: nothing
    //    here then grows with the relation.
    if (slot != nullptr) {
        const auto kept = slot_index_or_build(
            *slot, pages, {}, [&](const std::vector<const FilenodePageRecord*>& sorted) {
                return build_direct_index(sorted, lineage, page_count);
            });
        const ToastPageReader read = [&](std::uint32_t block, std::vector<std::uint8_t>& bytes) {
            return read_toast_page(pages[kept->order[block]], bytes);
        };
        return static_cast<const ToastRelationIndex*>(kept->index.get())
            ->collect(value_id, external_size, read);
    }
    std::vector<const FilenodePageRecord*> sorted;
    sorted.reserve(pages.size());
    for (const FilenodePageRecord& p : pages) sorted.push_back(&p);
    const auto by_block = [](const auto* a, const auto* b) {
        return a->absolute_block_number < b->absolute_block_number;
    };
    if (!std::is_sorted(sorted.begin(), sorted.end(), by_block)) {
        std::stable_sort(sorted.begin(), sorted.end(), by_block);
    }
    const ToastPageReader read = [&](std::uint32_t block, std::vector<std::uint8_t>& bytes) {
        return read_toast_page(*sorted[block], bytes);
    };
    std::string key = "direct|" + lineage.source_identity + '|' + lineage.source_generation + '|' +
                      lineage.materialization_generation + '|' +
                      std::to_string(lineage.system_identifier) + '|' +
                      std::to_string(lineage.timeline) + '|' +
                      std::to_string(lineage.database_oid) + '|' + (lineage.proven ? '1' : '0') +
                      (lineage.as_of ? '1' : '0') + '|' + memo_relation_key(sorted);
    auto index = std::static_pointer_cast<const ToastRelationIndex>(find_memo(key, sorted));
    if (index == nullptr) {
        index = build_direct_index(sorted, lineage, page_count);
        keep_memo(key, index, sorted);
    }
    return index->collect(value_id, external_size, read);
}

}  // namespace zediz::internal
