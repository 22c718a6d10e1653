// Header checks shared by the tuple classifiers and the fragment rules that no real server
// page shows (zero and special transaction ids, impossible hint combinations), on hand-made
// headers. Real tuples of every kind are judged in tuple_visibility_fragment_cluster_test.cc.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/fragment_generation_proof.h"
#include "catalog/tuple_header_checks.h"

namespace zediz::internal {
namespace {

// A tuple header as a server writes it: one attribute, no nulls, header length 24, ctid
// naming itself at block 0, line pointer 1, followed by 4 data bytes.
struct HeaderFields {
    std::uint32_t xmin = 1000;
    std::uint32_t xmax = 0;
    // Stored as two 16-bit halves, the high one first, so values from 0x10000 up are needed to
    // exercise the high half.
    std::uint32_t ctid_block = 0;
    std::uint16_t ctid_offset = 1;
    // The low 11 bits hold the attribute count; 0x0801 is therefore one attribute plus a stray
    // bit.
    std::uint16_t infomask2 = 1;
    // With these hints the unedited header is judged visible, with the xmax invalid hint as the
    // reason.
    std::uint16_t infomask = kHeapXminCommitted | kHeapXmaxInvalid;
    // 23 fixed header bytes rounded up to a multiple of 8.
    std::uint8_t hoff = 24;
    // Sizes the buffer and is also the length handed to the classifier, so a case can claim a size
    // that is too short or too long.
    std::size_t length = 28;
};

std::vector<std::uint8_t> make_tuple(const HeaderFields& s) {
    // The buffer never falls below 23 bytes, because the writes below reach offset 22 even when a
    // case claims a length of 22.
    std::vector<std::uint8_t> t(s.length < 23 ? 23 : s.length, 0);
    // Writes the low byte first, matching a page from a little-endian server.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        t[at] = static_cast<std::uint8_t>(v);
        t[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) t[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Offsets follow the PostgreSQL heap tuple header. Bytes 8 to 11, the command id field, stay
    // zero, as do any bytes after the header length.
    put32(0, s.xmin);
    put32(4, s.xmax);
    // Block 0x00010000 becomes 1 here and 0 in the half that follows.
    put16(12, static_cast<std::uint16_t>(s.ctid_block >> 16));
    put16(14, static_cast<std::uint16_t>(s.ctid_block));
    put16(16, s.ctid_offset);
    put16(18, s.infomask2);
    put16(20, s.infomask);
    t[22] = s.hoff;
    return t;
}

// Block 0, line pointer 1, in a relation of 4 blocks, so valid block numbers are 0 to 3. The
// default ctid names the same place.
constexpr TupleLocation kSelf{0, 1, 4};

struct Case {
    const char* name;
    HeaderFields fields;
    TupleLocation location;
    TupleVisibility verdict;
    // Compared exactly, since several rules share a verdict and only the reason shows which one
    // decided.
    const char* reason;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. Edits start from the
// default header: "|=" on infomask keeps the committed xmin and invalid xmax hints, while "="
// drops whatever is not named again.
HeaderFields with(void (*edit)(HeaderFields&)) {
    HeaderFields s;
    edit(s);
    return s;
}

// Rows are grouped by the stage that decides them: location and length first, then header
// consistency, then the transaction and hint rules. A row for a later stage must pass the earlier
// ones, which is why some edits change hoff and length together. The line pointer limit is 2048,
// an 8192-byte page divided by 4-byte line pointers.
const Case kCases[] = {
    // Location.
    {"block_beyond_relation",
     {},
     {4, 1, 4},
     TupleVisibility::unproven,
     "fragment_catalog_tuple_header_or_tid_invalid"},
    {"no_pages",
     {},
     {0, 1, 0},
     TupleVisibility::unproven,
     "fragment_catalog_tuple_header_or_tid_invalid"},
    {"line_pointer_zero",
     with([](HeaderFields& s) { s.ctid_offset = 0; }),
     {0, 0, 4},
     TupleVisibility::unproven,
     "fragment_catalog_tuple_header_or_tid_invalid"},
    {"line_pointer_2049",
     with([](HeaderFields& s) { s.ctid_offset = 2049; }),
     {0, 2049, 4},
     TupleVisibility::unproven,
     "fragment_catalog_tuple_header_or_tid_invalid"},
    {"shorter_than_header", with([](HeaderFields& s) { s.length = 22; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_tid_invalid"},
    {"longer_than_page", with([](HeaderFields& s) { s.length = 8193; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_tid_invalid"},
    // Header consistency.
    {"zero_attributes", with([](HeaderFields& s) { s.infomask2 = 0; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"unused_infomask2_bits", with([](HeaderFields& s) { s.infomask2 = 0x0801; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"moved_bits", with([](HeaderFields& s) { s.infomask |= 0x4000; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"header_length_not_aligned", with([](HeaderFields& s) { s.hoff = 23; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    // 9 attributes with nulls need 23 + 2 bytes, rounded up to 32.
    {"nulls_header_too_short", with([](HeaderFields& s) {
         s.infomask2 = 9;
         s.infomask |= kHeapHasNull;
         // 24 would fit up to 8 attributes, as 23 + 1 bitmap byte needs no padding; the ninth
         // attribute adds a second byte.
         s.hoff = 24;
         // Longer than either header length used with nulls, so the tuple's size cannot be what
         // fails.
         s.length = 40;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"nulls_header_right", with([](HeaderFields& s) {
         s.infomask2 = 9;
         s.infomask |= kHeapHasNull;
         s.hoff = 32;
         s.length = 40;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_invalid_hint"},
    {"old_oid_header", with([](HeaderFields& s) {
         s.infomask |= kHeapHasOidOld;
         // The old object id adds 4 bytes: 23 + 4 = 27, rounded up to 32.
         s.hoff = 32;
         // Equal to the header length, so a tuple without any data bytes is still accepted.
         s.length = 32;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_invalid_hint"},
    {"tuple_shorter_than_its_header", with([](HeaderFields& s) {
         s.hoff = 32;
         s.infomask |= kHeapHasOidOld;
         // The header length of 32 is right for the object id bit; only the tuple ending 4 bytes
         // before it is wrong.
         s.length = 28;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"ctid_offset_zero", with([](HeaderFields& s) { s.ctid_offset = 0; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    {"ctid_block_beyond_relation", with([](HeaderFields& s) { s.ctid_block = 0x00010000; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"},
    // Rules a real page of the fixtures does not show.
    {"ctid_high_half_names_other_block",
     with([](HeaderFields& s) {
         // The low half is 0, the same as the tuple's own block, so comparing only that half would
         // take the ctid for self. The relation has 0x20000 blocks here, which keeps block 65536
         // in range and lets the row get past the header check.
         s.ctid_block = 0x00010000;
         s.xmax = 1200;
         s.infomask = kHeapXminCommitted;
     }),
     {0, 1, 0x20000},
     TupleVisibility::unproven,
     "fragment_catalog_ctid_not_self"},
    // A rolled-back update: the invalid hint says the ctid names an aborted version.
    {"ctid_other_under_xmax_invalid_hint",
     with([](HeaderFields& s) {
         s.ctid_block = 0x00010000;
         s.xmax = 1200;
     }),
     {0, 1, 0x20000},
     TupleVisibility::visible,
     "fragment_catalog_xmax_invalid_hint"},
    {"xmin_zero_with_committed_hint", with([](HeaderFields& s) { s.xmin = 0; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_xmin_zero_hint_conflict"},
    {"xmin_zero", with([](HeaderFields& s) {
         s.xmin = 0;
         // Dropping the committed hint removes the contradiction of the previous row, so the
         // verdict turns from unproven to invisible.
         s.infomask = kHeapXmaxInvalid;
     }),
     kSelf, TupleVisibility::invisible, "fragment_catalog_xmin_zero"},
    {"special_xmin_invalid_hint", with([](HeaderFields& s) {
         // Transaction id 2 is PostgreSQL's frozen id, which cannot have aborted, so the invalid
         // hint contradicts it.
         s.xmin = 2;
         s.infomask = kHeapXminInvalid | kHeapXmaxInvalid;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_special_xmin_invalid_hint"},
    {"bootstrap_xmin_without_hint", with([](HeaderFields& s) {
         // Id 1 is the bootstrap transaction and counts as committed without a hint; the reason
         // then comes from the xmax rules.
         s.xmin = 1;
         s.infomask = kHeapXmaxInvalid;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_invalid_hint"},
    {"xmax_invalid_with_committed", with([](HeaderFields& s) {
         s.xmax = 1200;
         s.infomask |= kHeapXmaxCommitted;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"},
    {"xmax_invalid_with_lock_bit", with([](HeaderFields& s) { s.infomask |= kHeapXmaxKeyShrLock; }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"},
    // A finished locker: the invalid hint over the lock bits of a lock-only xmax.
    {"xmax_invalid_over_lock_only_bit", with([](HeaderFields& s) {
         // A lock-only xmax never deleted the tuple. The lock is reported as the reason even
         // though the invalid hint is also set.
         s.xmax = 1200;
         s.infomask |= kHeapXmaxLockOnly | kHeapXmaxKeyShrLock;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_lock_only"},
    {"xmax_invalid_over_exclusive_lock", with([](HeaderFields& s) {
         s.xmax = 1200;
         s.infomask |= kHeapXmaxExclLock;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_lock_only"},
    {"xmax_invalid_over_lock_only_multixact", with([](HeaderFields& s) {
         // With the multixact bit set, this is a multixact id and not a transaction id.
         s.xmax = 7;
         s.infomask |= kHeapXmaxIsMulti | kHeapXmaxLockOnly;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_lock_only"},
    {"xmax_invalid_over_lock_with_committed", with([](HeaderFields& s) {
         s.xmax = 1200;
         s.infomask |= kHeapXmaxLockOnly | kHeapXmaxCommitted;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"},
    {"xmax_invalid_over_updater_multixact", with([](HeaderFields& s) {
         s.xmax = 7;
         // Without the lock-only bit a multixact may include an updater, so the invalid hint over
         // it is a conflict.
         s.infomask |= kHeapXmaxIsMulti;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"},
    {"xmax_invalid_over_share_lock_not_lock_only", with([](HeaderFields& s) {
         s.xmax = 1200;
         // Unlike the exclusive lock bit, this one does not imply lock only, so the same xmax that
         // passes with kHeapXmaxLockOnly conflicts here.
         s.infomask |= kHeapXmaxKeyShrLock;
     }),
     kSelf, TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"},
    // An exclusive lock bit alone counts as lock only.
    {"exclusive_lock_without_lock_only_bit", with([](HeaderFields& s) {
         s.xmax = 1200;
         s.infomask = kHeapXminCommitted | kHeapXmaxExclLock;
     }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_lock_only"},
    {"special_xmax", with([](HeaderFields& s) {
         // A special id needs no committed hint: it counts as a finished delete, and the tuple is
         // invisible.
         s.xmax = 2;
         s.infomask = kHeapXminCommitted;
     }),
     kSelf, TupleVisibility::invisible, "fragment_catalog_xmax_special_committed"},
    {"xmax_zero_with_lock_bit",
     with([](HeaderFields& s) { s.infomask = kHeapXminCommitted | kHeapXmaxKeyShrLock; }), kSelf,
     TupleVisibility::unproven, "fragment_catalog_xmax_zero_mask_conflict"},
    {"xmax_zero_without_hint", with([](HeaderFields& s) { s.infomask = kHeapXminCommitted; }),
     kSelf, TupleVisibility::visible, "fragment_catalog_xmax_zero"},
};

class FragmentHeaderRules : public ::testing::TestWithParam<Case> {};

TEST_P(FragmentHeaderRules, VerdictAndReason) {
    const Case& c = GetParam();
    const std::vector<std::uint8_t> tuple = make_tuple(c.fields);
    // Left at its defaults, so the rows have to be decided by the header and location alone.
    FragmentGenerationProof proof;
    TupleHeaderSummary summary;
    summary.xmin = 77;  // must be overwritten
    // Must be replaced as well, or the comparison with the expected reason fails.
    std::string reason = "stale";
    const TupleVisibility verdict = classify_fragment_tuple_visibility(
        proof, tuple.data(), c.fields.length, c.location, &summary, &reason);
    // Comparing names instead of enum values makes a failure readable.
    EXPECT_EQ(tuple_visibility_name(verdict), std::string(tuple_visibility_name(c.verdict)));
    EXPECT_EQ(reason, c.reason);
    // Both location and consistency failures contain "header_or" and no other reason in the table
    // does. A new reason with that text would land in the wrong branch below.
    const bool header_passed = reason.find("header_or") == std::string::npos;
    if (header_passed) {
        EXPECT_EQ(summary.xmin, c.fields.xmin);
        EXPECT_EQ(summary.xmax, c.fields.xmax);
        EXPECT_EQ(summary.infomask, c.fields.infomask);
        EXPECT_EQ(summary.ctid_block, c.fields.ctid_block);
        // Only the special xmax row reports an updater. The row whose ctid names another block has
        // a plain xmax of 1200 too, but must leave this false.
        EXPECT_EQ(summary.has_update_xid, reason == "fragment_catalog_xmax_special_committed");
    } else {
        // A rejected header must leave a cleared summary: neither the 77 set above nor the tuple's
        // own xmin of 1000 may remain.
        EXPECT_EQ(summary.xmin, 0u);
        EXPECT_EQ(summary.infomask, 0u);
        EXPECT_FALSE(summary.ctid_is_self);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FragmentHeaderRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TupleHeaderChecks, NullTupleAndOptionalOutputs) {
    FragmentGenerationProof proof;
    // The length and location are valid, so the null pointer alone must give unproven. Both
    // outputs are null too, and must not be written.
    EXPECT_EQ(classify_fragment_tuple_visibility(proof, nullptr, 28, kSelf, nullptr, nullptr),
              TupleVisibility::unproven);
    const std::vector<std::uint8_t> tuple = make_tuple({});
    // Leaving out the outputs must not change the verdict the default header gets.
    EXPECT_EQ(classify_fragment_tuple_visibility(proof, tuple.data(), tuple.size(), kSelf, nullptr,
                                                 nullptr),
              TupleVisibility::visible);
}

// The direct classifier accepts a tuple with no attributes only when asked to and only
// without a null bitmap; the fragment classifier never asks.
TEST(TupleHeaderChecks, ZeroAttributesOnlyWhenAllowedWithoutNulls) {
    HeaderFields fields;
    fields.infomask2 = 0;
    std::vector<std::uint8_t> tuple = make_tuple(fields);
    TupleHeaderSummary summary;
    // The fourth argument is what permits zero attributes; the next check passes the same bytes
    // with false and must fail.
    EXPECT_EQ(check_tuple_header(tuple.data(), tuple.size(), kSelf, true, summary),
              TupleHeaderCheck::ok);
    EXPECT_TRUE(summary.ctid_is_self);
    EXPECT_EQ(check_tuple_header(tuple.data(), tuple.size(), kSelf, false, summary),
              TupleHeaderCheck::header_corrupt);
    // With zero attributes the bitmap takes no bytes, so a header length of 24 still fits and the
    // null bit itself must cause the rejection.
    fields.infomask |= kHeapHasNull;
    // The tuple holds encoded bytes, so a change to the fields has no effect until it is built
    // again.
    tuple = make_tuple(fields);
    EXPECT_EQ(check_tuple_header(tuple.data(), tuple.size(), kSelf, true, summary),
              TupleHeaderCheck::header_corrupt);
}

}  // namespace
}  // namespace zediz::internal
