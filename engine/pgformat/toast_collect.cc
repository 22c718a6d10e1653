#include "pgformat/toast_collect.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pgformat/toast_collect_memo.h"
#include "pgformat/toast_relation_index.h"

namespace zediz::internal {

namespace {

std::mutex memo_mutex;
// A kept index with copies of the page records it was built from (their leases included, so
// no other lease can take their addresses while the entry is kept).
struct MemoEntry {
    std::shared_ptr<const void> index;
    std::vector<FilenodePageRecord> pages;
};
std::map<std::string, MemoEntry> memo;
std::atomic<std::uint64_t> builds{0};
std::map<std::string, std::shared_ptr<const ToastRelationLineage>> resolutions;

// Beyond this many kept relations everything is forgotten, so memory stays bounded by the
// relations a task decodes at once.
constexpr std::size_t kMemoLimit = 64;

}  // namespace

namespace {

// A record equals the kept one. A stored page row (id above 0) of a sealed generation never
// changes (rows are written only while their generation is collecting), and its proof kind is
// its manifest row's, so for those the row, manifest id, numbers and the very lease decide;
// records made outside the store (id 0) are compared in full.
bool same_page(const FilenodePageRecord& a, const FilenodePageRecord& b) {
    if (a.id != b.id || a.relation_manifest_id != b.relation_manifest_id || a.lease != b.lease ||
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
        if (!same_page(hit->second.pages[i], *pages[i])) return nullptr;
    }
    return hit->second.index;
}

void keep_memo(const std::string& key, std::shared_ptr<const void> index,
               const std::vector<const FilenodePageRecord*>& pages) {
    MemoEntry entry;
    entry.index = std::move(index);
    entry.pages.reserve(pages.size());
    for (const FilenodePageRecord* p : pages) entry.pages.push_back(*p);
    builds.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (memo.size() >= kMemoLimit) memo.clear();
    memo[key] = std::move(entry);
}

void drop_toast_relation_memo() {
    std::lock_guard<std::mutex> lock(memo_mutex);
    memo.clear();
    resolutions.clear();
}

std::shared_ptr<const ToastRelationLineage> kept_toast_resolution(const std::string& key) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    const auto hit = resolutions.find(key);
    return hit == resolutions.end() ? nullptr : hit->second;
}

void keep_toast_resolution(const std::string& key,
                           std::shared_ptr<const ToastRelationLineage> lineage) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (resolutions.size() >= kMemoLimit) resolutions.clear();
    resolutions[key] = std::move(lineage);
}

std::uint64_t toast_relation_index_builds() { return builds.load(std::memory_order_relaxed); }

bool read_toast_page(const FilenodePageRecord& page, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (page.lease == nullptr) return false;
    return page.lease->read_at(page.materialized_offset, 8192, bytes, nullptr) &&
           bytes.size() == 8192;
}

ToastChunkResult collect_toast_chunks_from_pages(const std::vector<FilenodePageRecord>& pages,
                                                 const ParentTupleLineage& lineage,
                                                 std::uint32_t page_count, std::uint32_t value_id,
                                                 std::uint32_t external_size) {
    // 1. The request itself.
    if (value_id == 0 || external_size < 1 || external_size > 0x3FFFFFFF || page_count == 0 ||
        pages.size() != page_count) {
        ToastChunkResult refused;
        refused.reason = "toast_chunk_chain_invalid";
        return refused;
    }
    // 2. Pages by block number; the index (kept per relation, lineage and leases) does the
    //    relation-wide scan of 3 once, and collect() reads this value's chunks again.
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
    std::string key = "direct|" + lineage.source_identity + '|' + lineage.source_generation +
                      '|' + lineage.materialization_generation + '|' +
                      std::to_string(lineage.system_identifier) + '|' +
                      std::to_string(lineage.timeline) + '|' +
                      std::to_string(lineage.database_oid) + '|' + (lineage.proven ? '1' : '0') +
                      (lineage.as_of ? '1' : '0') + '|' + memo_relation_key(sorted);
    auto index = std::static_pointer_cast<const ToastRelationIndex>(find_memo(key, sorted));
    if (index == nullptr) {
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
        index = std::make_shared<const ToastRelationIndex>(ToastRelationIndex::build(sources, read));
        keep_memo(key, index, sorted);
    }
    return index->collect(value_id, external_size, read);
}

}  // namespace zediz::internal
