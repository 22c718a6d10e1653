// Building the catalog visibility snapshot and answering its three questions (retention of
// an id, its pg_xact status, retention of a multixact).
//
// Build steps; the first failure ends the build with an empty handle:
//   1. Load the stored snapshot proof of the active data-directory generation.
//   2. All four transaction-status folders must be proven complete.
//   3. Lease global/pg_control of that generation (exactly 8192 bytes) and read it whole.
//   4. Check the control file against the proof: a clean shutdown of a standard-layout
//      PostgreSQL 16 cluster whose checkpoint ids form a sane retained range, CRC intact.
//   5. Map every proven pg_xact file to its segment number (no duplicates, none missing).
//   6. Every segment the retained range touches must be among them.
//   7. Map the proven multixact files to their segment numbers.

#include "catalog/catalog_visibility_snapshot.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "manifest/filenode_page_record.h"
#include "manifest/verified_file.h"
#include "pgformat/crc32c.h"
#include "pgformat/multixact.h"
#include "pgformat/pg_bytes.h"
#include "pgformat/pg_control.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Fixes the transaction horizon of a cleanly stopped cluster and answers commit-status and
// multixact questions against it. The builder fills the counters, segment maps and proof, and
// hands the snapshot out only when its checks have passed. Later queries test the id's range
// first, then look up the segment's path, lease the file on first use and read from it. They are
// const and change just the two lease caches, which share one mutex. The snapshot refers to the
// work store without owning it, so the store must outlive it.
constexpr std::int64_t kControlFileSize = 8192;
// A pg_xact segment has 32 pages of 8192 bytes with four two-bit statuses per byte: 32 * 8192 * 4
// = 1048576 ids, which is why xid >> 20 gives the segment.
constexpr std::uint32_t kXidsPerSegment = 1048576;
// Ids 0, 1 and 2 are PostgreSQL's invalid, bootstrap and frozen ids; they stand outside the
// circular order of normal ids.
constexpr std::uint32_t kFirstNormalXid = 3;
// Ids wrap at 2^32, so "before" and "after" have a meaning only for ids less than half the circle
// apart.
constexpr std::uint32_t kHalfRange = 0x80000000u;

void set_error(std::string* error, const std::string& token) {
    if (error != nullptr) *error = token;
}

// Returns a reference to one of its arguments. A literal fallback becomes a temporary that dies
// with the calling expression, so the result must be copied there, as set_error does.
const std::string& text_or(const std::string& text, const std::string& fallback) {
    return text.empty() ? fallback : text;
}

// Subtracting one flips the lowest set bit and those below it, so the AND is zero when just one
// bit was set: 16 & 15 = 0, but 24 & 23 = 16. Zero needs its own test.
bool power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The checkpoint values a clean control file yields for the snapshot.
struct ControlCheckpoint {
    std::uint64_t next_full_xid = 0;
    std::uint32_t oldest_xid = 0;
    // Count of ids from the oldest up to, but not including, the next one.
    std::uint32_t distance = 0;
    std::uint32_t next_multi = 0;
    std::uint32_t next_multi_offset = 0;
    std::uint32_t oldest_multi = 0;
};

