// The stage-1 and stage-2a stores over real PostgreSQL 16 data: heap pages and WAL pages cut
// with dd out of the heap_types fixture cluster, and WAL evidence decoded from those WAL pages
// (decode_wal_buffer) linking each heap page to the record whose end equals its pd_lsn,
// cross-checked with the server's own pg_get_wal_records_info and pg_get_wal_block_info.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pgformat/wal_record.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr char kCluster[] = "heap_types";
// The file name's last eight hex digits are segment number 1, and with 16 MB segments the file
// therefore starts at WAL position 1 * 0x1000000. An offset inside the file is a WAL position
// minus this value.
constexpr uint64_t kSegmentStart = 0x1000000;  // 000000010000000000000001
constexpr uint64_t kSegmentSize = 0x1000000;

// Each char goes through uint8_t first, because a signed char of 0x80 or more would sign-extend
// and set the upper bits. The bytes 13 D1 05 00 give 0x0005D113. Nothing checks the index, so the
// caller must have four bytes from at.
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
// Low word first, as the WAL page address is stored. It does not fit pd_lsn, whose high word comes
// first; SetUp puts that one together from two le32 calls.
uint64_t le64(const std::string& b, size_t at) { return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32; }

// One record as the server lists it. The test compares prev, xid and length with the decoded
// record and takes end from here as the value a heap page's pd_lsn must equal.
struct OracleRecord {
    uint64_t start = 0, end = 0, prev = 0;
    uint32_t xid = 0, length = 0;
    std::string rmgr;
};
// One block reference as the server lists it. It belongs to the record whose start equals
// record_start, and block_id tells the references of one record apart.
struct OracleBlock {
    uint64_t record_start = 0;
    uint32_t block_id = 0, spc = 0, db = 0, rel = 0, fork = 0, block = 0, data_length = 0, fpi_length = 0;
};
// A heap page tied to the record that last stamped it. Both pointers lead into the fixture's own
// containers, so they hold only while records and blocks stay alive and blocks does not grow.
struct HeapPage {
    std::filesystem::path file;
    uint32_t relfilenode = 0;
    uint32_t block = 0;
    uint64_t pd_lsn = 0;
    const OracleRecord* record = nullptr;
    const OracleBlock* ref = nullptr;
};

// Drops the line end of CLI output so that the value can be used as a path. Text without a newline
// comes back whole, since substr then gets npos as its length.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Copies one 8192-byte page and returns the digest of the copy. The offset must be a multiple of
// 8192, because dd skips whole blocks: 16384 becomes skip=2, and a remainder would be dropped by
// the division.
std::string dd_cut(const std::filesystem::path& from, uint64_t offset, const std::filesystem::path& to) {
    const auto result = run_command("dd if=" + shell_quote(from.string()) + " of=" + shell_quote(to.string()) +
                                    " bs=8192 skip=" + std::to_string(offset / 8192) + " count=1 status=none");
    EXPECT_EQ(result.exit_code, 0);
    return sha256sum_of(to);
}

