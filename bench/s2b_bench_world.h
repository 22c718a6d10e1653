/*
 * Builds a small scan workspace on disk through the WorkStore interface, so a benchmark can start
 * at the rescue stage without carving an image or parsing WAL. The caller supplies base pages and
 * a list of claims, and World's constructor turns the claims first into sealed page files and then
 * into WAL records and block references that point back at those files. The two halves meet
 * through artifact numbers, so the order of sealing matters. World owns its temporary folder and
 * deletes it on destruction, so it must outlive any use of the store or its files. The size and
 * time helpers stand apart and describe the calling process.
 */
#pragma once
// What the rescue benchmarks share: a task folder whose stage-1 and stage-2a generations "G1"
// hold given real pages, each copy with its own LSN and one WAL claim per block, ready for the
// rescue stage; and the process's peak and resident sizes. Benchmark code only.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sha256.h"
#include "workstore/s2a_evidence_records.h"
#include "workstore/work_store.h"

namespace zediz::internal::s2b_bench {

namespace fs = std::filesystem;
constexpr uint64_t kSystemId = 7000000000000000001ULL;

// Overwrites the first eight bytes, where a PostgreSQL page header keeps its LSN as two 32-bit
// halves in native byte order, high half first. For lsn 0x100100008 they become 1 and 0x00100008.
// The base must hold at least those eight bytes; the rest is kept as it was.
inline std::string page_of(const std::string& base, uint64_t lsn) {
    std::string page = base;
    const uint32_t high = static_cast<uint32_t>(lsn >> 32);
    const uint32_t low = static_cast<uint32_t>(lsn);
    std::memcpy(&page[0], &high, 4);
    std::memcpy(&page[4], &low, 4);
    return page;
}

// The peak resident size of this process (VmHWM), in KiB.
inline long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // For a line such as "VmHWM:   5120 kB", stol skips the blanks after the label and stops
        // at the unit, giving 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

inline long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts in memory pages: with 4096-byte pages, 300 resident pages give 300 * 4 = 1200
    // KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The LSN goes both into the page copy and into the WAL record's end, which is what ties them
// together. Block and relation enter the WAL evidence alone and are not written into the page.
struct Claim {
    uint64_t lsn;
    uint32_t block;
    uint32_t rel;
    size_t page;  // index into the real pages
};

// A task folder with complete stage-1 and stage-2a generations "G1" of the given pages.
struct World {
    fs::path folder;
    std::unique_ptr<WorkStore> store;
    fs::path artifacts;

    // `prefix` names the temporary folder ("/tmp/<prefix>XXXXXX").
    World(const std::vector<Claim>& claims, const std::vector<std::string>& pages,
          const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        folder = mkdtemp(pattern.data());
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        if (!store->open()) throw std::runtime_error("open");
        std::string error;
        store->lock_task_pg_identity(16, "native_create", &error);
        store->begin_scan_generation("G1");
        TaskPgIdentity identity;
        store->read_task_pg_identity(identity, &error);
        store->record_scan_generation_version("G1", identity.identity_fingerprint, &error);
        ScanSourceRow source{0, 1, "/images/disk0.img", "raw", 1ULL << 40, 0, 1ULL << 40};
        int64_t source_id = 0;
        store->insert_scan_source("G1", source, source_id);
        artifacts = folder / "scan_inventory" / "G1" / "artifacts";
        fs::create_directories(artifacts);
        const auto seal = [&](int64_t sector, const char* kind, const std::string& bytes) {
            const std::string name =
                std::string("ZeDIZ_p_0_") + std::to_string(sector) + "_" + kind[0] + ".page";
            // The temporary stream closes at the end of this statement, so the file is complete
            // before its row is sealed. The write takes 8192 bytes whatever the string's size, so
            // shorter input must not be passed.
            std::ofstream(artifacts / name, std::ios::binary).write(bytes.data(), 8192);
            ScanArtifactRow row{source_id, sector,
                                kind,      "scan_inventory/G1/artifacts/" + name,
                                8192,      sha256_hex(bytes)};
            store->seal_scan_artifact("G1", row);
        };
        seal(0, "wal", std::string(8192, 'W'));
        for (size_t i = 0; i < claims.size(); ++i) {
            // A page covers 16 sectors of 512 bytes, so claim 0 lies at sector 16 and claim 1 at
            // 32, clear of the WAL page at sector 0.
            seal(static_cast<int64_t>(16 * (i + 1)), "relation",
                 page_of(pages[claims[i].page], claims[i].lsn));
        }
        store->finish_scan_generation("G1", "complete", "{\"known_non_pg16_wal_pages\":0}");
        std::string inventory;
        store->compute_s1_inventory_fingerprint("G1", inventory, &error);

        S2aEvidenceBundle bundle;
        WalPageEvidence wal;
        wal.artifact_id = 1;
        wal.identity_resolved = true;
        wal.system_id = kSystemId;
        wal.timeline = 1;
        wal.page_addr = 1ULL << 32;
        wal.validation_state = "accepted";
        wal.reason_token = "wal_page_valid";
        bundle.page_evidence.push_back(wal);
        std::map<std::pair<uint64_t, uint32_t>, int64_t> refs;  // (lsn, block) -> ref local id
        std::map<uint64_t, int64_t> records;
        for (size_t i = 0; i < claims.size(); ++i) {
            const Claim& c = claims[i];
            auto record = records.find(c.lsn);
            if (record == records.end()) {
                WalRecordEvidence r;
                r.local_id = static_cast<int64_t>(bundle.records.size()) + 1;
                r.island_id = 1;
                r.system_id = kSystemId;
                r.timeline = 1;
                r.start = c.lsn - 0x28;
                r.end = c.lsn;
                r.total_length = 0x28;
                r.artifact_ids = {1};
                bundle.records.push_back(r);
                record = records.emplace(c.lsn, r.local_id).first;
            }
            auto ref = refs.find({c.lsn, c.block + 1000000u * c.rel});
            if (ref == refs.end()) {
                WalBlockRefEvidence b;
                b.local_id = static_cast<int64_t>(bundle.block_refs.size()) + 1;
                b.record_id = record->second;
                b.system_id = kSystemId;
                b.timeline = 1;
                b.end = c.lsn;
                b.block_id = 0;
                b.tablespace_oid = 1663;
                b.database_oid = 5;
                b.relation_number = c.rel;
                b.block_number = c.block;
                bundle.block_refs.push_back(b);
                ref = refs.emplace(std::make_pair(c.lsn, c.block + 1000000u * c.rel), b.local_id)
                          .first;
            }
            // Counts on artifact numbers following the order of sealing: the WAL page is 1, so
            // claim 0 is artifact 2 and claim 5 is artifact 7.
            const int64_t candidate = static_cast<int64_t>(i) + 2;
            bundle.relation_links.push_back({candidate, ref->second, c.lsn});
            bundle.rescue_evidence.push_back({candidate, c.lsn, 1, "endrecptr_match"});
        }
        // Needs at least one claim, since front and back are read unchecked, and claims in
        // ascending LSN order, so that these two ends enclose the records between them.
        bundle.islands.push_back({1, kSystemId, 1, bundle.records.front().start,
                                  bundle.records.back().end,
                                  static_cast<int32_t>(bundle.records.size())});
        std::string report = "{}";
        if (!store->publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, bundle,
                                           report, nullptr, &error)) {
            throw std::runtime_error("s2a " + error);
        }
    }
    ~World() {
        // The store has to let go of its database before the folder holding it is removed.
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zediz::internal::s2b_bench
