// The decode windows of stage S2a in pieces, on real WAL pages of a cluster whose WAL crosses a
// segment boundary, as written and with about two hundred breaks cut into copies (CRC, zero
// tails, broken continuations; some on a segment's first page): the evidence and counters are
// the same for pieces of 1 page, 16 pages and whole windows, every record the server wrote
// that no break touches is evidence, no evidence is invented, and pages are read back about
// once, not once per window.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pgformat/wal_record.h"
#include "scan/s2a_wal_windows.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Page size of the WAL under test; 2048 such pages make one 16 MiB segment, which is what the 2048
// further down counts.
constexpr uint64_t kPage = 8192;
// WAL position of byte 0 of the joined segments. Position p sits at byte p - kFirstSegment, so
// 0x1002000 is byte 8192, the start of page 1.
constexpr uint64_t kFirstSegment = 0x1000000;

// Joins the cluster's segments so that a byte's place gives its WAL position. This needs the files
// to follow one another without a gap, the first of them starting at kFirstSegment.
std::string joined_segments(const std::string& cluster) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(pg16_data(cluster) / "pg_wal")) {
        const std::string name = e.path().filename().string();
        // Segment names are 24 upper-case hex digits. Other entries of pg_wal, such as
        // archive_status or a .history file, would shift the bytes behind them.
        if (name.size() == 24 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            names.push_back(name);
    }
    // Directory order is unspecified; the names have a fixed width, so text order is segment order
    // within a timeline.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += read_binary(pg16_data(cluster) / "pg_wal" / name);
    return out;
}

// True if the page opens with PostgreSQL 16's page magic 0xD113, stored low byte first. A page of
// zeros fails. Callers keep `page` in range by looping while (page + 1) * kPage <= size.
bool is_wal_page(const std::string& bytes, size_t page) {
    return static_cast<uint8_t>(bytes[page * kPage]) == 0x13 &&
           static_cast<uint8_t>(bytes[page * kPage + 1]) == 0xD1;
}

// Breaks on every fourth WAL page and on the first page of every segment; returns their
// page numbers.
std::set<size_t> cut_breaks(std::string& bytes) {
    std::set<size_t> breaks;
    size_t seen = 0;
    for (size_t page = 0; (page + 1) * kPage <= bytes.size(); ++page) {
        if (!is_wal_page(bytes, page)) continue;
        const bool segment_start = page % 2048 == 0;
        // The counter is tested first, so it advances on segment starts too and their extra breaks
        // do not shift the rhythm of four.
        if (seen++ % 4 != 0 && !segment_start) continue;
        char* p = &bytes[page * kPage];
        // The kind rotates with the number of breaks already cut: 0 flips a bit, 1 zeroes the
        // tail, 2 damages the continuation length. A later segment's first page gets the zero tail
        // whatever its kind.
        const size_t kind = breaks.size() % 3;
        // Bit 0 of xlp_info says that the page opens with the rest of an earlier record. Without
        // it there is no continuation to damage, and kind 2 falls back to the bit flip.
        const bool continued = (static_cast<uint8_t>(p[2]) & 1) != 0;
        if (kind == 1 || (segment_start && page != 0)) {
            // The header stays, 40 bytes for the long form on a segment's first page and 24
            // elsewhere, so the page keeps its magic and decode() still takes it in.
            std::fill(p + (segment_start ? 40 : 24), p + kPage, '\0');  // a zero tail
        } else if (kind == 2 && continued) {
            p[16] = static_cast<char>(p[16] + 8);  // xlp_rem_len no longer what is left
        } else {
            p[4000] ^= 0x40;
        }
        breaks.insert(page);
    }
    return breaks;
}

// What one decode() run yields. `reads` counts calls of the page reader, so the tests can hold it
// against the number of WAL pages.
struct Decoded {
    S2aEvidenceBundle bundle;
    S2aEvidenceResult result;
    size_t reads = 0;
};

