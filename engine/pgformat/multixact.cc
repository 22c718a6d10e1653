// Multixact members and their updater.
//
// Steps of a lookup:
//   1. Read the multixact's offsets entry; 0 was never written.
//   2. Its end: the next multixact's entry (1 after 2^32 - 1), or next_multi_offset for the
//      newest; an entry of 0 there was never written either.
//   3. The count is end - start (wrapping at 2^32): at least 1, at most the member limit.
//   4. Read each member's status byte and xid; an updater is the one of status 4 or 5.

#include "pgformat/multixact.h"

#include <cstdio>

#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kPageBytes = 8192;
constexpr std::uint32_t kGroupBytes = 20;
constexpr std::uint32_t kMembersPerGroup = 4;

void set_reason(std::string* reason, const char* token) {
    if (reason != nullptr) *reason = token;
}

// Finds the entry by page, then segment, and loads its four bytes. For multi 70000 the page is 34
// and the entry 368, so segment 1 is read at 2 * 8192 + 368 * 4 = 17856. `value` is written only
// when the read succeeds.
bool read_offset(const SlruSegmentRead& offsets, std::uint32_t multi, std::uint32_t& value) {
    const std::uint32_t page = multi / kMultiXactOffsetsPerPage;
    const std::uint32_t entry = multi % kMultiXactOffsetsPerPage;
    const std::uint32_t at = (page % kSlruPagesPerSegment) * kPageBytes + entry * 4;
    std::uint8_t bytes[4];
    // Calling an empty std::function throws, so an unset callback is turned into a failed read
    // first.
    if (!offsets || !offsets(page / kSlruPagesPerSegment, at, sizeof bytes, bytes)) return false;
    value = load_u32_le(bytes);
    return true;
}

// The member pages of one lookup, one page held at a time.
class MemberPages {
  public:
    // Only a reference to the callback is kept, so the callback must outlive this object.
    explicit MemberPages(const SlruSegmentRead& read) : read_(read) {}

    // Serves a member from the held page and reads a new page only when the number moves to
    // another one. Member 1641 is on page 1 at position 5, hence group 1, slot 1: its status is
    // byte 21 of the page and its xid starts at byte 28.
    bool member(std::uint32_t member, MultiXactMember& out) {
        const std::uint32_t page = member / kMultiXactMembersPerPage;
        // page_ starts at 0, which is also a real page number, so loaded_ is what tells an empty
        // buffer from page 0.
        if (!loaded_ || page != page_) {
            // A failed read clears loaded_, so a buffer the callback may have partly overwritten
            // is not served to a later call.
            loaded_ =
                read_ && read_(page / kSlruPagesPerSegment,
                               (page % kSlruPagesPerSegment) * kPageBytes, kPageBytes, bytes_);
            page_ = page;
            if (!loaded_) return false;
        }
        const std::uint32_t in_page = member % kMultiXactMembersPerPage;
        const std::uint8_t* group = bytes_ + (in_page / kMembersPerGroup) * kGroupBytes;
        const std::uint32_t slot = in_page % kMembersPerGroup;
        out.status = group[slot];
        out.xid = load_u32_le(group + kMembersPerGroup + slot * 4);
        return true;
    }

  private:
    const SlruSegmentRead& read_;
    std::uint8_t bytes_[kPageBytes] = {};
    std::uint32_t page_ = 0;
    bool loaded_ = false;
};

}  // namespace

std::string slru_segment_name(std::uint32_t segment) {
    char name[16];
    // A 32-bit number takes at most eight hex digits, so the name and its terminator fit in the
    // buffer.
    std::snprintf(name, sizeof name, "%04X", static_cast<unsigned>(segment));
    return name;
}

bool visit_multixact_members(std::uint32_t multi, std::uint32_t next_multi,
                             std::uint32_t next_multi_offset, const SlruSegmentRead& offsets,
                             const SlruSegmentRead& members_file,
                             const std::function<void(const MultiXactMember&)>& visit,
                             std::string* reason) {
    std::uint32_t start = 0;
    if (!read_offset(offsets, multi, start)) {
        set_reason(reason, "multixact_offset_unreadable");
        return false;
    }
    if (start == 0) {
        set_reason(reason, "multixact_offset_zero");
        return false;
    }
    std::uint32_t following = multi + 1;
    if (following == 0) following = 1;
    std::uint32_t end = next_multi_offset;
    // The newest multixact has no successor entry to read yet, so its end stays the value taken
    // from the checkpoint.
    if (following != next_multi) {
        if (!read_offset(offsets, following, end)) {
            set_reason(reason, "multixact_offset_unreadable");
            return false;
        }
        if (end == 0) {
            set_reason(reason, "multixact_offset_zero");
            return false;
        }
    }
    // An end below the start also wraps: start 100 and end 90 give 4294967286, which the member
    // limit then refuses.
    const std::uint32_t count = end - start;  // members wrap at 2^32 like their offsets
    if (count == 0 || count > kMultiXactMemberLimit) {
        set_reason(reason, "multixact_member_count_invalid");
        return false;
    }
    // One reader serves the whole loop, so neighbouring members share a page read: 2000 members
    // starting at offset 1636 need two reads, for 1636 and 364 members.
    MemberPages pages(members_file);
    for (std::uint32_t i = 0; i < count; ++i) {
        MultiXactMember member;
        if (!pages.member(start + i, member)) {
            set_reason(reason, "multixact_members_unreadable");
            return false;
        }
        visit(member);
    }
    return true;
}

bool find_multixact_updater(std::uint32_t multi, std::uint32_t next_multi,
                            std::uint32_t next_multi_offset, const SlruSegmentRead& offsets,
                            const SlruSegmentRead& members_file, std::uint32_t& updater,
                            std::string* reason) {
    // The callback only counts and remembers; the decision waits until the walk has succeeded,
    // because a second updater may come last. `updater` is assigned only on success.
    std::size_t updaters = 0;
    std::uint32_t found = 0;
    // The walk has already set the reason when it fails, so it is passed on unchanged.
    if (!visit_multixact_members(
            multi, next_multi, next_multi_offset, offsets, members_file,
            [&](const MultiXactMember& member) {
                if (!is_updating_member(member.status)) return;
                ++updaters;
                found = member.xid;
            },
            reason))
        return false;
    if (updaters == 0) {
        set_reason(reason, "multixact_no_updater");
        return false;
    }
    if (updaters > 1) {
        set_reason(reason, "multixact_several_updaters");
        return false;
    }
    updater = found;
    return true;
}

}  // namespace zediz::internal