// ControlFileData of PostgreSQL 16 (64-bit little-endian build), as far as it is checked:
//   0 u64 system_identifier        | 8 u32 pg_control_version | 12 u32 catalog_version_no
//   16 u32 state                   | 32 u64 checkPoint        | 40 u64 checkPointCopy.redo
//   48 u32 ThisTimeLineID          | 64 u64 nextXid (full)    | 76 u32 nextMulti
//   80 u32 nextMultiOffset         | 84 u32 oldestXid         | 92 u32 oldestMulti
//   204 u32 maxAlign | 208 f64 floatFormat | 216 u32 blcksz | 220 u32 relseg_size
//   224 u32 xlog_blcksz | 228 u32 xlog_seg_size | 232 u32 nameDataLen | 236 u32 indexMaxKeys
//   240 u32 toast_max_chunk_size | 244 u32 loblksize | 248 u8 float8ByVal
//   252 u32 data_checksum_version | 288 u32 crc (CRC-32C of bytes 0..287)
// The engine's control-file reader must accept the bytes first; its record supplies the
// checkpoint counters, and the stricter checks below hold them against the proof. `p` holds
// kPgControlReadSize bytes.
bool check_control(const std::uint8_t* p, const CatalogSnapshotProof& proof,
                   ControlCheckpoint& out) {
    PgControlRecord record;
    if (!read_pg16_control_file(p, kPgControlReadSize, record)) return false;
    const std::uint64_t next_full = record.next_full_xid;
    const auto next_low = static_cast<std::uint32_t>(next_full);
    const std::uint32_t oldest = record.oldest_xid;
    // Unsigned subtraction gives the right count across the wrap: next 100 and oldest 4294967000
    // give 396.
    const std::uint32_t distance = next_low - oldest;
    const std::uint32_t next_multi = record.next_multi;
    const std::uint32_t oldest_multi = record.oldest_multi;
    const double float_format = load_f64_le(p + 208);
    const std::uint32_t segment_size = load_u32_le(p + 228);
    const std::uint64_t redo = load_u64_le(p + 40);
    const std::uint32_t timeline = load_u32_le(p + 48);
    // The control file and the stored proof are each held to the required values, so agreement
    // between the two is not enough. The test next_full >= distance keeps the builder's 64-bit
    // subtraction from going below zero: with next_full 100 and a distance of 396, the oldest id
    // would lie before the first epoch. Distances under half the circle keep later comparisons
    // unambiguous.
    const bool ok =
        load_u64_le(p + 0) == static_cast<std::uint64_t>(proof.system_identifier) &&
        load_u32_le(p + 8) == 1300 && load_u32_le(p + 12) == 202307071 &&
        proof.catalog_version_no == 202307071 && load_u32_le(p + 16) == 1 &&
        proof.database_state == 1 && record.checkpoint_lsn != 0 && redo != 0 &&
        redo == static_cast<std::uint64_t>(proof.checkpoint_redo) && timeline != 0 &&
        timeline == proof.timeline && next_low >= kFirstNormalXid && oldest >= kFirstNormalXid &&
        distance < kHalfRange && next_full >= distance && next_multi != 0 && oldest_multi != 0 &&
        static_cast<std::uint32_t>(next_multi - oldest_multi) < kHalfRange &&
        load_u32_le(p + 216) == 8192 && load_u32_le(p + 204) == 8 && proof.max_align == 8 &&
        !std::isnan(float_format) && float_format == 1234567.0 && proof.float_format == 1234567.0 &&
        p[248] == 1 && proof.float8_byval && load_u32_le(p + 232) == 64 &&
        proof.name_data_len == 64 && load_u32_le(p + 236) == 32 && proof.index_max_keys == 32 &&
        load_u32_le(p + 240) == 1996 && proof.toast_max_chunk_size == 1996 &&
        load_u32_le(p + 244) == 2048 && proof.loblksize == 2048 &&
        proof.source_byte_order == "little" && proof.source_abi_verified &&
        load_u32_le(p + 220) == 131072 && load_u32_le(p + 224) == 8192 &&
        power_of_two(segment_size) && segment_size >= 1048576u && segment_size <= 1073741824u &&
        segment_size % 8192 == 0 && load_u32_le(p + 252) <= 1 &&
        crc32c(p, 288) == load_u32_le(p + 288);
    if (!ok) return false;
    // The output is written after the whole test has passed, so a refused file leaves the caller's
    // checkpoint untouched.
    out.next_full_xid = next_full;
    out.oldest_xid = oldest;
    out.distance = distance;
    out.next_multi = next_multi;
    out.next_multi_offset = record.next_multi_offset;
    out.oldest_multi = oldest_multi;
    return true;
}

