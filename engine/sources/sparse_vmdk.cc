/*
 * Serves byte ranges of a virtual disk out of a hosted sparse extent file by way of two table
 * levels, directory and grain table. A successful open() fixes the geometry, the file size and the
 * two shared tables that later reads rely on, so read_bytes() refuses until it has run. Each read
 * is cut into runs of grains; grain_entry_for_sector() maps a sector to its entry, and
 * load_grain_table() supplies the table from an LRU cache or from the file. An entry that could
 * not be read stays distinct from a zero entry all the way up, so lost data is never returned as
 * zeros.
 */
#include "sources/sparse_vmdk.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "sources/sector_stream.h"
#include "sources/vmdk_descriptor_text.h"

namespace zediz::internal {
namespace {

// At this limit a grain table takes 65536 * 4 bytes = 256 KiB, so even the largest one fits the
// cache budget, and entries * grain size reaches at most 2^32 sectors, which needs 64-bit
// arithmetic.
constexpr uint64_t kMaxGrainGeometry = 65536;
// Times 512 this is 2^63 - 2^34. The 2^34 bytes left over are 2^32 directory entries of 4 bytes,
// so the offset of an entry stays below 2^63 for every 32-bit table index.
constexpr uint64_t kMaxDirectorySector = 0x3FFFFFFE000000ULL;
// Map node, list node and bookkeeping of one cached table, counted against the budget so
// that many tiny (or shared all-zero) tables are bounded as well.
constexpr size_t kCacheSlotCost = 128;

// Assembled byte by byte because header fields may be unaligned (one starts at offset 77). The
// casts come before the shifts: a plain byte would promote to int, and shifting it by 24 could
// reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

void SparseVmdkReader::open(const std::string& path, const RawFileStatus* expected) {
    close();
    path_ = path;
    error_.clear();
    disk_unreadable_ = false;
    file_.open(path, /*no_follow=*/expected != nullptr, nullptr);
    check_header(expected);
    // A refusal closes the file but keeps error_ and disk_unreadable_, which the caller reads
    // afterwards.
    if (!open_) file_.close();
}

// The map holds iterators into the list, so both are emptied together. capacity_ keeps its old
// value; open_ is what stops later reads.
void SparseVmdkReader::close() {
    file_.close();
    open_ = false;
    lru_.clear();
    cache_.clear();
    cache_bytes_ = 0;
    zero_table_.reset();
    unreadable_table_.reset();
}

void SparseVmdkReader::check_header(const RawFileStatus* expected) {
    open_ = false;
    if (!file_.is_open()) {
        error_ = "cannot open sparse VMDK";
        return;
    }
    // The status comes from the opened handle, not from the path, so a file swapped in after the
    // caller's check is noticed here.
    if (expected != nullptr) {
        RawFileStatus now = file_.status();
        if (!now.ok || now.device != expected->device || now.inode != expected->inode) {
            error_ = "cannot open sparse VMDK";
            return;
        }
    }
    uint8_t header[512];
    if (file_.read_at(0, header, sizeof header, nullptr) != sizeof header) {
        error_ = "truncated sparse VMDK header";
        return;
    }
    if (std::memcmp(header, "KDMV", 4) != 0) {
        error_ = "invalid sparse VMDK magic";
        return;
    }
    flags_ = le32(header + 8);
    compression_ = le16(header + 77);
    if (le32(header + 4) != 1) {
        error_ = "unsupported sparse VMDK header version";
        return;
    }
    RawFileStatus status = file_.status();
    file_size_ = status.ok ? status.size : UINT64_MAX;
    if (!status.ok || file_size_ < 512) {
        error_ = "invalid sparse VMDK file size";
        return;
    }
    if ((flags_ & (1u << 16)) != 0 || (flags_ & (1u << 17)) != 0 || compression_ != 0) {
        error_ = "compressed/streamOptimized VMDK grains are not supported";
        return;
    }
    const uint64_t capacity = le64(header + 12);
    const uint64_t grain_size = le64(header + 20);
    const uint64_t entries = le32(header + 44);
    const uint64_t directory = le64(header + 56);
    if (capacity == 0 || grain_size == 0 || entries == 0 || directory == 0) {
        error_ = "invalid sparse VMDK geometry";
        return;
    }
    if (grain_size > kMaxGrainGeometry || entries > kMaxGrainGeometry) {
        error_ = "unsupported sparse VMDK grain geometry";
        return;
    }
    if (capacity > kMaxSourceSectors) {
        error_ = "sparse VMDK capacity exceeds safety limit";
        return;
    }
    if (directory > kMaxDirectorySector) {
        error_ = "sparse VMDK grain directory offset overflows";
        return;
    }
    // The quotient is the index of the last grain table, which load_grain_table() takes as 32
    // bits. With 512 entries and 128-sector grains a table covers 65536 sectors, so a capacity of
    // 65537 gives last index 1. The zero checks above must come first.
    if ((capacity - 1) / (entries * grain_size) > UINT32_MAX) {
        error_ = "sparse VMDK grain directory geometry overflows";
        return;
    }
    // Not one directory entry can be read: every grain of the disk is unknown, and reading
    // them as zeros would pass the disk off as empty.
    if (directory * kSectorBytes >= file_size_) {
        error_ = "sparse VMDK grain directory lies outside the file";
        disk_unreadable_ = true;
        return;
    }
    if (!check_embedded_descriptor(le64(header + 28), le64(header + 36))) {
        error_ = "vmdk_parent_or_snapshot_unsupported";
        return;
    }
    capacity_ = static_cast<int64_t>(capacity);
    grain_size_ = static_cast<int32_t>(grain_size);
    entries_per_table_ = static_cast<int32_t>(entries);
    directory_byte_offset_ = directory * kSectorBytes;
    // Both shared tables differ in `readable` alone: here it equals the entry count, so each
    // lookup succeeds with 0; in the unreadable table it is 0, so each lookup fails.
    zero_table_ = std::make_shared<const GrainTable>(
        GrainTable{std::vector<uint32_t>(entries, 0u), static_cast<size_t>(entries)});
    unreadable_table_ = std::make_shared<const GrainTable>();
    open_ = true;
}

// False when the embedded descriptor names a parent disk. A descriptor that lies outside
// the file reads as what is there (possibly nothing): the file then carries no parent key.
bool SparseVmdkReader::check_embedded_descriptor(uint64_t offset_sectors, uint64_t size_sectors) {
    if (offset_sectors == 0 || size_sectors == 0) return true;
    if (offset_sectors > kMaxReadFirstSector || offset_sectors * kSectorBytes >= file_size_) {
        return true;
    }
    // The size is compared in sectors before it is multiplied, so a huge header value cannot wrap.
    // 20 sectors give 10240 bytes; anything above 2048 sectors is cut to 1 MiB.
    const uint64_t wanted = size_sectors > kEmbeddedDescriptorLimit / kSectorBytes
                                ? kEmbeddedDescriptorLimit
                                : size_sectors * kSectorBytes;
    std::vector<uint8_t> text(static_cast<size_t>(wanted));
    size_t got = file_.read_at(offset_sectors * kSectorBytes, text.data(), text.size(), nullptr);
    std::string_view view(reinterpret_cast<const char*>(text.data()), got);
    return !descriptor_names_parent(view);
}

// The reference points into the front cache slot and holds until a later call evicts that slot, so
// callers copy what they need before loading another table.
const SparseVmdkReader::Table& SparseVmdkReader::load_grain_table(uint32_t index) {
    auto found = cache_.find(index);
    if (found != cache_.end()) {
        // Splicing moves the node without invalidating the iterator stored in cache_.
        lru_.splice(lru_.begin(), lru_, found->second);
        return found->second->table;
    }
    // A table found unreadable is cached like any other, so later reads of its grains fail
    // without touching the file again.
    uint8_t raw_entry[4] = {0, 0, 0, 0};
    const uint64_t entry_offset = directory_byte_offset_ + uint64_t{4} * index;
    Table table = unreadable_table_;
    size_t cost = kCacheSlotCost;
    if (file_.read_at(entry_offset, raw_entry, 4, nullptr) == 4) {
        const uint32_t table_sector = le32(raw_entry);
        if (table_sector == 0) {
            table = zero_table_;
        } else {
            auto read = std::make_shared<GrainTable>();
            read->entries.assign(static_cast<size_t>(entries_per_table_), 0u);
            std::vector<uint8_t> raw(read->entries.size() * 4);
            const size_t got = file_.read_at(uint64_t{table_sector} * kSectorBytes, raw.data(),
                                             raw.size(), nullptr);
            // Counts whole entries only: 1030 bytes give 257, and the two odd bytes are dropped.
            // Entries from there on hold 0 but are refused by index, not taken for zero grains.
            read->readable = got / 4;
            for (size_t i = 0; i < read->readable; ++i) read->entries[i] = le32(raw.data() + 4 * i);
            if (read->readable == 0) {
                table = unreadable_table_;
            } else {
                table = std::move(read);
                cost += raw.size();
            }
        }
    }
    // Evicts before inserting, so the new slot cannot be its own victim. The map entry goes first
    // because its key is stored in the list node.
    while (!lru_.empty() && cache_bytes_ + cost > kGrainTableCacheBudget) {
        cache_bytes_ -= lru_.back().cost;
        cache_.erase(lru_.back().index);
        lru_.pop_back();
    }
    lru_.push_front(CacheSlot{index, std::move(table), cost});
    cache_bytes_ += cost;
    cache_[index] = lru_.begin();
    return lru_.front().table;
}

SparseVmdkReader::GrainEntry SparseVmdkReader::grain_entry_for_sector(int64_t sector) {
    if (sector < 0 || sector >= capacity_) return {true, 0};
    const uint64_t s = static_cast<uint64_t>(sector);
    // With 128-sector grains and 512 entries, sector 70000 falls in table 70000 / 65536 = 1, at
    // entry 546 % 512 = 34.
    const uint64_t per_table = static_cast<uint64_t>(grain_size_) * entries_per_table_;
    const uint32_t table_index = static_cast<uint32_t>(s / per_table);
    const uint64_t entry_index =
        (s / static_cast<uint64_t>(grain_size_)) % static_cast<uint64_t>(entries_per_table_);
    const Table& table = load_grain_table(table_index);
    if (entry_index >= table->readable) return {false, 0};
    return {true, table->entries[entry_index]};
}

bool SparseVmdkReader::read_bytes(int64_t offset, int32_t length, std::vector<uint8_t>& bytes,
                                  SparseReadFailure* failure) {
    // Clearing the buffer also discards runs already copied, so a failed read exposes no partial
    // data.
    const auto fail = [&](SparseReadFailure why) {
        bytes.clear();
        if (failure != nullptr) *failure = why;
        return false;
    };
    if (failure != nullptr) *failure = SparseReadFailure::none;
    // The length is subtracted from the disk size rather than added to the offset, which could
    // overflow. A length larger than the disk makes the right side negative and is refused for any
    // offset.
    if (!open_ || length <= 0 || offset < 0 ||
        offset > capacity_ * static_cast<int64_t>(kSectorBytes) - length) {
        return fail(SparseReadFailure::refused);
    }
    // Zero runs are cleared explicitly below, so a reused buffer need not be zeroed first.
    bytes.resize(static_cast<size_t>(length));
    const int64_t grain_bytes = static_cast<int64_t>(grain_size_) * kSectorBytes;
    int64_t done = 0;
    while (done < length) {
        const int64_t p = offset + done;
        const int64_t k = p / grain_bytes;
        // With 65536-byte grains, offset 70000 lies in grain 1 at byte 4464, so the first run is
        // at most 61072 bytes.
        const int64_t within = p - k * grain_bytes;
        const GrainEntry e = grain_entry_for_sector(p / static_cast<int64_t>(kSectorBytes));
        if (!e.readable) return fail(SparseReadFailure::grain_table_unreadable);
        int64_t run = std::min<int64_t>(grain_bytes - within, length - done);
        if (e.sector <= 1) {
            // Unallocated grains stay zero; extend over the zero grains that follow.
            for (int64_t next = k + 1; done + run < length; ++next) {
                const GrainEntry following = grain_entry_for_sector(next * grain_size_);
                // An unreadable grain merely ends the run; the next turn of the outer loop starts
                // on it and fails the read there.
                if (!following.readable || following.sector > 1) break;
                run += std::min<int64_t>(grain_bytes, length - done - run);
            }
            std::fill(bytes.begin() + done, bytes.begin() + done + run, uint8_t{0});
        } else {
            // Extend over grains that lie back to back in the file: one read for all.
            uint64_t previous = e.sector;
            for (int64_t next = k + 1; done + run < length; ++next) {
                const GrainEntry following = grain_entry_for_sector(next * grain_size_);
                // With 128-sector grains, entries 1000, 1128 and 1256 become one read, while 1000
                // and 1256 stay apart. The sum is 64-bit, so an entry near the 32-bit maximum
                // cannot wrap round and match a small one.
                if (!following.readable ||
                    following.sector != previous + static_cast<uint64_t>(grain_size_)) {
                    break;
                }
                previous = following.sector;
                run += std::min<int64_t>(grain_bytes, length - done - run);
            }
            // The run counts requested bytes only, so a last grain cut short by the end of the
            // file still serves the part that is present.
            const uint64_t f = static_cast<uint64_t>(within) + uint64_t{e.sector} * kSectorBytes;
            if (f > static_cast<uint64_t>(INT64_MAX) ||
                f + static_cast<uint64_t>(run) > file_size_ ||
                file_.read_at(f, bytes.data() + done, static_cast<size_t>(run), nullptr) !=
                    static_cast<size_t>(run)) {
                return fail(SparseReadFailure::grain_unreadable);
            }
        }
        done += run;
    }
    return true;
}

}  // namespace zediz::internal