// `cancel_at`: the poll that answers true (0: never).
Decoded decode(const std::string& bytes, size_t piece_pages, int cancel_at = 0) {
    std::vector<VerifiedScanArtifact> artifacts;
    for (size_t page = 0; (page + 1) * kPage <= bytes.size(); ++page) {
        if (!is_wal_page(bytes, page)) continue;
        VerifiedScanArtifact& a = artifacts.emplace_back();
        // Ids start at 1, so page 0 gets id 1. They keep the page number, which the index into
        // `artifacts` does not once a page without the magic has been skipped.
        a.record.artifact_id = a.record.candidate_id = static_cast<int64_t>(page + 1);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(page * kPage), kPage,
                    a.bytes.begin());
    }
    Decoded d;
    // Only accepted pages go on to the decoder. They point back into `artifacts` by
    // artifact_index, so that vector must stay unchanged until decoding ends.
    const WalPageValidation validation = validate_wal_pages(artifacts);
    WalIslandBuilder builder;
    // Evidence reaches d.bundle through this pointer, so `d` has to outlive the decoding below.
    builder.bundle = &d.bundle;
    for (const AcceptedWalPage& page : validation.accepted) {
        builder.provenance[{page.entry.system_identifier, page.entry.timeline,
                            page.entry.page_address}] = page.artifact_ids;
    }
    const AcceptedWalPageReader read = [&](const AcceptedWalPage& page,
                                           std::array<uint8_t, 8192>& out, std::string&) {
        ++d.reads;
        out = artifacts[page.artifact_index].bytes;
        return true;
    };
    int polls = 0;
    size_t reads_at_cancel = 0;
    const CancelCallback cancel = [&] {
        // The first poll makes `polls` 1, so a cancel_at of 0 is never met. True is answered once;
        // a decoder that polls again gets false and fails the poll count below.
        if (++polls != cancel_at) return false;
        reads_at_cancel = d.reads;
        return true;
    };
    bool cancelled = false;
    std::string error;
    // Cancellation is not an error: the call must still return true and report it through
    // `cancelled`.
    EXPECT_TRUE(decode_wal_windows(validation.accepted, read, piece_pages, builder, d.result,
                                   cancel, cancelled, error))
        << error;
    // A run that finishes before poll number cancel_at must not report itself cancelled.
    EXPECT_EQ(cancelled, cancel_at != 0 && polls >= cancel_at);
    if (cancelled) {
        EXPECT_EQ(polls, cancel_at);
        EXPECT_EQ(d.reads, reads_at_cancel);  // nothing read once cancel answered
    }
    return d;
}

// Local and artifact ids are part of the key, so pieces must also number their evidence as whole
// windows do. std::tie holds references, so the key is valid only while `e` lives.
auto record_key(const WalRecordEvidence& e) {
    return std::tie(e.local_id, e.island_id, e.system_id, e.timeline, e.start, e.end, e.prev,
                    e.total_length, e.transaction_id, e.resource_manager, e.info, e.stored_crc,
                    e.crossed_page, e.artifact_ids);
}
auto island_key(const WalIslandEvidence& e) {
    return std::tie(e.local_id, e.system_id, e.timeline, e.start, e.end, e.record_count);
}
// record_id is included, so a block reference must belong to the same numbered record in both
// runs.
auto ref_key(const WalBlockRefEvidence& e) {
    return std::tie(e.local_id, e.record_id, e.system_id, e.timeline, e.end, e.block_id,
                    e.tablespace_oid, e.database_oid, e.relation_number, e.fork, e.block_number,
                    e.has_image, e.apply_image, e.has_data, e.will_init, e.same_relation,
                    e.image_length, e.hole_offset, e.hole_length, e.image_info);
}
auto counters(const S2aEvidenceResult& r) {
    return std::make_tuple(r.isolated_wal_chains, r.wal_crc_failures, r.wal_continuation_failures,
                           r.wal_decode_failures, r.wal_previous_chain_failures);
}

// Sizes are asserted before the loops so that `b` is not indexed past its end. A failed assertion
// leaves this function, not the calling test.
void expect_same(const Decoded& a, const Decoded& b) {
    EXPECT_EQ(counters(a.result), counters(b.result));
    ASSERT_EQ(a.bundle.islands.size(), b.bundle.islands.size());
    for (size_t i = 0; i < a.bundle.islands.size(); ++i)
        EXPECT_EQ(island_key(a.bundle.islands[i]), island_key(b.bundle.islands[i]));
    ASSERT_EQ(a.bundle.records.size(), b.bundle.records.size());
    for (size_t i = 0; i < a.bundle.records.size(); ++i)
        EXPECT_EQ(record_key(a.bundle.records[i]), record_key(b.bundle.records[i]));
    ASSERT_EQ(a.bundle.block_refs.size(), b.bundle.block_refs.size());
    for (size_t i = 0; i < a.bundle.block_refs.size(); ++i)
        EXPECT_EQ(ref_key(a.bundle.block_refs[i]), ref_key(b.bundle.block_refs[i]));
}