bool hex_digit(char c, std::uint32_t& value) {
    if (c >= '0' && c <= '9') {
        value = static_cast<std::uint32_t>(c - '0');
        return true;
    }
    // Lower-case digits are refused because the server writes segment names in upper case;
    // accepting both would let two names stand for one segment.
    if (c >= 'A' && c <= 'F') {
        value = static_cast<std::uint32_t>(c - 'A' + 10);
        return true;
    }
    return false;
}

// The segment number of a multixact file named as the server names it: the prefix, then the
// number in upper-case hex of at least four digits, without a needless leading zero (so
// "0000", "FFFF", "10000"; never "00000").
bool parse_slru_segment_path(std::string_view path, std::string_view prefix,
                             std::uint32_t& segment) {
    // Eight hex digits fill 32 bits exactly, so with this limit the shift below cannot lose a
    // digit.
    if (path.size() < prefix.size() + 4 || path.size() > prefix.size() + 8 ||
        path.substr(0, prefix.size()) != prefix)
        return false;
    std::uint32_t value = 0;
    for (const char c : path.substr(prefix.size())) {
        std::uint32_t digit = 0;
        if (!hex_digit(c, digit)) return false;
        value = (value << 4) | digit;
    }
    // Writing the number back and comparing catches needless zeros: "0001F" parses to 31, whose
    // name is "001F", so the path is refused.
    if (slru_segment_name(value) != path.substr(prefix.size())) return false;
    segment = value;
    return true;
}

void map_multixact_files(const std::vector<std::string>& files, std::string_view prefix,
                         std::map<std::uint32_t, std::string>& segments) {
    for (const std::string& path : files) {
        std::uint32_t segment = 0;
        // Unlike pg_xact files, a path that does not parse is passed over, and of two paths for
        // one segment the first is kept. A segment absent from the map shows up later, when a read
        // needs it.
        if (parse_slru_segment_path(path, prefix, segment)) segments.emplace(segment, path);
    }
}

}  // namespace

bool parse_xact_segment_path(std::string_view path, std::string_view prefix,
                             std::uint32_t& segment) {
    // Exactly four digits are enough: the highest xid shifted right by 20 is 0xFFF. For example,
    // "pg_xact/000A" yields segment 10.
    if (path.size() != prefix.size() + 4 || path.substr(0, prefix.size()) != prefix) return false;
    std::uint32_t value = 0;
    for (const char c : path.substr(prefix.size())) {
        std::uint32_t digit = 0;
        if (!hex_digit(c, digit)) return false;
        value = (value << 4) | digit;
    }
    segment = value;
    return true;
}

const CatalogSnapshotProof& CatalogVisibilitySnapshot::generation_proof(
    const CatalogVisibilitySnapshot* snapshot) {
    static const CatalogSnapshotProof empty_proof;  // initialised once, thread-safe
    // The reference for a given snapshot is good only as long as that snapshot lives; the empty
    // proof lasts for the whole program.
    return snapshot == nullptr ? empty_proof : snapshot->proof;
}

XidRetention classify_xid_retention(std::uint64_t next_full_xid, std::uint64_t oldest_full_xid,
                                    std::uint32_t xid) {
    const std::uint64_t n = next_full_xid;
    const std::uint64_t o = oldest_full_xid;
    const auto low = static_cast<std::uint32_t>(n);
    if (xid < kFirstNormalXid) return XidRetention::outside;
    // The order test comes first because n - o would wrap if the oldest id were above the next
    // one.
    if (o > n || n - o >= kHalfRange) return XidRetention::outside;
    // The next id has not been handed out yet, so no tuple can rightly carry it.
    if (xid == low) return XidRetention::outside;
    const std::uint32_t diff = xid - low;
    // At exactly half the circle the id is as far ahead as it is behind, so no epoch can be
    // chosen.
    if (diff == kHalfRange) return XidRetention::outside;
    std::uint64_t epoch = n >> 32;
    if (xid > low) {
        // A numerically larger id this far away belongs to the previous epoch. With next 2^32 +
        // 100, xid 4294967000 differs by 4294966900, so it gets epoch 0 and lies 396 ids back. In
        // epoch 0 there is no earlier epoch to take it from. A smaller difference keeps the epoch
        // and is found to lie in the future below.
        if (diff >= kHalfRange) {
            if (epoch == 0) return XidRetention::outside;
            epoch -= 1;
        }
    } else if (static_cast<std::uint32_t>(low - xid) >= kHalfRange) {
        // Here the id has wrapped past the next one and belongs to the following epoch. The last
        // epoch has no successor, and adding one would overflow the upper 32 bits.
        if (epoch == 0xFFFFFFFFu) return XidRetention::outside;
        epoch += 1;
    }
    const std::uint64_t full = (epoch << 32) | xid;
    if (full >= n) return XidRetention::outside;
    // Being older is kept apart from being outside: this id is a proper past one whose status is
    // merely no longer retained, while an outside id is special, unassigned or cannot be placed.
    if (full < o) return XidRetention::older;
    return XidRetention::retained;
}

