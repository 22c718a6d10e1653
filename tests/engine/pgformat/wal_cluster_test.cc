// WAL of the real clusters against pg_walinspect: every record's positions, identity and
// length, every block reference, uncompressed images byte for byte; PostgreSQL 15 pages.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pgformat/page_header.h"
#include "pgformat/wal_record.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Size of one WAL file. It turns a file's number into its start address and bounds the range of
// addresses that belong to that file.
constexpr std::uint64_t kSegment = 16 * 1024 * 1024;

// Indexed by the record's resource manager id, so the order is fixed: 0 is XLOG, 10 is Heap, 21 is
// LogicalMessage. The spelling must equal the server's text, since the two are compared as
// strings.
const char* const kRmgrNames[] = {
    "XLOG",  "Transaction", "Storage", "CLOG",     "Database", "Tablespace",        "MultiXact",
    "RelMap", "Standby",    "Heap2",   "Heap",     "Btree",    "Hash",              "Gin",
    "Gist",  "Sequence",    "SPGist",  "BRIN",     "CommitTs", "ReplicationOrigin", "Generic",
    "LogicalMessage"};

// The start is the WAL address of the file's first byte, so a page at file offset off should carry
// the address start + off.
struct Segment {
    std::filesystem::path path;
    std::uint64_t start;
};

