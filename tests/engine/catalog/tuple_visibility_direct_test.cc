// The direct classifier's rules on hand-built headers, for the states a real cluster reaches
// only rarely (ids older than the retained range, beyond the next id, impossible masks) or
// never. The snapshot has no store, so a status read of a retained id fails: those paths end
// in their "unreadable" reasons here and are shown on real clusters elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_header_checks.h"
#include "catalog/tuple_visibility_direct.h"

namespace zediz::internal {
namespace {

// Each id stands for one range of the snapshot below, which retains 5000 up to but not including
// 10000: 100 lies before it, 7000 inside, 20000 past the next id. Changing the snapshot's limits
// means checking these again.
constexpr std::uint32_t kOlder = 100, kRetained = 7000, kBeyond = 20000;
// The same idea for multixacts, whose range runs from 1 up to but not including 10: 5 is inside
// and 50 outside.
constexpr std::uint32_t kMultiIn = 5, kMultiOut = 50;

// The members a case varies most come first, so an initializer can stop after the mask and get a
// well-formed two-attribute header.
struct Header {
    std::uint32_t xmin, xmax;
    std::uint16_t infomask;
    std::uint16_t natts = 2;
    // PostgreSQL's fixed header takes 23 bytes, rounded up to 24 for alignment. A null bitmap for
    // up to eight attributes fits in the spare byte; nine need a second one, which the last header
    // case relies on.
    std::uint8_t hoff = 24;
};

// Lays out the on-disk heap header by hand in 32 bytes: a 24-byte header and 8 bytes of zero data.
// Fields not written stay zero, among them the block part of the ctid in bytes 12 to 15.
std::vector<std::uint8_t> tuple_bytes(const Header& h) {
    std::vector<std::uint8_t> t(32, 0);
    // Low byte first, whatever the host's byte order: 7000 is 0x1B58 and is stored as 58 1B.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        t[at] = static_cast<std::uint8_t>(v);
        t[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // The low half goes first, so 20000, which is 0x00004E20, becomes 20 4E 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v));
        put16(at + 2, static_cast<std::uint16_t>(v >> 16));
    };
    put32(0, h.xmin);
    put32(4, h.xmax);
    put16(16, 1);  // ctid (0,1): the tuple itself
    // This word holds the attribute count in its low 11 bits and flags above them, so a small
    // count leaves the flags clear.
    put16(18, h.natts);
    put16(20, h.infomask);
    t[22] = h.hoff;
    return t;
}

// Returns the same static object on each call and sets the same values again, so tests can compare
// its address or look at its cache afterwards. Id 7000 falls into the mapped segment 0, so its
// lookup has a file name but no store to read it from.
CatalogVisibilitySnapshot& snapshot() {
    static CatalogVisibilitySnapshot s;
    s.next_full_xid = 10000;
    s.oldest_full_xid = 5000;
    s.oldest_multi = 1;
    s.next_multi = 10;
    s.xact_segments[0] = "pg_xact/0000";
    return s;
}

// The header is the input; verdict and reason are what the classifier must return for it.
struct Case {
    const char* what;
    Header header;
    TupleVisibility verdict;
    const char* reason;
};

constexpr auto V = TupleVisibility::visible;
constexpr auto I = TupleVisibility::invisible;
constexpr auto U = TupleVisibility::unproven;
// In PostgreSQL frozen is both xmin hint bits set together. FR therefore contains XC and XI, and
// the classifier has to recognise the pair before it looks at either bit alone.
constexpr std::uint16_t XC = kHeapXminCommitted, XI = kHeapXminInvalid, FR = kHeapXminFrozen;
constexpr std::uint16_t MC = kHeapXmaxCommitted, MI = kHeapXmaxInvalid, MU = kHeapXmaxIsMulti;
// A share lock has no bit of its own; it is EX and KS together, which is how the share case below
// is built.
constexpr std::uint16_t LO = kHeapXmaxLockOnly, EX = kHeapXmaxExclLock, KS = kHeapXmaxKeyShrLock;

// Each case isolates one stage. The xmin cases carry MI and xmax 0, so a good xmin runs through to
// xmax_invalid_value; the xmax cases use a frozen xmin, which needs no lookup.
TEST(DirectClassifier, RulesOnHandBuiltHeaders) {
    // Neighbouring cases differ in one thing. Xmax 100 with MC is trusted as committed since it is
    // older than the retained range, 7000 with MC needs a status read that fails here, and 20000
    // with MC contradicts the next id. Without a hint even 100 is unproven, because nothing is
    // left to look it up in.
    const Case cases[] = {
        {"xmin 0 with committed hint", {0, 0, XC | MI}, U, "xmin_invalid_with_committed_hint"},
        {"xmin 0", {0, 0, MI}, I, "xmin_invalid"},
        {"frozen garbage xmin, no lookup", {0xFFFFFFF0u, 0, FR | MI}, V, "xmax_invalid_value"},
        {"bootstrap xmin", {1, 0, MI}, V, "xmax_invalid_value"},
        {"committed hint beyond next",
         {kBeyond, 0, XC | MI},
         U,
         "xmin_committed_hint_beyond_next_xid"},
        {"committed hint, older", {kOlder, 0, XC | MI}, V, "xmax_invalid_value"},
        {"committed hint, status unreadable",
         {kRetained, 0, XC | MI},
         U,
         "xmin_hint_pg_xact_unreadable"},
        {"invalid hint beyond next", {kBeyond, 0, XI | MI}, U, "xmin_invalid_hint_beyond_next_xid"},
        {"invalid hint, older", {kOlder, 0, XI | MI}, I, "xmin_aborted_hint"},
        {"invalid hint, status unreadable",
         {kRetained, 0, XI | MI},
         U,
         "xmin_hint_pg_xact_unreadable"},
        {"no xmin hint, older", {kOlder, 0, MI}, U, "xmin_without_hint_outside_pg_xact"},
        {"no xmin hint, beyond", {kBeyond, 0, MI}, U, "xmin_without_hint_outside_pg_xact"},
        {"no xmin hint, unreadable", {kRetained, 0, MI}, U, "xmin_pg_xact_unproven"},
        // xmax stage, xmin frozen.
        {"invalid and committed xmax",
         {2, kOlder, FR | MI | MC},
         U,
         "xmax_invalid_hint_mask_impossible"},
        {"ended lock, exclusive", {2, kOlder, FR | MI | LO | EX}, V, "xmax_lock_only"},
        {"ended lock, share", {2, kOlder, FR | MI | LO | EX | KS}, V, "xmax_lock_only"},
        {"ended lock, key share", {2, kOlder, FR | MI | LO | KS}, V, "xmax_lock_only"},
        {"ended lock, exclusive without lock-only bit",
         {2, kOlder, FR | MI | EX},
         V,
         "xmax_lock_only"},
        {"ended lock beyond next", {2, kBeyond, FR | MI | LO | EX}, U, "lock_xmax_beyond_next_xid"},
        {"ended lock-only multixact", {2, kMultiIn, FR | MI | LO | MU | KS}, V, "xmax_lock_only"},
        {"ended lock-only multixact out of range",
         {2, kMultiOut, FR | MI | LO | MU},
         U,
         "lock_multixact_outside_retained_range"},
        {"ended lock with committed xmax",
         {2, kOlder, FR | MI | LO | MC},
         U,
         "xmax_invalid_hint_mask_impossible"},
        {"invalid hint on updater multixact",
         {2, kMultiIn, FR | MI | MU},
         U,
         "xmax_invalid_hint_mask_impossible"},
        {"invalid hint on key-share bit alone",
         {2, kOlder, FR | MI | KS},
         U,
         "xmax_invalid_hint_mask_impossible"},
        {"invalid hint, lock bit, xmax 0",
         {2, 0, FR | MI | LO},
         U,
         "xmax_invalid_hint_mask_impossible"},
        {"invalid hint, xmax 0", {2, 0, FR | MI}, V, "xmax_invalid_value"},
        {"invalid hint, special xmax", {2, 1, FR | MI}, U, "xmax_invalid_hint_special_xid"},
        {"invalid hint, xmax beyond",
         {2, kBeyond, FR | MI},
         U,
         "xmax_invalid_hint_beyond_next_xid"},
        {"invalid hint, xmax older", {2, kOlder, FR | MI}, V, "xmax_invalid_hint_older"},
        {"invalid hint, xmax unreadable",
         {2, kRetained, FR | MI},
         U,
         "xmax_invalid_hint_pg_xact_unreadable"},
        {"xmax 0 with a lock bit", {2, 0, FR | EX}, U, "xmax_invalid_value_with_valid_mask"},
        {"xmax 0", {2, 0, FR}, V, "xmax_not_valid"},
        {"lock beyond next", {2, kBeyond, FR | LO}, U, "lock_xmax_beyond_next_xid"},
        {"lock, older", {2, kOlder, FR | LO}, V, "xmax_lock_only"},
        {"lock-only multixact in range", {2, kMultiIn, FR | LO | MU}, V, "xmax_lock_only"},
        {"lock-only multixact out of range",
         {2, kMultiOut, FR | LO | MU},
         U,
         "lock_multixact_outside_retained_range"},
        // A snapshot without pg_multixact files cannot name the updater.
        {"updater multixact in range", {2, kMultiIn, FR | MU}, U, "multixact_updater_unresolved"},
        {"updater multixact out of range",
         {2, kMultiOut, FR | MU},
         U,
         "multixact_outside_retained_range"},
        {"special xmax", {2, 2, FR}, I, "xmax_special_committed"},
        {"committed xmax beyond", {2, kBeyond, FR | MC}, U, "xmax_committed_hint_beyond_next_xid"},
        {"committed xmax older", {2, kOlder, FR | MC}, I, "xmax_committed_hint"},
        {"committed xmax unreadable", {2, kRetained, FR | MC}, U, "xmax_hint_pg_xact_unreadable"},
        {"no xmax hint, older", {2, kOlder, FR}, U, "xmax_without_hint_outside_pg_xact"},
        {"no xmax hint, unreadable", {2, kRetained, FR}, U, "xmax_pg_xact_unproven"},
        // Header checks.
        {"no attributes", {2, 0, FR | MI, 0}, U, "catalog_tuple_header_or_ctid_corrupt"},
        {"header length off", {2, 0, FR | MI, 2, 32}, U, "catalog_tuple_header_or_ctid_corrupt"},
        {"moved bits", {2, 0, FR | MI | 0x4000}, U, "catalog_tuple_header_or_ctid_corrupt"},
        {"nine attributes with nulls in 24 bytes",
         {2, 0, FR | MI | kHeapHasNull, 9, 24},
         U,
         "catalog_tuple_header_or_ctid_corrupt"},
    };
    for (const Case& c : cases) {
        const auto bytes = tuple_bytes(c.header);
        // Created anew for each case, so an update id from an earlier case cannot satisfy the
        // checks below.
        TupleHeaderSummary summary;
        std::string reason;
        // The location is block 0, line pointer 1, in a relation of one page, which agrees with
        // the ctid that tuple_bytes writes.
        EXPECT_EQ(classify_catalog_tuple_visibility(&snapshot(), bytes.data(), bytes.size(),
                                                    {0, 1, 1}, &summary, &reason),
                  c.verdict)
            << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        // Derives from the expected reason whether xmax must be reported as a deleting or updating
        // transaction. Lock and multixact reasons do not count, while the unproven xmax_hint and
        // xmax_without reasons do: the id is known even if its outcome is not. A new reason may
        // need a line here.
        const bool updater = std::string(c.reason).find("xmax_committed") == 0 ||
                             std::string(c.reason) == "xmax_special_committed" ||
                             std::string(c.reason).rfind("xmax_hint", 0) == 0 ||
                             std::string(c.reason).rfind("xmax_without", 0) == 0 ||
                             std::string(c.reason) == "xmax_pg_xact_unproven";
        EXPECT_EQ(summary.has_update_xid, updater) << c.what;
        // A committed xmax of 100 must come back as 100, whereas a lock held by 100 must come back
        // as 0.
        EXPECT_EQ(summary.update_xid, updater ? c.header.xmax : 0u) << c.what;
    }
    // The failed status reads must not leave a lease behind in the shared snapshot.
    EXPECT_TRUE(snapshot().xact_lease_cache.empty());
}

// The table above refuses a header with no attributes through the catalog entry point. The last
// argument here selects the form that accepts it, and both calls pass it so that the null bit is
// the sole difference between them.
TEST(DirectClassifier, ZeroAttributesPassOnlyForTheParentFormWithoutNulls) {
    const auto plain = tuple_bytes({2, 0, FR | MI, 0});
    std::string reason;
    EXPECT_EQ(classify_tuple_visibility(&snapshot(), plain.data(), plain.size(), {0, 1, 1}, nullptr,
                                        &reason, true),
              V);
    EXPECT_EQ(reason, "xmax_invalid_value");
    // A null bitmap with no attributes to describe contradicts itself, so the header is refused
    // even in the form that allows a count of zero.
    const auto nulls = tuple_bytes({2, 0, FR | MI | kHeapHasNull, 0});
    EXPECT_EQ(classify_tuple_visibility(&snapshot(), nulls.data(), nulls.size(), {0, 1, 1}, nullptr,
                                        &reason, true),
              U);
    EXPECT_EQ(reason, "catalog_tuple_header_or_ctid_corrupt");
}

// A bad location or length must be refused before the header is judged, which shows in a reason
// that differs from the one for a corrupt header.
TEST(DirectClassifier, BadLocationsAndAnEmptySnapshotAreUnproven) {
    // A header that is visible at a proper location, so each refusal below is due to the location,
    // the length or the missing snapshot.
    const auto bytes = tuple_bytes({2, 0, FR | MI});
    // The values sit just past a limit: 22 bytes is one short of the fixed header, 2049 is one
    // more than the 2048 four-byte line pointers that could fill an 8192-byte page, and block 1
    // does not exist in a relation of one page.
    struct Where {
        const char* what;
        const CatalogVisibilitySnapshot* snapshot;
        std::size_t length;
        TupleLocation location;
    } const cases[] = {
        {"no snapshot", nullptr, bytes.size(), {0, 1, 1}},
        {"22 bytes", &snapshot(), 22, {0, 1, 1}},
        {"line pointer 0", &snapshot(), bytes.size(), {0, 0, 1}},
        {"line pointer 2049", &snapshot(), bytes.size(), {0, 2049, 1}},
        {"no pages", &snapshot(), bytes.size(), {0, 1, 0}},
        {"block past the relation", &snapshot(), bytes.size(), {1, 1, 1}},
    };
    for (const auto& c : cases) {
        TupleHeaderSummary summary;
        // A leftover value that has to be gone after the call, so an early refusal must still
        // reset the summary.
        summary.xmin = 9;
        std::string reason;
        EXPECT_EQ(classify_catalog_tuple_visibility(c.snapshot, bytes.data(), c.length, c.location,
                                                    &summary, &reason),
                  U)
            << c.what;
        EXPECT_EQ(reason, "catalog_tuple_header_or_tid_invalid") << c.what;
        EXPECT_EQ(summary.xmin, 0u) << c.what;
    }
    std::string reason;
    // The length claims 32 bytes, so the null pointer itself has to be noticed. The summary is
    // null as well and must not be written through.
    EXPECT_EQ(
        classify_catalog_tuple_visibility(&snapshot(), nullptr, 32, {0, 1, 1}, nullptr, &reason),
        U);
    EXPECT_EQ(reason, "catalog_tuple_header_or_tid_invalid");
}

}  // namespace
}  // namespace zediz::internal