XidRetention classify_xid_retention(const CatalogVisibilitySnapshot& snapshot, std::uint32_t xid) {
    return classify_xid_retention(snapshot.next_full_xid, snapshot.oldest_full_xid, xid);
}

bool CatalogVisibilitySnapshot::read_xact_status(std::uint32_t xid, XactStatus& status,
                                                 std::string* error) const {
    // Permanent ids such as 2 are refused too, so a caller has to settle them before asking. On
    // failure status is left unchanged.
    if (xid < kFirstNormalXid || classify_xid_retention(*this, xid) != XidRetention::retained) {
        set_error(error, "xid_outside_retained_pg_xact");
        return false;
    }
    const std::uint32_t segment = xid >> 20;
    const auto path = xact_segments.find(segment);
    if (path == xact_segments.end()) {
        set_error(error, "pg_xact_segment_missing");
        return false;
    }
    std::shared_ptr<VerifiedFile> lease;
    {
        // The lock is held while the file is leased, so two threads cannot both open the same
        // segment. The shared pointer is copied out, which lets the read itself run without the
        // lock.
        const std::lock_guard<std::mutex> lock(xact_lease_mutex);
        const auto cached = xact_lease_cache.find(segment);
        if (cached != xact_lease_cache.end()) {
            lease = cached->second;
        } else {
            std::string lease_error;
            lease = store == nullptr
                        ? nullptr
                        : store->open_auxiliary_file_lease(path->second, proof.source_identity,
                                                           proof.generation, &lease_error, {}, {});
            // A failed lease is not cached, so a later query for the same segment tries again.
            if (!lease) {
                set_error(error, text_or(lease_error, "pg_xact_lease_failed"));
                return false;
            }
            xact_lease_cache.emplace(segment, lease);
        }
    }
    // The first term is the page's start within its segment, the second the byte within the page.
    // For xid 3000000 in segment 2, page 91 is the segment's page 27, so 27 * 8192 + 4528 =
    // 225712.
    const std::int64_t offset =
        static_cast<std::int64_t>((((xid >> 15) << 13) & 0x3FFFFu) + ((xid >> 2) & 0x1FFFu));
    // A segment file may be shorter than its full 256 KiB, so a valid id can still point past its
    // end.
    if (offset >= lease->size()) {
        set_error(error, "pg_xact_entry_outside_segment");
        return false;
    }
    // One buffer per thread, so that a read allocates nothing once the thread has read.
    thread_local std::vector<std::uint8_t> byte;
    std::string read_error;
    if (!lease->read_at(offset, 1, byte, &read_error) || byte.size() != 1) {
        set_error(error, text_or(read_error, "pg_xact_read_failed"));
        return false;
    }
    // The lowest id of a byte sits in its lowest two bits: xid 3000000 uses shift 0 and xid
    // 3000001 shift 2. The cast relies on XactStatus having the same numbers as the on-disk codes.
    status = static_cast<XactStatus>((byte[0] >> ((xid & 3u) * 2)) & 3u);
    return true;
}

