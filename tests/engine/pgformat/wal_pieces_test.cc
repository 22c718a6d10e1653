// The run decoder in pieces against one decode of the whole bytes, on the real clusters'
// segments as written and with breaks cut into copies: records (every field, bytes, block
// references, images), diagnostics and counters must be the same for every piece size, and a
// piece reads no page past the place its decode got to.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "pgformat/crc32c.h"
#include "pgformat/wal_record.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr std::uint64_t kPage = 8192;

// The cluster's segment files joined in address order (they follow each other in these
// clusters: the fixtures keep every segment).
std::vector<std::uint8_t> joined_segments(const std::string& cluster) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(pg16_data(cluster) / "pg_wal")) {
        const std::string name = e.path().filename().string();
        // Segment files have names of exactly 24 upper-case hex digits; history files, backup
        // labels and subdirectories fail this test.
        if (name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            names.push_back(name);
    }
    // Directory order is unspecified. With fixed-width hex names, sorting the text also sorts by
    // timeline and then by segment number.
    std::sort(names.begin(), names.end());
    std::vector<std::uint8_t> out;
    for (const std::string& name : names) {
        const std::string bytes = read_binary(pg16_data(cluster) / "pg_wal" / name);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// A map lookup that remembers the highest page it was asked for.
class CountingLookup final : public WalPageLookup {
  public:
    // Wraps the ordinary map lookup, so decoding gets the same pages as it would without the
    // counter.
    explicit CountingLookup(const WalPageMap& map) : inner_(map) {}
    const WalPageEntry* find(std::uint64_t s, std::uint32_t t, std::uint64_t a) override {
        // The address is recorded before the search, so a request for an absent page counts as
        // well.
        highest = std::max(highest, a);
        return inner_.find(s, t, a);
    }
    // The caller sets this back to 0 before each piece, which limits the check to that piece's
    // reads.
    std::uint64_t highest = 0;

  private:
    WalPageMapLookup inner_;
};

// decode_wal_records' runs, each decoded in pieces of `piece_pages` pages.
WalDecodeResult decode_in_pieces(const std::vector<std::uint8_t>& bytes,
                                 std::uint64_t piece_pages) {
    // Inventory and run splitting happen once here for the whole input; just the record decoding
    // is divided, and it adds its records and counters to this same result.
    WalDecodeResult result = build_wal_page_inventory(bytes.data(), bytes.size());
    WalPageMap map;
    for (const WalPageEntry& page : result.pages) {
        // The map keeps pointers to elements of result.pages. That vector must not grow or be
        // reordered while the lookup is in use, even though the decoder writes to the same result.
        map.emplace(WalPageKey{page.system_identifier, page.timeline, page.page_address}, &page);
    }
    CountingLookup lookup(map);
    size_t begin = 0;
    // Goes one step past the last page so that the final run is closed too. Pages 0x2000, 0x4000,
    // 0x8000 give the run 0x2000 to 0x6000 at i=2 and the run 0x8000 to 0xA000 at i=3. With no
    // pages the loop does not start.
    for (size_t i = 1; i <= result.pages.size(); ++i) {
        if (i < result.pages.size() &&
            result.pages[i].system_identifier == result.pages[i - 1].system_identifier &&
            result.pages[i].timeline == result.pages[i - 1].timeline &&
            result.pages[i].page_address == result.pages[i - 1].page_address + kPage) {
            continue;
        }
        // Each run gets a fresh state, and all pieces of the run share it. It carries the position
        // reached and what the decoder has to remember between calls.
        WalRunDecodeState state;
        state.system_identifier = result.pages[begin].system_identifier;
        state.timeline = result.pages[begin].timeline;
        state.first_address = result.pages[begin].page_address;
        state.end_address = result.pages[i - 1].page_address + kPage;
        std::uint64_t piece_start = state.first_address;
        while (!state.finished) {
            // May lie beyond the run; end_address in the state marks where the run's pages stop.
            const std::uint64_t piece_end = piece_start + piece_pages * kPage;
            lookup.highest = 0;
            // The flag must match the one given to decode_wal_records for the whole input, or
            // back-links would be judged differently in the two results.
            decode_wal_run_piece(lookup, state, piece_end, true, result);
            if (!state.finished) {
                // Only as far as the decoder got: the pages below the piece's end and those
                // of the records it completed.
                EXPECT_LT(lookup.highest, std::max(piece_end, state.position));
                // An unfinished piece must reach at least its end, which also moves the loop
                // forward by a page or more each time.
                EXPECT_GE(state.position, piece_end);
            }
            // The next piece starts at the page holding the position reached. With one-page
            // pieces, start 0x2000 and a record that ends at 0x6100, the next piece runs from
            // 0x6000 to 0x8000.
            piece_start = state.position - state.position % kPage;
        }
        begin = i;
    }
    return result;
}

// Counters and diagnostics come first, then the records in order. The ASSERTs on sizes guard the
// indexing that follows, and they leave this function alone, not the calling test.
void expect_same_decode(const WalDecodeResult& whole, const WalDecodeResult& pieces) {
    EXPECT_EQ(pieces.decode_diagnostics, whole.decode_diagnostics);
    EXPECT_EQ(pieces.crc_mismatches, whole.crc_mismatches);
    EXPECT_EQ(pieces.prev_link_mismatches, whole.prev_link_mismatches);
    EXPECT_EQ(pieces.assembly_errors, whole.assembly_errors);
    EXPECT_EQ(pieces.decode_failures, whole.decode_failures);
    EXPECT_EQ(pieces.end_position, whole.end_position);
    ASSERT_EQ(pieces.records.size(), whole.records.size());
    for (size_t i = 0; i < whole.records.size(); ++i) {
        const WalRecord& a = whole.records[i];
        const WalRecord& b = pieces.records[i];
        // Names the failing record by its start position in the messages below.
        SCOPED_TRACE(a.start_position);
        EXPECT_EQ(std::tie(a.system_identifier, a.timeline, a.start_position, a.next_position,
                           a.xl_tot_len, a.xl_xid, a.xl_prev, a.xl_info, a.xl_rmid, a.xl_crc,
                           a.computed_crc, a.crossed_page, a.prev_link_unverified),
                  std::tie(b.system_identifier, b.timeline, b.start_position, b.next_position,
                           b.xl_tot_len, b.xl_xid, b.xl_prev, b.xl_info, b.xl_rmid, b.xl_crc,
                           b.computed_crc, b.crossed_page, b.prev_link_unverified));
        EXPECT_EQ(a.record_bytes, b.record_bytes);
        EXPECT_EQ(a.main_data, b.main_data);
        ASSERT_EQ(a.block_refs.size(), b.block_refs.size());
        for (size_t j = 0; j < a.block_refs.size(); ++j) {
            const WalBlockRef& x = a.block_refs[j];
            const WalBlockRef& y = b.block_refs[j];
            // The fork, init and same-relation settings are bits of flags, so comparing flags
            // covers them.
            EXPECT_EQ(std::tie(x.block_id, x.flags, x.data_length, x.tablespace, x.database,
                               x.relfilenumber, x.block_number, x.image_length, x.image_hole_offset,
                               x.image_hole_length, x.image_info),
                      std::tie(y.block_id, y.flags, y.data_length, y.tablespace, y.database,
                               y.relfilenumber, y.block_number, y.image_length, y.image_hole_offset,
                               y.image_hole_length, y.image_info));
            EXPECT_EQ(x.image, y.image);
            EXPECT_EQ(x.data, y.data);
        }
    }
}

// Damage cut into a copy of the WAL: every `every`-th page with records gets one kind.
// kBackLink points the back-link of some records that begin their page 8 bytes earlier (CRC
// made good again), so the decoder must remember the record before a piece's first one.
enum class Damage { kNone, kCrc, kZeroTail, kContinuation, kBackLink };

// Positions come from a decode made before any byte is changed. Later records link to the start of
// a changed record, which does not move, so their own links stay good.
void relink_records(std::vector<std::uint8_t>& bytes) {
    const WalDecodeResult whole = decode_wal_records(bytes.data(), bytes.size(), true);
    // Address of byte 0 of the buffer. If the first page in order were chunk 3, its address less 3
    // * 8192 would be the base. One base serves for the whole buffer because the segments follow
    // each other.
    const std::uint64_t base = whole.pages.empty() ? 0
                                                   : whole.pages.front().page_address -
                                                         whole.pages.front().chunk_index * kPage;
    size_t candidates = 0;
    for (size_t i = 1; i < whole.records.size(); ++i) {
        const WalRecord& r = whole.records[i];
        // Takes records that lie whole on one page and are the first to start there. A crossed
        // record has a page header inside it, so its bytes could not be changed and summed in one
        // stretch. The counter comes last in the condition, so it counts just the eligible
        // records, and the 10th, 20th and so on are changed.
        if (r.crossed_page ||
            r.start_position / kPage == whole.records[i - 1].start_position / kPage ||
            ++candidates % 10 != 0) {
            continue;
        }
        std::uint8_t* h = bytes.data() + (r.start_position - base);
        // Still below the record's own start, so tolerant decoding keeps the record and marks its
        // link as unverified.
        const std::uint64_t prev = r.xl_prev - 8;
        for (int b = 0; b < 8; ++b) h[8 + b] = static_cast<std::uint8_t>(prev >> (8 * b));
        // The checksum covers the body first and then the first 20 header bytes, which include the
        // new back-link at offset 8. The checksum field at offset 20 is not part of it.
        const std::uint32_t crc =
            ~crc32c_update(crc32c_update(0xFFFFFFFFu, h + 24, r.xl_tot_len - 24), h, 20);
        for (int b = 0; b < 4; ++b) h[20 + b] = static_cast<std::uint8_t>(crc >> (8 * b));
    }
    ASSERT_GT(candidates, 10u);
}

// Takes the bytes by value, so the caller's vector is untouched.
std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> bytes, Damage damage) {
    if (damage == Damage::kNone) return bytes;
    if (damage == Damage::kBackLink) {
        relink_records(bytes);
        return bytes;
    }
    // Pages 5, 42, 79 and so on. The prime step spreads the damage over pages and leaves stretches
    // of intact ones in which decoding can resume.
    for (size_t page = 5; (page + 1) * kPage <= bytes.size(); page += 37) {
        std::uint8_t* p = bytes.data() + page * kPage;
        // Skips chunks without the page magic 0xD113, which is stored low byte first.
        if (p[0] != 0x13 || p[1] != 0xD1) continue;
        if (damage == Damage::kCrc) p[4000] ^= 0x40;
        if (damage == Damage::kZeroTail) std::fill(p + 24, p + kPage, std::uint8_t{0});
        // Adds to the low byte without a carry, so the length changes in every case: 100 becomes
        // 108 and 250 becomes 2.
        if (damage == Damage::kContinuation && (p[2] & 1) != 0) p[16] += 8;  // xlp_rem_len
    }
    return bytes;
}

TEST(WalPieces, JoinedPiecesAreOneDecodeOfTheWholeRun) {
    struct Case {
        const char* cluster;
        Damage damage;
    };
    const Case cases[] = {
        {"fresh", Damage::kNone},
        {"main_road", Damage::kNone},
        {"wal_pglz", Damage::kNone},
        {"catalog_shapes", Damage::kNone},
        {"main_road", Damage::kCrc},
        {"main_road", Damage::kZeroTail},
        {"wal_pglz", Damage::kContinuation},
        {"catalog_shapes", Damage::kCrc},
        {"main_road", Damage::kBackLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cluster) + " damage " + std::to_string(int(c.damage)));
        const std::vector<std::uint8_t> bytes = damaged(joined_segments(c.cluster), c.damage);
        const WalDecodeResult whole = decode_wal_records(bytes.data(), bytes.size(), true);
        // With no records the comparisons below would hold without testing anything.
        ASSERT_FALSE(whole.records.empty());
        if (c.damage == Damage::kBackLink) {
            // The checksums were made good and the links are tolerated, so this damage shows in
            // the per-record mark and not in the diagnostics.
            EXPECT_TRUE(whole.decode_diagnostics.empty());
            EXPECT_GT(std::count_if(whole.records.begin(), whole.records.end(),
                                    [](const WalRecord& r) { return r.prev_link_unverified; }),
                      10);
        } else if (c.damage != Damage::kNone) {
            EXPECT_FALSE(whole.decode_diagnostics.empty());
        }
        // One-page pieces put a boundary at each page, so a record that crosses pages also crosses
        // pieces. 5000 pages are about 39 MB, so a shorter run has no inner boundary.
        for (std::uint64_t piece : {1, 2, 3, 7, 16, 100, 5000}) {
            SCOPED_TRACE(piece);
            expect_same_decode(whole, decode_in_pieces(bytes, piece));
        }
    }
}

}  // namespace
}  // namespace zediz::internal