// Loads the server's account of the WAL and picks the heap pages that can be traced to one record
// in the first segment. The test body then rebuilds the same links from the raw pages and compares
// them.
class RealWalEvidence : public ::testing::Test {
protected:
    // The order matters: records and blocks must be complete before the page search, which looks
    // pages up in the one and keeps pointers into the other.
    void SetUp() override {
        const auto oracle = pg16_cluster(kCluster) / "oracle";
        ASSERT_TRUE(std::filesystem::exists(oracle)) << "fixture cluster missing";
        std::ifstream control(oracle / "control.csv");
        std::string header, values;
        std::getline(control, header);
        std::getline(control, values);
        // Takes the third field of the second line: the inner find gives the first comma, the
        // outer one the second, and stoull stops at the first character that is no digit.
        system_id = std::stoull(values.substr(values.find(',', values.find(',') + 1) + 1));
        for (const TsvRow& r : read_tsv(oracle / "wal_records.tsv")) {
            // The initializer follows the struct's order, not the file's: column 6, the length,
            // goes before column 4, the resource manager name. The casts are needed because braces
            // refuse the narrowing from unsigned long.
            OracleRecord rec{parse_lsn(*r[0]), parse_lsn(*r[1]), parse_lsn(*r[2]),
                             static_cast<uint32_t>(std::stoul(*r[3])), static_cast<uint32_t>(std::stoul(*r[6])), *r[4]};
            // Keyed by the end because a page's pd_lsn holds the end of the record that changed
            // it, so the page search is a single lookup.
            records[rec.end] = rec;
        }
        for (const TsvRow& r : read_tsv(oracle / "wal_blocks.tsv")) {
            OracleBlock b;
            b.record_start = parse_lsn(*r[0]);
            b.block_id = std::stoul(*r[1]);
            b.spc = std::stoul(*r[2]);
            b.db = std::stoul(*r[3]);
            b.rel = std::stoul(*r[4]);
            b.fork = std::stoul(*r[5]);
            b.block = std::stoul(*r[6]);
            b.data_length = std::stoul(*r[7]);
            b.fpi_length = std::stoul(*r[8]);
            blocks.push_back(b);
        }
        // Heap pages of the user tables whose pd_lsn is the end of a record that references them.
        for (const TsvRow& r : read_tsv(oracle / "16384" / "relations.tsv")) {
            // Only ordinary tables of the public schema are used; indexes and catalog tables are
            // passed over.
            if (*r[1] != "public" || *r[3] != "r") continue;
            const auto file = pg16_data(kCluster) / *r[6];
            const std::string bytes = read_binary(file);
            // The limit of six counts pages over all the tables together, not per table.
            for (size_t block = 0; block * 8192 < bytes.size() && pages.size() < 6; ++block) {
                HeapPage page{file, static_cast<uint32_t>(std::stoul(*r[5])), static_cast<uint32_t>(block)};
                // pd_lsn is two little-endian words with the high one first: 00 00 00 00 28 4F 9A
                // 01 gives 0x19A4F28. Reading it with le64 would swap the halves.
                page.pd_lsn = (uint64_t(le32(bytes, block * 8192)) << 32) | le32(bytes, block * 8192 + 4);
                const auto record = records.find(page.pd_lsn);
                // The record must lie wholly inside the one segment file the test cuts from; a
                // record that starts or ends elsewhere could not be rebuilt from it.
                if (record == records.end() || record->second.start < kSegmentStart ||
                    record->second.end >= kSegmentStart + kSegmentSize) {
                    continue;
                }
                // A matching end alone is not enough: the record must also name this relation and
                // block in the main fork (0). Otherwise ref stays null and the page is dropped.
                for (const OracleBlock& b : blocks) {
                    if (b.record_start == record->second.start && b.rel == page.relfilenode && b.block == block &&
                        b.fork == 0) {
                        page.record = &record->second;
                        page.ref = &b;
                    }
                }
                if (page.ref != nullptr) pages.push_back(page);
            }
        }
        ASSERT_GE(pages.size(), 2u) << "the fixture lost its WAL-linked heap pages";
    }

    uint64_t system_id = 0;
    std::map<uint64_t, OracleRecord> records;  // by end position
    // HeapPage::ref and the test's ref_local map identify entries by address, so nothing may be
    // added after SetUp has chosen the pages.
    std::vector<OracleBlock> blocks;
    std::vector<HeapPage> pages;
};