bool CatalogVisibilitySnapshot::multixact_in_retained_range(std::uint32_t multi) const {
    // Zero is the invalid multixact id, and equal bounds mean that no multixact is retained.
    if (multi == 0 || oldest_multi == 0 || next_multi == 0 || oldest_multi == next_multi)
        return false;
    // The first test demands that the id precede next_multi on the circle, the second that it not
    // precede oldest_multi. With oldest 10 and next 50, ids 10 and 49 pass, while 9 and 50 fail.
    return static_cast<std::uint32_t>(multi - next_multi) >= kHalfRange &&
           static_cast<std::uint32_t>(multi - oldest_multi) < kHalfRange;
}

bool CatalogVisibilitySnapshot::find_multixact_updater(std::uint32_t multi, std::uint32_t& updater,
                                                       std::string* reason) const {
    if (!multixact_in_retained_range(multi)) {
        set_error(reason, "multixact_outside_retained_range");
        return false;
    }
    // Makes one reader over the offsets files and one over the members files. The readers hold
    // references to this snapshot and its maps, so they must not outlive it.
    const auto reader = [this](const std::map<std::uint32_t, std::string>& segments) {
        return [this, &segments](std::uint32_t segment, std::uint32_t offset, std::size_t length,
                                 std::uint8_t* out) {
            const auto path = segments.find(segment);
            if (path == segments.end() || store == nullptr) return false;
            std::shared_ptr<VerifiedFile> lease;
            {
                const std::lock_guard<std::mutex> lock(xact_lease_mutex);
                // The cache is keyed by path, not by segment number, because both kinds of file
                // share it and each can have a segment 0.
                auto cached = multixact_lease_cache.find(path->second);
                if (cached == multixact_lease_cache.end()) {
                    lease = store->open_auxiliary_file_lease(path->second, proof.source_identity,
                                                             proof.generation, nullptr, {}, {});
                    if (!lease) return false;
                    cached = multixact_lease_cache.emplace(path->second, lease).first;
                }
                lease = cached->second;
            }
            // The sum is taken in 64 bits so that it cannot wrap, and a range that runs past the
            // file's end is refused rather than read in part.
            if (static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(length) >
                lease->size())
                return false;
            std::vector<std::uint8_t> bytes;
            if (!lease->read_at(offset, static_cast<std::int32_t>(length), bytes, nullptr) ||
                bytes.size() != length)
                return false;
            // The caller's buffer must have room for length bytes; it is written only after the
            // full range has been read.
            std::copy(bytes.begin(), bytes.end(), out);
            return true;
        };
    };
    // The qualified name reaches the free function; unqualified, it would find this member
    // instead. The next offset is passed along because the newest multixact has no following entry
    // to mark where its members end.
    return zediz::internal::find_multixact_updater(
        multi, next_multi, next_multi_offset, reader(multixact_offset_segments),
        reader(multixact_member_segments), updater, reason);
}

bool direct_proof_covers_page(const CatalogVisibilitySnapshot* snapshot,
                              const FilenodePageRecord& page) {
    if (snapshot == nullptr) return false;
    const CatalogSnapshotProof& proof = snapshot->proof;
    // Identity, generation, system and timeline must match the proof, and both generations of the
    // page must be the proven one. A record with a non-zero latest_record_end_lsn does not count
    // as a page of the direct copy.
    return page.lease != nullptr && page.source_identity == proof.source_identity &&
           page.source_generation == proof.generation &&
           page.materialization_generation == proof.generation &&
           page.proof_kind == "direct_file" && page.identity_kind == "physical" &&
           page.latest_record_end_lsn == 0 && page.system_identifier == proof.system_identifier &&
           page.timeline == proof.timeline;
}