// A segment name is 24 hex digits: timeline, high 32 bits of the address, and segment number
// within those 4 GB, 8 digits each. For 000000010000000000000003 the start is 3 * 16 MiB =
// 0x3000000. The timeline is not used.
std::vector<Segment> segments(const std::string& cluster) {
    std::vector<Segment> out;
    for (const auto& e : std::filesystem::directory_iterator(pg16_data(cluster) / "pg_wal")) {
        const std::string name = e.path().filename().string();
        // Skips the other entries of pg_wal, such as the archive_status directory and timeline
        // history files, whose names would not parse as addresses.
        if (name.size() != 24 || name.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
        const std::uint64_t log = std::stoull(name.substr(8, 8), nullptr, 16);
        const std::uint64_t seg = std::stoull(name.substr(16, 8), nullptr, 16);
        out.push_back({e.path(), (log << 32) + seg * kSegment});
    }
    // Directory iteration has no defined order, and live_pages joins the files in the order given
    // here.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.start < b.start; });
    return out;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    const std::string s = read_binary(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The server's view of one block reference comes from two outputs, joined under the key of record
// start and block id.
struct OracleBlock {
    TsvRow row;          // wal_blocks.tsv
    std::string hole;    // "offset: O, length: L" from the record's block_ref text
};

class WalOfCluster : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so clusters of another server
        // version never reach the oracle files.
        if (pg16_meta(GetParam()).at("server") != "16") GTEST_SKIP() << "no WAL oracle";
    }
};

// Pages of every segment that lie in the segment's own address range (the written part and
// zero pages after it; stale pages of a recycled file are left out), in address order.
std::vector<std::uint8_t> live_pages(const std::vector<Segment>& segs) {
    std::vector<std::uint8_t> out;
    for (const Segment& s : segs) {
        const auto bytes = file_bytes(s.path);
        for (std::size_t off = 0; off + 8192 <= bytes.size(); off += 8192) {
            // The page address sits at byte 8 of the page header. page_lsn reads the high 32 bits
            // first, but this field is a little-endian 64-bit number with the low half first, so
            // the halves arrive exchanged. Address 0x1_02000000 is read as 0x02000000_00000001 and
            // swapped back.
            const std::uint64_t addr = page_lsn(bytes.data() + off + 8, 8);
            const std::uint64_t swapped = (addr >> 32) | (addr << 32);  // xlp_pageaddr is a plain u64
            // The first page with a foreign address ends this segment, and the loop goes on with
            // the next file.
            if (swapped != s.start + off) break;
            out.insert(out.end(), bytes.begin() + off, bytes.begin() + off + 8192);
        }
    }
    return out;
}

TEST_P(WalOfCluster, RecordsAndBlockReferencesEqualPgWalinspect) {
    const std::string cluster = GetParam();
    const auto dir = pg16_cluster(cluster) / "oracle";
    std::map<std::uint64_t, TsvRow> oracle;
    // std::move is only a cast here; the row is emptied by the assignment itself, after the key
    // has been parsed from its first column.
    for (TsvRow& r : read_tsv(dir / "wal_records.tsv")) oracle[parse_lsn(*r[0])] = std::move(r);
    std::map<std::pair<std::uint64_t, int>, OracleBlock> blocks;
    for (TsvRow& r : read_tsv(dir / "wal_blocks.tsv")) {
        blocks[{parse_lsn(*r[0]), std::stoi(*r[1])}].row = std::move(r);
    }
    for (const auto& [start, r] : oracle) {
        if (!r[9]) continue;
        const std::string& text = *r[9];
        // "blkref #N: rel ... (FPW); hole: offset: O, length: L[, compression saved: ...]"
        for (std::size_t pos = text.find("blkref #"); pos != std::string::npos;) {
            const std::size_t next = text.find("blkref #", pos + 8);
            // When no further reference follows, the count is npos and substr runs to the end of
            // the text.
            const std::string ref = text.substr(pos, next == std::string::npos ? next : next - pos);
            const std::size_t hole = ref.find("; hole: ");
            if (hole != std::string::npos && ref.find("(FPW") != std::string::npos) {
                const std::size_t from = hole + 8;
                // Stops at the first character that cannot belong to "offset: O, length: L", such
                // as the 'c' of "compression saved". That leaves a trailing comma and space, which
                // are trimmed below so the text can be compared exactly.
                std::size_t to = ref.find_first_not_of("offsetlngh: 0123456789,", from);
                std::string value = ref.substr(from, to == std::string::npos ? to : to - from);
                while (!value.empty() && (value.back() == ' ' || value.back() == ',')) value.pop_back();
                // The 8 characters of "blkref #" are skipped, and stoi stops at the colon after
                // the number.
                blocks[{start, std::stoi(ref.substr(8))}].hole = value;
            }
            pos = next;
        }
    }
    // Guards against an empty or tiny oracle, with which the comparisons below would prove little.
    ASSERT_GT(oracle.size(), 100u);

    const auto segs = segments(cluster);
    // All segments go in as one buffer, so a record that runs over a file boundary can be put
    // together.
    const WalDecodeResult result = decode_wal_buffer(live_pages(segs));
    EXPECT_TRUE(result.inventory_diagnostics.empty());
    std::size_t matched = 0, crossed = 0, images = 0, compared_images = 0, compressed = 0;
    for (const WalRecord& rec : result.records) {
        // A record unknown to the oracle is accepted only past the last listed start, because the
        // server may have written more after the listing. One in the middle is an error.
        const auto it = oracle.find(rec.start_position);
        if (it == oracle.end()) {
            EXPECT_GT(rec.start_position, oracle.rbegin()->first) << "record the server did not list";
            continue;
        }
        const TsvRow& o = it->second;
        ++matched;
        crossed += rec.crossed_page;
        // Resource manager 0 with info 0x40 is the segment switch. The low four bits of xl_info
        // are masked off because they are flags and not part of the record type.
        const bool is_switch = rec.xl_rmid == 0 && (rec.xl_info & 0xF0) == 0x40;
        if (!is_switch) {  // the server moves past a switch to the next segment
            EXPECT_EQ(rec.next_position, parse_lsn(*o[1])) << *o[0];
        }
        EXPECT_EQ(rec.xl_prev, parse_lsn(*o[2])) << *o[0];
        EXPECT_FALSE(rec.prev_link_unverified);
        EXPECT_EQ(std::to_string(rec.xl_xid), *o[3]) << *o[0];
        // Must be an ASSERT, since the next line uses the id as an index into the 22 names.
        ASSERT_LT(rec.xl_rmid, 22) << *o[0];
        EXPECT_EQ(kRmgrNames[rec.xl_rmid], *o[4]) << *o[0];
        EXPECT_EQ(std::to_string(rec.xl_tot_len), *o[6]) << *o[0];
        EXPECT_EQ(std::to_string(rec.main_data.size()), *o[7]) << *o[0];
        // The server reports one total for all images of a record, counted as stored: a compressed
        // image adds its compressed length, and a block without an image adds nothing.
        std::uint64_t fpi = 0;
        for (const WalBlockRef& b : rec.block_refs) fpi += b.has_image ? b.image_length : 0;
        EXPECT_EQ(std::to_string(fpi), *o[8]) << *o[0];
        EXPECT_EQ(rec.computed_crc, rec.xl_crc);
        for (const WalBlockRef& b : rec.block_refs) {
            const auto bi = blocks.find({rec.start_position, b.block_id});
            ASSERT_NE(bi, blocks.end()) << *o[0] << " block " << int(b.block_id);
            const TsvRow& ob = bi->second.row;
            EXPECT_EQ(std::to_string(b.tablespace), *ob[2]);
            EXPECT_EQ(std::to_string(b.database), *ob[3]);
            EXPECT_EQ(std::to_string(b.relfilenumber), *ob[4]);
            EXPECT_EQ(std::to_string(b.fork), *ob[5]);
            EXPECT_EQ(std::to_string(b.block_number), *ob[6]);
            EXPECT_EQ(std::to_string(b.data_length), *ob[7]);
            EXPECT_EQ(b.has_image, ob[9].has_value()) << *o[0];
            if (!b.has_image) continue;
            ++images;
            EXPECT_EQ(std::to_string(b.image_length), *ob[8]);
            // Rebuilds the server's array text, so the order of the tests matters. Info 0x03 gives
            // "{HAS_HOLE,APPLY,", loses the last comma and becomes "{HAS_HOLE,APPLY}". With no
            // flag set the opening brace must stay, hence the size check.
            std::string flags = "{";
            if (b.image_info & 0x01) flags += "HAS_HOLE,";
            if (b.image_info & 0x02) flags += "APPLY,";
            if (b.image_info & 0x04) flags += "COMPRESS_PGLZ,";
            if (b.image_info & 0x08) flags += "COMPRESS_LZ4,";
            if (b.image_info & 0x10) flags += "COMPRESS_ZSTD,";
            if (flags.size() > 1) flags.pop_back();
            flags += "}";
            EXPECT_EQ(flags, *ob[9]) << *o[0];
            EXPECT_EQ(bi->second.hole, "offset: " + std::to_string(b.image_hole_offset) +
                                           ", length: " + std::to_string(b.image_hole_length))
                << *o[0];
            // 0x1C joins the three compression bits. For such an image only the lengths, flags and
            // hole are compared, because its stored bytes are not page bytes.
            if (b.image_info & 0x1C) {
                ++compressed;
                continue;
            }
            // The server shows the restored page: the stored bytes with the hole filled.
            std::vector<std::uint8_t> page(b.image.begin(), b.image.begin() + b.image_hole_offset);
            // Puts the left-out hole back as zeros. With a hole of 7000 bytes at offset 100, the
            // page is 100 stored bytes, 7000 zeros and the last 1092 stored bytes, 8192 together.
            page.insert(page.end(), b.image_hole_length, 0);
            page.insert(page.end(), b.image.begin() + b.image_hole_offset, b.image.end());
            ASSERT_TRUE(ob[10].has_value());
            const std::string& hex = *ob[10];
            // Two hex digits stand for one byte. The loop below reads hex at 2 * i + 1 without a
            // check of its own, so a wrong length must stop the test here.
            ASSERT_EQ(hex.size(), 2 * page.size());
            std::vector<std::uint8_t> want(page.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                // Accepts digits and lower-case letters only, as the server's hex text has them:
                // "3f" becomes 3 << 4 | 15 = 63.
                auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
                want[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
            }
            EXPECT_TRUE(page == want) << *o[0] << " block " << int(b.block_id);
            ++compared_images;
        }
    }
    EXPECT_EQ(matched, oracle.size()) << "every record the server listed was decoded";
    // These counts make sure the cluster really exercised images and records that cross a page, so
    // the checks inside the loops cannot pass by never running.
    EXPECT_GT(images, 0u);
    EXPECT_GT(compared_images, 0u);
    EXPECT_GT(crossed, 0u);
    if (cluster == "wal_pglz") {
        EXPECT_GT(compressed, 0u);
    }
    const auto meta = pg16_meta(cluster);
    if (meta.at("stop") == "fast") {
        // The zeros after the shutdown checkpoint end the records.
        EXPECT_EQ(result.end_position, parse_lsn(*oracle.rbegin()->second[1]));
    }
}

// Here each file is decoded alone, with the pages live_pages would drop. Records from stale pages
// carry addresses outside the file's own range and are left out of the count, as are those past
// the oracle's end.
TEST_P(WalOfCluster, EachWholeSegmentFileDecodesItsOwnRecordsStalePagesIncluded) {
    const std::string cluster = GetParam();
    std::map<std::uint64_t, TsvRow> oracle;
    for (TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "wal_records.tsv")) {
        oracle[parse_lsn(*r[0])] = std::move(r);
    }
    std::size_t matched = 0, files = 0;
    for (const Segment& s : segments(cluster)) {
        const WalDecodeResult result = decode_wal_buffer(file_bytes(s.path));
        ++files;
        for (const WalRecord& rec : result.records) {
            if (rec.start_position < s.start || rec.start_position >= s.start + kSegment) continue;
            const auto it = oracle.find(rec.start_position);
            if (it == oracle.end()) continue;  // beyond the oracle's end
            EXPECT_EQ(std::to_string(rec.xl_tot_len), *it->second[6]);
            ++matched;
        }
        for (const WalPageEntry& page : result.pages) {
            EXPECT_EQ(classify_block(page.page.data(), page.page.size()), BlockKind::wal_page);
        }
    }
    EXPECT_GT(files, 0u);
    // At most the one record per file that continues into the next file is missing.
    EXPECT_GE(matched + files, oracle.size());
}

// The cluster name becomes the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Clusters, WalOfCluster, ::testing::ValuesIn(pg16_cluster_names()),
                         [](const auto& info) { return info.param; });

