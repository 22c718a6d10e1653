#pragma once
// Where every chunk of a TOAST relation lies, from one scan of its pages, so that each external
// value of a table costs a read of its own chunks instead of a scan of the whole relation.
//
// The scan applies every relation-wide check of the direct-source chunk collection (page
// lineage, read, state, line pointers, chunk structure, unique (chunk_id, chunk_seq) keys,
// settled visibility) and remembers the first failure with its position, plus each chunk's
// block, item, sequence number and verdict; never chunk bytes (a TOAST relation can be
// gigabytes). collect() then answers for one value exactly what a full scan for that value
// would: the value's own refusals win when they come before the relation's first failure.
// The index is built per TOAST relation and proven generation and must be dropped whenever
// the leases it was read through are (a seal that empties the lease caches).
//
// Thread-safety: an index is immutable after build(); collect() may run on any thread, with a
// reader that is safe there.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "pgformat/toast_chunks.h"

namespace zediz::internal {

// One page of the TOAST relation as the caller found it in the proven pages (block number =
// position in the list).
struct ToastPageSource {
    bool covered = false;   // the parent's lineage covers this page
    bool wal_only = false;  // the page has a non-zero latest record end or is logical
    std::string content_state;  // "valid_pg", "new_zero", ...
};

// Fills page with the 8192 bytes of the block (through its verified lease); false on a failed
// or short read.
using ToastPageReader = std::function<bool(std::uint32_t block, std::vector<std::uint8_t>& page)>;

class ToastRelationIndex {
public:
    static ToastRelationIndex build(const std::vector<ToastPageSource>& pages,
                                    const ToastPageReader& read);

    ToastChunkResult collect(std::uint32_t value_id, std::uint32_t external_size,
                             const ToastPageReader& read) const;

    const std::string& failure() const { return failure_; }
    std::size_t chunk_count() const { return chunk_count_; }

private:
    struct Location {
        std::uint32_t block;
        std::uint16_t item;
        std::int32_t chunk_seq;
        int verdict;
        bool ctid_self;
        std::uint64_t position;
    };
    std::uint32_t page_count_ = 0;
    std::string failure_;
    std::uint64_t failure_position_ = std::numeric_limits<std::uint64_t>::max();
    std::unordered_map<std::uint32_t, std::vector<Location>> chunks_;
    std::size_t chunk_count_ = 0;
};

}  // namespace zediz::internal
