/*
 * Builds the database state the rescue stage expects, strictly in order: page files are written
 * and hashed, sealed as artifacts, and the scan generation is finished before its fingerprint is
 * taken and the WAL evidence published. Candidate ids assigned by the store during sealing tie the
 * two halves together, since the evidence refers to pages by them. The LSN in each page's bytes
 * decides which WAL record its references belong to. Store failures surface as non-fatal gtest
 * failures, so the world is returned even then.
 */
#include "support/s2b_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "workstore/s2a_evidence_records.h"

namespace zediz::testing {

// Bytes 8 to 23 of the header stay zero and the body comes from a seeded generator, so equal
// arguments give equal pages and another seed gives different content at the same LSN. An LSN of
// 0x100000028 is stored as 1 followed by 0x28.
std::string s2b_page(uint64_t lsn, uint32_t seed) {
    std::string page(8192, '\0');
    std::mt19937 generator(seed);
    for (size_t i = 24; i < page.size(); ++i) page[i] = static_cast<char>(generator());
    const uint32_t high = static_cast<uint32_t>(lsn >> 32);
    const uint32_t low = static_cast<uint32_t>(lsn);
    std::memcpy(&page[0], &high, 4);
    std::memcpy(&page[4], &low, 4);
    return page;
}

uint64_t s2b_page_lsn(const std::string& page) {
    uint32_t high = 0;
    uint32_t low = 0;
    std::memcpy(&high, page.data(), 4);
    std::memcpy(&low, page.data() + 4, 4);
    return (uint64_t{high} << 32) | low;
}

S2bWorld build_s2b_world(ScanTask& task, const std::vector<S2bPageSpec>& pages,
                         uint64_t non_pg16_wal_pages, const std::string& generation) {
    using namespace zediz::internal;
    S2bWorld w;
    w.generation = generation;
    task.begin(generation);
    w.source_id = task.add_source(generation, 0);
    task.seal(generation, w.source_id, 0, 0, "wal", std::string(8192, 'W'));
    // Every artifact file first, then one sha256sum over all of them, then the seals.
    const std::filesystem::path folder =
        task.folder() / "scan_inventory" / generation / "artifacts";
    std::filesystem::create_directories(folder);
    std::vector<std::string> names;
    for (size_t i = 0; i < pages.size(); ++i) {
        // The first page gets 16, the second 32, and so on. The same formula sets virtual_sector
        // when the rows are sealed, so change both together.
        names.push_back("ZeDIZ_p_0_" + std::to_string(16 * (i + 1)) + "_r.page");
        write_file(folder / names.back(), pages[i].bytes);
    }
    std::map<std::string, std::string> digest_of;
    // Without this guard xargs could start sha256sum with no file names, and it would then hash
    // its standard input.
    if (!pages.empty()) {
        const CommandResult sums =
            run_command("cd " + shell_quote(folder.string()) +
                        " && find . -name '*_r.page' -print0 | xargs -0 sha256sum");
        EXPECT_EQ(sums.exit_code, 0);
        std::istringstream lines(sums.output);
        // A line holds 64 hex digits, two separator characters and "./" from find, so the bare
        // file name starts at offset 68. The map is needed because find returns the files in no
        // set order.
        for (std::string line; std::getline(lines, line);)
            digest_of[line.substr(68)] = line.substr(0, 64);
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        ScanArtifactRow row;
        row.source_id = w.source_id;
        row.virtual_sector = static_cast<int64_t>(16 * (i + 1));
        row.candidate_kind = "relation";
        row.relative_path = "scan_inventory/" + generation + "/artifacts/" + names[i];
        row.byte_size = 8192;
        row.sha256 = digest_of[names[i]];
        EXPECT_TRUE(task.store().seal_scan_artifact(generation, row));
        w.relative_paths.push_back(row.relative_path);
        w.sha256.push_back(row.sha256);
    }
    {
        // Ids are looked up by path because the query has no ORDER BY; going through
        // relative_paths puts candidate_ids back in page order, which the evidence loop indexes by
        // i.
        std::map<std::string, int64_t> id_of;
        std::istringstream ids(
            task.cli("SELECT a.relative_path,c.id FROM scan_candidate c JOIN scan_artifact a ON "
                     "a.id=c.artifact_id WHERE c.generation='" +
                     generation + "';"));
        for (std::string line; std::getline(ids, line);) {
            const size_t bar = line.find('|');
            id_of[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
        }
        for (const std::string& path : w.relative_paths) w.candidate_ids.push_back(id_of[path]);
    }
    // The count goes into the report JSON, where the recount helper later reads it for
    // version_mismatch_suspected.
    EXPECT_TRUE(task.store().finish_scan_generation(
        generation, "complete",
        "{\"stage\":\"s1\",\"known_non_pg16_wal_pages\":" + std::to_string(non_pg16_wal_pages) +
            "}"));
    // Taken once all artifacts are sealed and the generation is finished, then handed to the
    // publish call below.
    std::string inventory;
    task.store().compute_s1_inventory_fingerprint(generation, inventory, nullptr);
    const int64_t wal_candidate =
        task.count("SELECT id FROM scan_candidate WHERE candidate_kind='wal' AND generation='" +
                   generation + "'");

    S2aEvidenceBundle bundle;
    WalPageEvidence page;
    page.artifact_id = wal_candidate;
    page.identity_resolved = true;
    // The single WAL page carries the default system id, even if some references name another;
    // every record still cites this page as its artifact.
    page.system_id = S2bRefSpec{}.system_id;
    page.timeline = 1;
    page.page_addr = 1ULL << 32;
    page.validation_state = "accepted";
    page.reason_token = "wal_page_valid";
    bundle.page_evidence.push_back(page);

    // One record per (system, timeline, end); block references numbered within it.
    std::map<std::tuple<uint64_t, uint32_t, uint64_t>, size_t> records;
    // Holds the next block_id for each record; a new entry starts at 0.
    std::map<size_t, int> per_record;
    std::map<std::tuple<size_t, uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, long>, int64_t>
        refs;
    for (size_t i = 0; i < pages.size(); ++i) {
        const uint64_t lsn = s2b_page_lsn(pages[i].bytes);
        int32_t links = 0;
        for (const S2bRefSpec& ref : pages[i].refs) {
            // Two pages at one LSN share a record if system and timeline agree; a reference on
            // another timeline gets a record of its own.
            const auto key = std::make_tuple(ref.system_id, ref.timeline, lsn);
            auto found = records.find(key);
            if (found == records.end()) {
                WalRecordEvidence r;
                r.local_id = static_cast<int64_t>(bundle.records.size()) + 1;
                r.island_id = 1;
                r.system_id = ref.system_id;
                r.timeline = ref.timeline;
                // The record is laid out backwards from the page's LSN: for 0x1000028 it starts at
                // 0x1000000 and its predecessor at 0xFFFFC8. The length 0x26 rounds up to 0x28 at
                // 8-byte alignment, which matches the distance. An LSN below 0x60 would wrap
                // around.
                r.start = lsn - 0x28;
                r.end = lsn;
                r.prev = lsn - 0x60;
                r.total_length = 0x26;
                r.transaction_id = 740;
                r.resource_manager = 10;
                r.stored_crc = 0xdeadbeef;
                r.artifact_ids = {wal_candidate};
                bundle.records.push_back(r);
                // The map keeps an index, not a pointer, since the vector may move its elements as
                // it grows.
                found = records.emplace(key, bundle.records.size() - 1).first;
            }
            // Pages at one LSN share their record's block references, as stage 2a links them.
            const auto ref_key = std::make_tuple(
                found->second, ref.spc, ref.db, ref.rel, ref.fork, ref.block,
                std::count_if(pages[i].refs.begin(), pages[i].refs.begin() + links,
                              [&](const S2bRefSpec& o) {
                                  return o.spc == ref.spc && o.db == ref.db && o.rel == ref.rel &&
                                         o.fork == ref.fork && o.block == ref.block &&
                                         o.system_id == ref.system_id && o.timeline == ref.timeline;
                              }));
            auto known = refs.find(ref_key);
            if (known == refs.end()) {
                WalBlockRefEvidence b;
                b.local_id = static_cast<int64_t>(bundle.block_refs.size()) + 1;
                b.record_id = bundle.records[found->second].local_id;
                b.system_id = ref.system_id;
                b.timeline = ref.timeline;
                b.end = lsn;
                b.block_id = static_cast<uint8_t>(per_record[found->second]++);
                b.tablespace_oid = ref.spc;
                b.database_oid = ref.db;
                b.relation_number = ref.rel;
                b.fork = ref.fork;
                b.block_number = ref.block;
                b.has_data = true;
                bundle.block_refs.push_back(b);
                known = refs.emplace(ref_key, b.local_id).first;
            }
            // A link is added even when the block reference is reused, so every page keeps its own
            // link count.
            bundle.relation_links.push_back({w.candidate_ids[i], known->second, lsn});
            ++links;
        }
        // Pages without references get a row too, with zero links and "no_wal_match".
        bundle.rescue_evidence.push_back(
            {w.candidate_ids[i], lsn, links, links > 0 ? "endrecptr_match" : "no_wal_match"});
    }
    if (!bundle.records.empty()) {
        // The range runs from the first record created to the last, so it spans them all only if
        // pages are passed in ascending LSN order. Id 1 is the island_id set on each record.
        bundle.islands.push_back({1, S2bRefSpec{}.system_id, 1, bundle.records.front().start,
                                  bundle.records.back().end,
                                  static_cast<int32_t>(bundle.records.size())});
    }
    std::string report = "{\"stage\":\"s2a\"}";
    std::string error;
    EXPECT_TRUE(task.store().publish_s2a_generation(generation, "zediz16.s2a.wal_evidence.v2",
                                                    inventory, bundle, report, nullptr, &error))
        << error;
    return w;
}

}  // namespace zediz::testing