TEST(WalOfSwitchedSegment, ZeroTailAfterTheSwitchEndsTheRecords) {
    std::uint64_t switch_at = 0;
    for (const TsvRow& r : read_tsv(pg16_cluster("wal_pglz") / "oracle" / "wal_records.tsv")) {
        // Keeps the last switch in the listing if there are several.
        if (*r[4] == "XLOG" && *r[5] == "SWITCH") switch_at = parse_lsn(*r[0]);
    }
    ASSERT_NE(switch_at, 0u) << "pg_switch_wal() wrote a switch record";
    for (const Segment& s : segments("wal_pglz")) {
        if (switch_at < s.start || switch_at >= s.start + kSegment) continue;
        const WalDecodeResult result = decode_wal_buffer(file_bytes(s.path));
        ASSERT_FALSE(result.records.empty());
        const WalRecord& last = result.records.back();
        EXPECT_EQ(last.start_position, switch_at);
        // A switch record is a bare 24-byte header with no data, so decoding ends right after it
        // and not at the next segment, where the server's own end position points.
        EXPECT_EQ(last.next_position, switch_at + 24);
        EXPECT_EQ(result.end_position, switch_at + 24);
        EXPECT_TRUE(result.decode_diagnostics.empty());
        // The counters are summed, so one zero result shows that none of them moved.
        EXPECT_EQ(result.assembly_errors + result.crc_mismatches + result.decode_failures +
                      result.prev_link_mismatches, 0u);
        return;
    }
    FAIL() << "no segment holds the switch record";
}

TEST(WalOfPg15, PagesAreFlaggedAsAnotherMajorAndNeverDecoded) {
    std::size_t flagged = 0;
    for (const Segment& s : segments("pg15_lz4")) {
        const auto bytes = file_bytes(s.path);
        for (std::size_t off = 0; off + 8192 <= bytes.size(); off += 8192) {
            const std::uint8_t* page = bytes.data() + off;
            // Selects the pages by their first two bytes, 0xD110 as a little-endian number,
            // independently of the function under test.
            if (page[0] == 0x10 && page[1] == 0xD1) {
                EXPECT_TRUE(is_other_major_wal_page(page, 8192)) << s.path << " @" << off;
                EXPECT_NE(classify_block(page, 8192), BlockKind::wal_page);
                ++flagged;
            }
        }
        const WalDecodeResult result = decode_wal_buffer(bytes);
        EXPECT_EQ(result.page_count(), 0u);
        EXPECT_TRUE(result.records.empty());
        EXPECT_EQ(result.decode_diagnostics,
                  std::vector<std::string>{"WAL page inventory is not parseable"});
    }
    // Without this the loop could find no such page and the test would still pass.
    EXPECT_GT(flagged, 100u);
}

}  // namespace
}  // namespace zediz::internal
