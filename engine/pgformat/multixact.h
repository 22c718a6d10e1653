#pragma once
// PostgreSQL 16 multixacts: who stands behind a multixact xmax (pg_multixact/offsets and
// pg_multixact/members, two SLRUs of 8192-byte pages, 32 pages per segment file named by
// its number in upper-case hex, at least four digits).
//
// offsets: one little-endian uint32 per multixact, its first member's offset.
//   page = multi / 2048, entry = multi % 2048, segment = page / 32
//   byte in the segment file = (page % 32) * 8192 + entry * 4
// A multixact's members run from its offset up to the next multixact's offset (multixact 0
// does not exist: after 2^32 - 1 comes 1); the newest multixact (next_multi - 1) ends at the
// checkpoint's next_multi_offset. Offset 0 is never a member's: it marks an entry that was
// never written.
// members: 20-byte groups, 409 per page (12 bytes unused at the page's end): 4 status bytes,
// then 4 xids (little-endian uint32). Member m:
//   page = m / 1636, group = (m % 1636) / 4, slot = m % 4, segment = page / 32
//   status byte = (page % 32) * 8192 + group * 20 + slot
//   xid         = (page % 32) * 8192 + group * 20 + 4 + slot * 4
// Status (MultiXactStatus): 0 key share, 1 share, 2 no-key update lock, 3 update lock (the
// lockers), 4 no-key update, 5 update (an updater). A multixact has at most one updater.
//
// The files are read through callbacks, so this reader never opens anything itself. Pure
// functions of what the callbacks give; thread-safe when they are.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zediz::internal {

inline constexpr std::uint32_t kMultiXactOffsetsPerPage = 2048;
inline constexpr std::uint32_t kMultiXactMembersPerPage = 1636;
inline constexpr std::uint32_t kSlruPagesPerSegment = 32;
// The most members a lookup reads. A multixact gains a member per transaction (or
// subtransaction) that locks the row while the others still run, so no fixed bound holds,
// but a count beyond this can only come from a damaged entry in practice; such a multixact
// is left unresolved (a doubt, never a verdict).
inline constexpr std::uint32_t kMultiXactMemberLimit = 1u << 24;

// Reads exactly `length` bytes at byte `offset` of the segment file numbered `segment` into
// `out`; false when the file is not there or ends before.
using SlruSegmentRead = std::function<bool(std::uint32_t segment, std::uint32_t offset,
                                           std::size_t length, std::uint8_t* out)>;

// The file name of an SLRU segment ("%04X": "0000", "FFFF", "10000").
std::string slru_segment_name(std::uint32_t segment);

struct MultiXactMember {
    std::uint32_t xid = 0;
    std::uint8_t status = 0;
};

// Status 4 (no-key update) or 5 (update).
inline bool is_updating_member(std::uint8_t status) { return status == 4 || status == 5; }

// Calls `visit` with each member of `multi` in order, given the checkpoint's next multixact
// and next member offset; the members are read a page at a time, never all held. False with
// a token in `reason` (when given): "multixact_offset_unreadable" (its entry, or the next
// one, is not in the files), "multixact_offset_zero" (never written),
// "multixact_member_count_invalid" (no member, or more than kMultiXactMemberLimit),
// "multixact_members_unreadable" (members visited before that stay visited).
bool visit_multixact_members(std::uint32_t multi, std::uint32_t next_multi,
                             std::uint32_t next_multi_offset, const SlruSegmentRead& offsets,
                             const SlruSegmentRead& members_file,
                             const std::function<void(const MultiXactMember&)>& visit,
                             std::string* reason);

// The transaction that updated or deleted a tuple whose xmax is `multi`: the one member of
// status 4 or 5. False with a token in `reason`: those of visit_multixact_members, or
// "multixact_no_updater" (lockers only), "multixact_several_updaters".
bool find_multixact_updater(std::uint32_t multi, std::uint32_t next_multi,
                            std::uint32_t next_multi_offset, const SlruSegmentRead& offsets,
                            const SlruSegmentRead& members_file, std::uint32_t& updater,
                            std::string* reason);

}  // namespace zediz::internal