TEST(S2aWalWindows, PiecesGiveTheWholeWindowsEvidenceAndBreaksLoseOnlyTheirPages) {
    const std::string clean = joined_segments("wal_pglz");
    ASSERT_GT(clean.size(), 2048 * kPage) << "the cluster's WAL no longer crosses a segment";
    const WalDecodeResult server =
        decode_wal_records(reinterpret_cast<const uint8_t*>(clean.data()), clean.size(), true);
    ASSERT_TRUE(server.decode_diagnostics.empty());
    // A second segment file may exist without records of its own, so the test asks for a record
    // starting at 0x2000000 or later, which is 0x1000000 plus 2048 pages.
    ASSERT_TRUE(std::any_of(server.records.begin(), server.records.end(), [](const WalRecord& r) {
        return r.start_position >= kFirstSegment + 2048 * kPage;
    }));
    std::string broken = clean;
    const std::set<size_t> breaks = cut_breaks(broken);
    ASSERT_GE(breaks.size(), 200u);

    struct Case {
        const char* name;
        const std::string* bytes;
    };
    for (const Case& c : {Case{"as written", &clean}, Case{"with breaks", &broken}}) {
        SCOPED_TRACE(c.name);
        // Piece size 0 asks for whole windows; this run is the reference for the two piece sizes.
        const Decoded whole = decode(*c.bytes, 0);
        for (size_t piece : {1, 16}) {
            SCOPED_TRACE(piece);
            const Decoded pieces = decode(*c.bytes, piece);
            expect_same(whole, pieces);
            size_t pages = 0;
            for (size_t p = 0; (p + 1) * kPage <= c.bytes->size(); ++p)
                pages += is_wal_page(*c.bytes, p);
            // Pieces may reread pages where they meet, but the total must stay below two reads per
            // WAL page.
            EXPECT_LT(pieces.reads, 2 * pages);
        }

        // Every record the server wrote on pages no break touches is evidence, exactly as
        // written, and nothing else is.
        std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint32_t, uint32_t>> published;
        for (const WalRecordEvidence& e : whole.bundle.records)
            published.insert({e.start, e.end, e.prev, e.transaction_id, e.stored_crc});
        size_t intact = 0;
        std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint32_t, uint32_t>> written;
        for (const WalRecord& r : server.records) {
            written.insert({r.start_position, r.next_position, r.xl_prev, r.xl_xid, r.xl_crc});
            bool touched = false;
            // The last byte is next_position - 1, so a record that ends on a page boundary does
            // not touch the next page. One from 0x1001FF0 to 0x1002030 covers pages 2048 and 2049,
            // looked up in `breaks` as 0 and 1.
            for (uint64_t page = r.start_position / kPage; page <= (r.next_position - 1) / kPage;
                 ++page) {
                touched |= c.bytes == &broken && breaks.count(page - kFirstSegment / kPage) != 0;
            }
            if (touched) continue;
            ++intact;
            EXPECT_EQ(
                published.count({r.start_position, r.next_position, r.xl_prev, r.xl_xid, r.xl_crc}),
                1u)
                << std::hex << r.start_position;
        }
        // Guards the loop above: if the breaks touched nearly all records, it would have checked
        // next to nothing.
        EXPECT_GT(intact, server.records.size() / 3);
        // The other direction: a published record whose position, link, xid or CRC differs from
        // the server's is not in `written`.
        for (const auto& key : published) EXPECT_EQ(written.count(key), 1u) << std::get<0>(key);
        if (c.bytes == &broken) {
            EXPECT_GE(whole.result.isolated_wal_chains, 150);
            EXPECT_GT(whole.result.wal_crc_failures, 0);
            EXPECT_GT(whole.result.wal_continuation_failures, 0);
        } else {
            EXPECT_EQ(published.size(), server.records.size());
            EXPECT_EQ(counters(whole.result), std::make_tuple(0, 0, 0, 0, 0));
        }
    }
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

TEST(S2aWalWindows, CancelStopsBetweenPieces) {
    const std::string bytes = joined_segments("fresh");
    // Reads of an uncancelled run with the same piece size, the bound for the runs below.
    const size_t whole_reads = decode(bytes, 1).reads;
    for (int at : {1, 2, 50, 400}) {
        SCOPED_TRACE(at);
        const Decoded d = decode(bytes, 1, at);
        // Also shows that poll number `at` was reached, since a run that ended earlier would have
        // read as much as the whole.
        EXPECT_LT(d.reads, whole_reads);
        // Pieces of one page: each poll after the first follows one more piece's records.
        EXPECT_LE(d.reads, static_cast<size_t>(at) * 4);
    }
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// One break cut into the fresh cluster's segment, and exactly what it costs: the counters and
// the records lost (those starting in [lost_from, lost_to)); every other record is evidence.
TEST(S2aWalWindows, EachKindOfBreakCostsExactlyItsRecords) {
    const std::string clean = joined_segments("fresh");
    const WalDecodeResult server =
        decode_wal_records(reinterpret_cast<const uint8_t*>(clean.data()), clean.size(), true);
    ASSERT_TRUE(server.decode_diagnostics.empty());
    auto page_of = [](uint64_t position) { return (position - kFirstSegment) / kPage; };
    auto starts_continued = [&](size_t page) {
        return (static_cast<uint8_t>(clean[page * kPage + 2]) & 1) != 0;
    };
    // A record lying wholly inside a page that its successor begins with a continuation.
    const WalRecord* inside = nullptr;
    // Takes the first record that fits. A length above 64 puts byte 30 inside it, past the 24-byte
    // record header, and the two continued pages after it are needed by the case that damages page
    // k + 1.
    for (const WalRecord& r : server.records) {
        const size_t page = page_of(r.start_position);
        if (page >= 20 && !r.crossed_page && r.xl_tot_len > 64 && starts_continued(page + 1) &&
            starts_continued(page + 2)) {
            inside = &r;
            break;
        }
    }
    size_t plain = 20;  // a page that begins with a record of its own
    while (starts_continued(plain)) ++plain;
    // Must come before `inside` is used. It points into server.records, which stays unchanged for
    // the rest of the test.
    ASSERT_NE(inside, nullptr);
    const size_t k = page_of(inside->start_position);
    const uint64_t page_k = kFirstSegment + k * kPage;

    // One break with its cost. The lost range is half-open in WAL positions: 0, 0 loses nothing,
    // and 0, UINT64_MAX loses every record.
    struct Case {
        const char* name;
        std::function<void(std::string&)> cut;
        int isolated, crc_failures;  // crc_failures -1: at least one
        int islands;
        uint64_t lost_from, lost_to;
    };
    // A zeroed page costs the records that start on it: with `plain` 20 that is 0x1028000 up to
    // 0x102A000, leaving an island on either side. A bad CRC costs the rest of page k, since
    // decoding resumes with the first record that starts on page k + 1. If that page's
    // continuation is damaged too, its records go as well, yet the islands remain two. Without the
    // segment's first page nothing is published and no counter for isolated chains moves.
    const Case cases[] = {
        {"as written", [](std::string&) {}, 0, 0, 1, 0, 0},
        {"zero tail",
         [&](std::string& b) {
             std::fill(b.begin() + plain * kPage + 24, b.begin() + (plain + 1) * kPage, '\0');
         },
         1, 0, 2, kFirstSegment + plain * kPage, kFirstSegment + (plain + 1) * kPage},
        {"flipped CRC",
         [&](std::string& b) { b[inside->start_position - kFirstSegment + 30] ^= 0x01; }, 1, 1, 2,
         inside->start_position, page_k + kPage},
        {"flipped CRC, then a window that keeps no record",
         [&](std::string& b) {
             b[inside->start_position - kFirstSegment + 30] ^= 0x01;
             b[(k + 1) * kPage + 16] = static_cast<char>(b[(k + 1) * kPage + 16] + 8);
         },
         2, -1, 2, inside->start_position, page_k + 2 * kPage},
        {"segment without its first page",
         [](std::string& b) { std::fill(b.begin(), b.begin() + kPage, '\0'); }, 0, 0, 0, 0,
         UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = clean;
        c.cut(bytes);
        const Decoded d = decode(bytes, 16);
        EXPECT_EQ(d.result.isolated_wal_chains, c.isolated);
        if (c.crc_failures >= 0) {
            EXPECT_EQ(d.result.wal_crc_failures, c.crc_failures);
        } else {
            // With two breaks side by side, the failure may be counted as a CRC or as a decode
            // failure, so the sum is tested.
            EXPECT_GE(d.result.wal_crc_failures + d.result.wal_decode_failures, 1);
        }
        EXPECT_EQ(d.bundle.islands.size(), static_cast<size_t>(c.islands));
        std::set<uint64_t> published;
        for (const WalRecordEvidence& e : d.bundle.records) published.insert(e.start);
        size_t expected = 0;
        for (const WalRecord& r : server.records) {
            const bool lost = r.start_position >= c.lost_from && r.start_position < c.lost_to;
            EXPECT_EQ(published.count(r.start_position), lost ? 0u : 1u)
                << std::hex << r.start_position;
            expected += !lost;
        }
        // The loop above looks up just the server's positions; equal totals rule out a record
        // published at any other start.
        EXPECT_EQ(published.size(), expected);
    }
}

}  // namespace
}  // namespace zediz::internal
