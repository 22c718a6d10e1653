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
// A kept index with the leases its key names, held so that no other lease can take their
// addresses while the key is in use.
struct MemoEntry {
    std::shared_ptr<const void> index;
    std::vector<std::shared_ptr<VerifiedFile>> leases;
};
std::map<std::string, MemoEntry> memo;
std::atomic<std::uint64_t> builds{0};

// Beyond this many kept relations everything is forgotten, so memory stays bounded by the
// relations a task decodes at once.
constexpr std::size_t kMemoLimit = 64;

}  // namespace

void append_page_key(std::string& key, const FilenodePageRecord& p) {
    key += std::to_string(p.id) + ',' + std::to_string(p.relation_manifest_id) + ',' +
           std::to_string(p.absolute_block_number) + ',' + std::to_string(p.materialized_offset) +
           ',' + std::to_string(reinterpret_cast<std::uintptr_t>(p.lease.get())) + ',' +
           p.content_state + ',' + p.identity_kind + ',' + p.authority_kind + ',' + p.proof_kind +
           ',' + std::to_string(p.latest_record_end_lsn) + ',' + std::to_string(p.database_oid) +
           ',' + std::to_string(p.tablespace_oid) + ',' + std::to_string(p.relation_number) + ',' +
           std::to_string(p.fork) + ',' + std::to_string(p.system_identifier) + ',' +
           std::to_string(p.timeline) + ',' + (p.locator_known ? '1' : '0') +
           (p.block_known ? '1' : '0') + '|' + p.source_identity + '|' + p.source_generation +
           '|' + p.materialization_generation + ';';
}

std::shared_ptr<const void> find_memo(const std::string& key) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    const auto hit = memo.find(key);
    return hit == memo.end() ? nullptr : hit->second.index;
}

void keep_memo(const std::string& key, std::shared_ptr<const void> index,
               const std::vector<const FilenodePageRecord*>& pages) {
    MemoEntry entry;
    entry.index = std::move(index);
    for (const FilenodePageRecord* p : pages) entry.leases.push_back(p->lease);
    builds.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (memo.size() >= kMemoLimit) memo.clear();
    memo[key] = std::move(entry);
}

void drop_toast_relation_memo() {
    std::lock_guard<std::mutex> lock(memo_mutex);
    memo.clear();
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
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return a->absolute_block_number < b->absolute_block_number;
    });
    const ToastPageReader read = [&](std::uint32_t block, std::vector<std::uint8_t>& bytes) {
        return read_toast_page(*sorted[block], bytes);
    };
    std::string key = "direct|" + lineage.source_identity + '|' + lineage.source_generation +
                      '|' + lineage.materialization_generation + '|' +
                      std::to_string(lineage.system_identifier) + '|' +
                      std::to_string(lineage.timeline) + '|' +
                      std::to_string(lineage.database_oid) + '|' + (lineage.proven ? '1' : '0') +
                      (lineage.as_of ? '1' : '0') + '|';
    for (const FilenodePageRecord* p : sorted) append_page_key(key, *p);
    auto index = std::static_pointer_cast<const ToastRelationIndex>(find_memo(key));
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
