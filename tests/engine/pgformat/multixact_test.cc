// Multixact members and their updater on hand-made pg_multixact files (a real server writes
// these cases rarely or never: two updaters, an entry never written, files cut short), the
// addressing checked where it turns a page, a segment or the 2^32 wrap.

#include "pgformat/multixact.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace zediz::internal {
namespace {

// In the cases below, statuses 4 and 5 mark an updater and 0, 1 and 3 mark lockers.
constexpr std::uint8_t kKeyShare = 0, kShare = 1, kUpdateLock = 3, kNoKeyUpdate = 4, kUpdate = 5;

// The segment files of one SLRU, grown a page at a time as entries are written.
struct Slru {
    std::map<std::uint32_t, std::vector<std::uint8_t>> segments;

    // Grows the segment's file with zeros to the end of the page, so an entry nobody wrote reads
    // as zero. A later call may resize the same file and move its storage, so use the pointer
    // before calling again.
    std::uint8_t* at(std::uint32_t page, std::uint32_t in_page) {
        std::vector<std::uint8_t>& file = segments[page / kSlruPagesPerSegment];
        const std::size_t end = (page % kSlruPagesPerSegment + 1) * 8192;
        if (file.size() < end) file.resize(end, 0);
        return file.data() + (page % kSlruPagesPerSegment) * 8192 + in_page;
    }
    // The callback keeps a pointer to this Slru, which must outlive it. It returns false for a
    // segment never touched or a range running past the file's end.
    SlruSegmentRead reader() const {
        return [this](std::uint32_t segment, std::uint32_t offset, std::size_t length,
                      std::uint8_t* out) {
            const auto file = segments.find(segment);
            if (file == segments.end() || offset + length > file->second.size()) return false;
            std::copy_n(file->second.begin() + offset, length, out);
            return true;
        };
    }
};

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Files {
    Slru offsets, members;
    void offset(std::uint32_t multi, std::uint32_t first_member) {
        put_u32(offsets.at(multi / 2048, (multi % 2048) * 4), first_member);
    }
    // Members lie in 20-byte groups: four status bytes, then their four xids. With 1636 members to
    // a page, member 1637 is on page 1, group 0, status byte 1, xid at bytes 8 to 11.
    void member(std::uint32_t m, std::uint32_t xid, std::uint8_t status) {
        const std::uint32_t in_page = m % kMultiXactMembersPerPage;
        std::uint8_t* group = members.at(m / kMultiXactMembersPerPage, (in_page / 4) * 20);
        group[in_page % 4] = status;
        put_u32(group + 4 + (in_page % 4) * 4, xid);
    }
    // Multixact `multi` of `members` starting at member `first`.
    void multi(std::uint32_t multi, std::uint32_t first,
               const std::vector<std::pair<std::uint32_t, std::uint8_t>>& list) {
        // No entry is written for the following multixact, so each case supplies the end itself,
        // through another offset() or through next_offset.
        offset(multi, first);
        for (std::size_t i = 0; i < list.size(); ++i)
            member(first + static_cast<std::uint32_t>(i), list[i].first, list[i].second);
    }
};

struct Case {
    const char* what;
    void (*build)(Files&);
    // If the multixact after multi is next_multi, the members end at next_offset; otherwise they
    // end where that following entry starts.
    std::uint32_t multi, next_multi, next_offset;
    std::uint32_t updater;  // 0: none expected
    // Compared only when no updater is expected, so rows that find one leave it empty.
    const char* reason;
};

const Case kCases[] = {
    {"a locker and a no-key updater",
     [](Files& f) {
         // Entry 2 supplies the end, giving 3 - 1 = 2 members; next_offset 5 is not used because
         // next_multi is 3.
         f.multi(1, 1, {{700, kKeyShare}, {701, kNoKeyUpdate}});
         f.offset(2, 3);
     },
     1, 3, 5, 701, ""},
    {"an updater among lockers of every strength",
     [](Files& f) {
         f.multi(1, 1, {{700, kShare}, {702, kUpdate}, {703, kUpdateLock}});
     },
     1, 2, 4, 702, ""},
    {"lockers only",
     [](Files& f) {
         f.multi(1, 1, {{700, kKeyShare}, {701, kShare}});
     },
     1, 2, 3, 0, "multixact_no_updater"},
    {"two updaters",
     [](Files& f) {
         f.multi(1, 1, {{700, kNoKeyUpdate}, {701, kUpdate}});
     },
     1, 2, 3, 0, "multixact_several_updaters"},
    {"offset 0: the entry was never written",
     [](Files& f) {
         f.offset(1, 1);
         f.offset(2, 0);
         // Taking entry 2's zero as a start would walk members 0 to 3 and find this updater,
         // failing the case.
         f.member(1, 700, kUpdate);
     },
     2, 3, 4, 0, "multixact_offset_zero"},
    {"the next entry never written",
     [](Files& f) {
         // Entry 2 falls in the page that entry 1 created and reads as zero, so the end is unknown
         // even though an updater is present.
         f.multi(1, 1, {{700, kUpdate}});
     },
     1, 3, 9, 0, "multixact_offset_zero"},
    {"the last multixact ends at the checkpoint's next offset",
     [](Files& f) {
         f.multi(1, 1, {{700, kKeyShare}});
         f.multi(2, 2, {{701, kKeyShare}, {702, kUpdate}});
     },
     2, 3, 4, 702, ""},
    {"members across a page boundary",
     [](Files& f) {
         // Members 1634 and 1635 close page 0; 1636 and 1637, the updater, open page 1.
         f.multi(7, 1634, {{700, kKeyShare}, {701, kKeyShare}, {702, kKeyShare}, {703, kUpdate}});
     },
     7, 8, 1638, 703, ""},
    {"2^32 - 1 is followed by 1, multixact 0 never exists",
     [](Files& f) {
         // Entry 1 gives 5001 - 5000 = 1 member. Using entry 0 would give 4999 - 5000, which wraps
         // to a huge count.
         f.multi(0xFFFFFFFFu, 5000, {{700, kNoKeyUpdate}});
         f.offset(0, 4999);  // never read
         f.offset(1, 5001);
     },
     0xFFFFFFFFu, 2, 5002, 700, ""},
    // Offset 0 stays unused when the members wrap, an empty slot counted among the members.
    {"members wrapping past 2^32",
     [](Files& f) {
         // In 32-bit arithmetic 1 - 0xFFFFFFFE is 3: members 0xFFFFFFFE, 0xFFFFFFFF and the empty
         // slot 0.
         f.multi(3, 0xFFFFFFFEu, {{700, kKeyShare}, {702, kUpdate}, {0, kKeyShare}});
     },
     3, 4, 1, 702, ""},
    {"an offsets entry past the file's end",
     [](Files& f) {
         // Entry 2049 would start at byte 8196, but the file ends after page 0, at 8192.
         f.multi(1, 1, {{700, kUpdate}});
     },
     2047 + 2, 2052, 5, 0, "multixact_offset_unreadable"},
    {"a member past the file's end",
     [](Files& f) {
         f.multi(1, 1, {{700, kKeyShare}});
         // The count becomes 1640 - 1 = 1639, but the members file has one page, so member 1636
         // cannot be read.
         f.offset(2, 1640);
     },
     1, 3, 1650, 0, "multixact_members_unreadable"},
    {"no member", [](Files& f) { f.offset(1, 5); }, 1, 2, 5, 0, "multixact_member_count_invalid"},
};

class MultiXactUpdater : public ::testing::TestWithParam<Case> {};

TEST_P(MultiXactUpdater, HandMadeFiles) {
    const Case& c = GetParam();
    Files files;
    c.build(files);
    // Both outputs start with values no case expects, so an untouched updater and a missing reason
    // show up.
    std::uint32_t updater = 12345;
    std::string reason = "stale";
    const bool found =
        find_multixact_updater(c.multi, c.next_multi, c.next_offset, files.offsets.reader(),
                               files.members.reader(), updater, &reason);
    EXPECT_EQ(found, c.updater != 0);
    if (found) {
        EXPECT_EQ(updater, c.updater);
    } else {
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(updater, 12345u) << "unchanged without an updater";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiXactUpdater, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             // GoogleTest wants names of letters, digits and underscores, and they
                             // must stay distinct after the replacement.
                             std::string name;
                             for (const char ch : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(MultiXactFiles, SegmentNamesAndTheMemberLimit) {
    EXPECT_EQ(slru_segment_name(0), "0000");
    EXPECT_EQ(slru_segment_name(0xAF), "00AF");
    EXPECT_EQ(slru_segment_name(0xFFFF), "FFFF");
    EXPECT_EQ(slru_segment_name(0x14078), "14078");  // the last members segment
    // A count beyond the limit is refused before any member is read.
    Files files;
    // The end is next_offset, so the count is the limit plus one. With no members file at all, any
    // attempted read would give a different reason.
    files.offset(1, 1);
    std::size_t visited = 0;
    std::string reason;
    EXPECT_FALSE(visit_multixact_members(
        1, 2, 1 + kMultiXactMemberLimit + 1, files.offsets.reader(), files.members.reader(),
        [&](const MultiXactMember&) { ++visited; }, &reason));
    EXPECT_EQ(reason, "multixact_member_count_invalid");
    EXPECT_EQ(visited, 0u);
}

}  // namespace
}  // namespace zediz::internal