// Runs the pages through both stages: cut and seal them, verify the inventory, build evidence from
// the sealed copies, publish it, publish again to see it reused, then damage a stored count and a
// page file. The damage comes last because the earlier checks need an intact store.
TEST_F(RealWalEvidence, CutPagesPassInventoryAndEvidencePublishesAndIsReused) {
    ScanTask task;
    task.begin("G1");
    const auto artifacts = task.folder() / "scan_inventory" / "G1" / "artifacts";
    // dd does not create directories, so the target must exist before the first page is cut.
    std::filesystem::create_directories(artifacts);
    // Cuts one page, registers it and returns the id of its candidate row, not of the artifact
    // row. The name holds ordinal and sector, so pages of different sources at the same sector do
    // not overwrite each other. EXPECT is used because ASSERT cannot return from a lambda that
    // yields a value.
    const auto seal = [&](int64_t source_id, uint32_t ordinal, int64_t sector, const char* kind,
                          const std::filesystem::path& from, uint64_t offset) {
        const std::string name = std::string("ZeDIZ_p_") + std::to_string(ordinal) + "_" + std::to_string(sector) +
                                 "_" + (kind[0] == 'r' ? "r" : "w") + ".page";
        ScanArtifactRow row;
        row.source_id = source_id;
        row.virtual_sector = sector;
        row.candidate_kind = kind;
        row.relative_path = "scan_inventory/G1/artifacts/" + name;
        row.byte_size = 8192;
        row.sha256 = dd_cut(from, offset, artifacts / name);
        EXPECT_TRUE(task.store().seal_scan_artifact("G1", row));
        return task.count("SELECT id FROM scan_candidate WHERE artifact_id=(SELECT id FROM scan_artifact WHERE "
                          "relative_path='" + row.relative_path + "')");
    };
    // Source 0: the WAL segment; sources 1..: the heap files.
    const auto segment = pg16_data(kCluster) / "pg_wal" / "000000010000000000000001";
    const int64_t wal_source = task.add_source("G1", 0);
    // The ordering by position is relied on below, where the pages are joined into one buffer for
    // the decoder.
    std::map<uint64_t, int64_t> wal_candidate_of_page;  // WAL page position -> candidate id
    S2aEvidenceBundle bundle;
    for (const HeapPage& page : pages) {
        // Rounds the start down to its page and walks to the end. A record from 0x1003F80 to
        // 0x1004050 needs the pages at 0x1002000 and 0x1004000; one that ends exactly on a page
        // boundary does not take the next page.
        for (uint64_t at = page.record->start & ~8191ULL; at < page.record->end; at += 8192) {
            // Neighbouring records can share a page, which must be sealed only once.
            if (wal_candidate_of_page.count(at) != 0) continue;
            const uint64_t offset = at - kSegmentStart;
            // Sectors have 512 bytes, so file offset 16384 is sector 32.
            wal_candidate_of_page[at] = seal(wal_source, 0, static_cast<int64_t>(offset / 512), "wal", segment, offset);
        }
    }
    std::map<std::string, int64_t> heap_source;
    std::vector<int64_t> heap_candidates;
    for (const HeapPage& page : pages) {
        if (heap_source.count(page.file.string()) == 0) {
            // Counted before the map is written, since indexing with a new key would itself
            // enlarge it. The first heap file gets ordinal 1 because 0 is the WAL segment.
            const uint32_t ordinal = static_cast<uint32_t>(heap_source.size() + 1);
            heap_source[page.file.string()] = task.add_source("G1", ordinal);
        }
        const int64_t source = heap_source[page.file.string()];
        const uint32_t ordinal = static_cast<uint32_t>(task.count(
            "SELECT ordinal FROM scan_source WHERE id=" + std::to_string(source)));
        // Pushed in the order of pages, so that heap_candidates[i] belongs to pages[i] when the
        // links are built. One 8192-byte block is 16 sectors, and the ULL factor keeps the byte
        // offset from wrapping at 32 bits.
        heap_candidates.push_back(seal(source, ordinal, page.block * 16, "relation", page.file, page.block * 8192ULL));
    }
    task.finish("G1");

    // Every stored digest is the one sha256sum gives for the cut file.
    for (const std::string& line : {task.cli("SELECT relative_path||' '||sha256 FROM scan_artifact")}) {
        size_t at = 0;
        while (at < line.size()) {
            const size_t end = line.find('\n', at);
            const std::string entry = line.substr(at, end - at);
            const size_t blank = entry.find(' ');
            // The first blank splits path from digest, which works because the names built by seal
            // contain no blanks.
            EXPECT_EQ(sha256sum_of(task.folder() / entry.substr(0, blank)), entry.substr(blank + 1));
            at = end + 1;
        }
    }
    std::string state, report, error;
    ASSERT_TRUE(task.store().verify_s1_inventory("G1", state, report, &error)) << error;
    // Both publications below are given this same fingerprint, which ties the evidence to the
    // inventory just verified.
    std::string inventory;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G1", inventory, &error)) << error;

    // Page evidence from the WAL page headers as cut; the page address is the page's position.
    for (const auto& [position, candidate] : wal_candidate_of_page) {
        const std::string bytes = read_file(task.folder() / first_line(task.cli(
                                                "SELECT relative_path FROM scan_artifact WHERE id=" +
                                                std::to_string(candidate))));
        WalPageEvidence e;
        e.artifact_id = candidate;
        e.identity_resolved = true;
        e.system_id = system_id;
        // Offsets follow PostgreSQL's WAL page header: flags at 2, timeline at 4, page address at
        // 8, and at 16 the bytes still owed to a record continued from the page before.
        e.timeline = le32(bytes, 4);
        e.page_addr = le64(bytes, 8);
        e.remaining_bytes = le32(bytes, 16);
        // Bit 0x02 of the flags marks the long header, which the first page of a segment carries.
        e.long_header = (uint8_t(bytes[2]) & 0x02) != 0;
        e.validation_state = "accepted";
        e.reason_token = "wal_page_valid";
        EXPECT_EQ(uint8_t(bytes[0]) | uint8_t(bytes[1]) << 8, 0xD113);  // PostgreSQL 16 XLOG_PAGE_MAGIC
        // The address written in the page must be the one it was cut for, which shows that the
        // offset arithmetic in the sealing loop was right.
        EXPECT_EQ(e.page_addr, position);
        EXPECT_EQ(e.timeline, 1u);
        bundle.page_evidence.push_back(e);
    }
    // Decode the cut WAL pages, in position order, with the format readers.
    std::vector<uint8_t> wal_bytes;
    for (const auto& [position, candidate] : wal_candidate_of_page) {
        const std::string bytes = read_file(task.folder() / first_line(task.cli(
                                                "SELECT relative_path FROM scan_artifact WHERE id=" +
                                                std::to_string(candidate))));
        // The joined pages need not be neighbours in the WAL, so an offset in this buffer says
        // nothing about a record's position.
        wal_bytes.insert(wal_bytes.end(), bytes.begin(), bytes.end());
    }
    const WalDecodeResult decoded = decode_wal_buffer(wal_bytes);
    // The pointers lead into decoded.records, which is const and outlives the map. Lookup by start
    // position makes additional records on the same pages harmless.
    std::map<uint64_t, const WalRecord*> decoded_by_start;
    for (const WalRecord& r : decoded.records) decoded_by_start[r.start_position] = &r;

    std::map<uint64_t, int64_t> record_local;  // by record start
    int64_t next_ref = 1;
    std::map<const OracleBlock*, int64_t> ref_local;
    for (const HeapPage& page : pages) {
        const OracleRecord& r = *page.record;
        // One record can be the last change of several heap pages; its evidence is added once and
        // the later pages share it.
        if (record_local.count(r.start) != 0) continue;
        const auto found = decoded_by_start.find(r.start);
        ASSERT_NE(found, decoded_by_start.end()) << "record at " << r.start << " not decoded";
        const WalRecord& d = *found->second;
        // Equal checksums show that the record was put together completely, also where it
        // continues on a second page.
        EXPECT_EQ(d.xl_crc, d.computed_crc);
        // Short-header pages carry no system identifier; the stage resolves it from the control
        // file, as here.
        EXPECT_TRUE(d.system_identifier == 0 || d.system_identifier == system_id);
        EXPECT_EQ(d.xl_prev, r.prev);
        EXPECT_EQ(d.xl_tot_len, r.length);
        EXPECT_EQ(d.xl_xid, r.xid);
        const int64_t local = static_cast<int64_t>(record_local.size() + 1);
        record_local[r.start] = local;
        // Each record gets an island of its own that spans just that record, so one local number
        // serves as both record and island id.
        bundle.islands.push_back({local, system_id, d.timeline, r.start, r.end, 1});
        WalRecordEvidence rec;
        rec.local_id = local;
        rec.island_id = local;
        rec.system_id = system_id;
        rec.timeline = d.timeline;
        rec.start = d.start_position;
        rec.end = r.end;  // EndRecPtr, what a page's pd_lsn holds
        rec.prev = d.xl_prev;
        rec.total_length = d.xl_tot_len;
        rec.transaction_id = d.xl_xid;
        rec.resource_manager = d.xl_rmid;
        rec.info = d.xl_info;
        rec.stored_crc = d.xl_crc;
        rec.crossed_page = d.crossed_page;
        // The same page walk as in the sealing loop. The two must agree, because indexing the map
        // at an unsealed position would insert a candidate id of 0.
        for (uint64_t at = r.start & ~8191ULL; at < r.end; at += 8192) rec.artifact_ids.push_back(wal_candidate_of_page[at]);
        bundle.records.push_back(rec);
        // The decoded block references are the server's.
        size_t server_refs = 0;
        for (const OracleBlock& b : blocks) server_refs += b.record_start == r.start ? 1 : 0;
        EXPECT_EQ(d.block_refs.size(), server_refs);
        for (const WalBlockRef& b : d.block_refs) {
            WalBlockRefEvidence ref;
            // Numbered through all records, not restarted for each, because the relation links
            // name a reference by this number alone.
            ref.local_id = next_ref++;
            ref.record_id = local;
            ref.system_id = system_id;
            ref.timeline = d.timeline;
            ref.end = r.end;
            ref.block_id = b.block_id;
            ref.tablespace_oid = b.tablespace;
            ref.database_oid = b.database;
            ref.relation_number = b.relfilenumber;
            ref.fork = b.fork;
            ref.block_number = b.block_number;
            ref.has_image = b.has_image;
            ref.apply_image = b.apply_image;
            ref.has_data = b.has_data;
            ref.will_init = b.will_init;
            ref.same_relation = b.same_rel;
            ref.image_length = b.image_length;
            ref.hole_offset = b.image_hole_offset;
            ref.hole_length = b.image_hole_length;
            ref.image_info = b.image_info;
            for (const OracleBlock& o : blocks) {
                // block_id is unique only within a record, so the start position is part of the
                // match.
                if (o.record_start == r.start && o.block_id == b.block_id) {
                    EXPECT_EQ(o.rel, b.relfilenumber);
                    EXPECT_EQ(o.block, b.block_number);
                    EXPECT_EQ(o.spc, b.tablespace);
                    // Keyed by the address of the server's row, the same address HeapPage::ref
                    // holds, so each heap page can find the local number of its decoded reference.
                    ref_local[&o] = ref.local_id;
                }
            }
            bundle.block_refs.push_back(ref);
        }
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        // The server says the record ending at pd_lsn references exactly this block.
        EXPECT_EQ(pages[i].record->end, pages[i].pd_lsn);
        // The tables were read from the listing of database 16384, so the reference must name that
        // database too.
        EXPECT_EQ(pages[i].ref->db, 16384u);
        // Ties the heap candidate to the reference that changed it. A reference the decoder did
        // not yield would show up here as number 0.
        bundle.relation_links.push_back({heap_candidates[i], ref_local[pages[i].ref], pages[i].pd_lsn});
        bundle.rescue_evidence.push_back({heap_candidates[i], pages[i].pd_lsn, 1, "endrecptr_match"});
    }

    std::string s2a_report = "{\"stage\":\"s2a\",\"real\":true}";
    // Starts with the opposite of the expected result, so the check below proves that publishing
    // set it.
    bool reused = true;
    ASSERT_TRUE(task.store().publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, bundle, s2a_report,
                                                    &reused, &error))
        << error;
    EXPECT_FALSE(reused);
    std::string validated;
    ASSERT_TRUE(task.store().validate_s2a_generation("G1", validated, &error)) << error;
    EXPECT_EQ(validated, s2a_report);

    // Re-use: nothing written, seen both by this connection and by another one.
    const int64_t changes = sqlite3_total_changes(task.store().connection());
    const std::string version_before = task.cli("PRAGMA data_version;");
    // Deliberately another report: reuse must replace it with the stored one, so a differing
    // report alone does not lead to a new generation.
    std::string again = "{\"stage\":\"new\"}";
    ASSERT_TRUE(task.store().publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, bundle, again,
                                                    &reused, &error))
        << error;
    EXPECT_TRUE(reused);
    EXPECT_EQ(again, s2a_report);
    EXPECT_EQ(sqlite3_total_changes(task.store().connection()), changes);
    // data_version moves when a different connection commits, so a commit by the store shows up
    // here. Its values can be compared only within one connection, hence both readings use this
    // one.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(task.db_path().c_str(), &other), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM scan_s2_generation", -1, &s, nullptr);
    sqlite3_step(s);
    sqlite3_finalize(s);
    const auto other_version = [&] {
        sqlite3_stmt* v = nullptr;
        sqlite3_prepare_v2(other, "PRAGMA data_version", -1, &v, nullptr);
        sqlite3_step(v);
        const int64_t value = sqlite3_column_int64(v, 0);
        sqlite3_finalize(v);
        return value;
    };
    const int64_t before = other_version();
    ASSERT_TRUE(task.store().publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, bundle, again,
                                                    &reused, &error));
    EXPECT_EQ(other_version(), before);
    sqlite3_close(other);
    EXPECT_FALSE(version_before.empty());

    // One count changed with the sqlite3 CLI.
    task.cli("UPDATE scan_s2_generation SET block_ref_count=block_ref_count+1;");
    EXPECT_FALSE(task.store().validate_s2a_generation("G1", validated, &error));
    EXPECT_EQ(error, "s2a_evidence_integrity_failed");
    EXPECT_TRUE(validated.empty());

    // A flipped byte in one cut artifact.
    const auto one = task.folder() / first_line(task.cli("SELECT relative_path FROM scan_artifact WHERE "
                                                          "candidate_kind='relation' LIMIT 1"));
    std::string bytes = read_file(one);
    // Flipping one bit always changes the byte and leaves the length at 8192, so a size check
    // would pass and only the digest can tell.
    bytes[5000] ^= 0x40;
    write_file(one, bytes);
    EXPECT_FALSE(task.store().verify_s1_inventory("G1", state, report, &error));
    EXPECT_EQ(error, "scan_inventory_artifact_hash_mismatch");
}

}  // namespace
}  // namespace zediz::internal