CatalogVisibilitySnapshotHandle build_catalog_visibility_snapshot(WorkStore& store,
                                                                  std::string* error) {
    CatalogSnapshotProof proof;
    std::string step_error;
    if (!store.load_catalog_snapshot_proof(proof, &step_error)) {
        set_error(error, text_or(step_error, "catalog_snapshot_unproven"));
        return nullptr;
    }
    if (!proof.pg_xact_complete || !proof.pg_subtrans_complete ||
        !proof.pg_multixact_offsets_complete || !proof.pg_multixact_members_complete) {
        set_error(error, "catalog_snapshot_transaction_auxiliary_incomplete");
        return nullptr;
    }

    // Cleared so that text left by an earlier step cannot be reported as the cause of this one. A
    // file of the wrong size comes with no text of its own and gets the fallback token.
    step_error.clear();
    const auto control = store.open_auxiliary_file_lease("global/pg_control", proof.source_identity,
                                                         proof.generation, &step_error, {}, {});
    if (!control || control->size() != kControlFileSize) {
        set_error(error, text_or(step_error, "pg_control_lease_failed"));
        return nullptr;
    }
    std::vector<std::uint8_t> bytes;
    step_error.clear();
    if (!control->read_at(0, static_cast<std::int32_t>(kControlFileSize), bytes, &step_error) ||
        bytes.size() != static_cast<std::size_t>(kControlFileSize)) {
        set_error(error, text_or(step_error, "pg_control_read_failed"));
        return nullptr;
    }
    ControlCheckpoint checkpoint;
    if (!check_control(bytes.data(), proof, checkpoint)) {
        set_error(error, "pg16_clean_control_proof_invalid");
        return nullptr;
    }

    auto snapshot = std::make_unique<CatalogVisibilitySnapshot>();
    snapshot->store = &store;
    snapshot->next_full_xid = checkpoint.next_full_xid;
    // Widens the oldest id to 64 bits: next 4294967396 with distance 396 gives 4294967000, in the
    // epoch before. check_control has made sure that this does not go below zero.
    snapshot->oldest_full_xid = checkpoint.next_full_xid - checkpoint.distance;
    snapshot->next_xid = static_cast<std::uint32_t>(checkpoint.next_full_xid);
    snapshot->oldest_xid = checkpoint.oldest_xid;
    snapshot->next_multi = checkpoint.next_multi;
    snapshot->next_multi_offset = checkpoint.next_multi_offset;
    snapshot->oldest_multi = checkpoint.oldest_multi;
    for (const std::string& path : proof.pg_xact_files) {
        std::uint32_t segment = 0;
        // The set of pg_xact files must be exact, so one odd name or repeated segment ends the
        // build.
        if (!parse_xact_segment_path(path, "pg_xact/", segment) ||
            !snapshot->xact_segments.emplace(segment, path).second) {
            set_error(error, "pg_xact_manifest_segment_invalid");
            return nullptr;
        }
    }
    if (snapshot->xact_segments.empty()) {
        set_error(error, "pg_xact_manifest_empty");
        return nullptr;
    }
    std::uint32_t id = checkpoint.oldest_xid;
    std::uint64_t left = checkpoint.distance;
    while (left > 0) {
        if (snapshot->xact_segments.count(id >> 20) == 0) {
            set_error(error, "pg_xact_retained_coverage_incomplete");
            return nullptr;
        }
        // Goes to the start of the next segment or to the end of the range, whichever is nearer.
        // From oldest 1048000 with distance 2000 the steps are 576 and 1424, which checks segments
        // 0 and 1. With distance 0 nothing is checked.
        const std::uint64_t step =
            std::min<std::uint64_t>(kXidsPerSegment - (id & (kXidsPerSegment - 1)), left);
        id = static_cast<std::uint32_t>(id + step);  // wraps from 2^32 - 1 to 0
        left -= step;
    }
    map_multixact_files(proof.pg_multixact_offsets_files, "pg_multixact/offsets/",
                        snapshot->multixact_offset_segments);
    map_multixact_files(proof.pg_multixact_members_files, "pg_multixact/members/",
                        snapshot->multixact_member_segments);
    // Moved last, because the segment maps above are filled from the proof's file lists.
    snapshot->proof = std::move(proof);
    if (error != nullptr) error->clear();
    return snapshot;
}

}  // namespace zediz::internal
