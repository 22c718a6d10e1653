// read_at throughput through one verified lease on a 256 MiB proven copy, by read size, and
// the grant itself (open, identity, whole-file SHA-256). Run by hand.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "manifest/filenode_page_record.h"
#include "manifest/immutable_copy.h"
#include "manifest/relation_manifest.h"
#include "manifest/verified_lease.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// Counts 8192-byte pages. The source file, the entry's size and page count, the page rows and the
// verify call all take their figures from it, so they stay in step.
constexpr std::int64_t kPages = 32768;  // 256 MiB

// The constructor builds one sealed generation around one copied file, in a fixed order: source
// file, store, generation, copy, entry, page rows, seal. Both benchmarks then only read from it.
struct LeasedCopy {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    // The code relies on the single entry, inserted into a new database, getting this id; the
    // constructor does not read it back.
    std::int64_t id = 1;
    fs::path copy_path;
    std::string identity_text, digest, source, generation;

    LeasedCopy() {
        root = fs::temp_directory_path() / ("lease_read_bench_" + std::to_string(::getpid()));
        fs::create_directories(root / "src/base/5");
        fs::create_directories(root / "task");
        {
            // The enclosing block closes the stream, so buffered bytes reach the file before its
            // identity is taken and it is copied.
            std::ofstream out(root / "src/base/5/16384", std::ios::binary);
            std::string page(8192, '\0');
            for (std::int64_t b = 0; b < kPages; ++b) {
                // The low byte of the block number marks each page: block 255 gets 255, block 256
                // gets 0 again. Neighbouring pages therefore differ, with the pattern repeating
                // every 2 MiB.
                page[0] = static_cast<char>(b);
                out << page;
            }
        }
        store = std::make_unique<WorkStore>((root / "task/task.db").string());
        const std::string g = "ZeDIZ.fragment.1.0";
        const std::string s = "fragment:bench";
        NativeFileIdentity src, copy;
        std::string digest;
        // The order matters: the store must be open before the generation goes in, and the source
        // identity must be filled before the copy is made against it.
        if (!store->open() ||
            !store->insert_manifest_generation(g, s, "", "", "", 8192, 131072, 0, 0, 0, 0, 0, 0, 0,
                                               "base_fragment") ||
            !native_identity_of_path(root / "src/base/5/16384", src) ||
            !make_immutable_copy(root / "src/base/5/16384", root / "task" / g / "base/5/16384", src,
                                 digest, copy)) {
            throw std::runtime_error("setup");
        }
        RelationFileManifestEntry e;
        e.proof_kind = "direct_file";
        e.source_generation = e.materialization_generation = g;
        e.source_identity = s;
        // The identity comes from the copy, not the source, because leases are granted on the
        // copy.
        e.inode_identity = copy.identity_text;
        e.tablespace_oid = 1663;
        e.database_oid = 5;
        e.relation_number = 16384;
        e.relative_path = "base/5/16384";
        e.file_size = kPages * 8192;
        e.expected_pages = kPages;
        e.checksum_ok = e.mapping_complete = e.source_snapshot_stable = e.full_read_complete = true;
        e.content_sha256 = digest;
        e.materialization_status = "materialized_complete";
        if (!store->insert_relation_manifest_entry(e)) throw std::runtime_error("entry");
        for (std::int64_t b = 0; b < kPages; ++b) {
            FilenodePageRecord r;
            r.source_identity = s;
            r.source_generation = r.materialization_generation = g;
            r.locator_known = r.block_known = true;
            r.tablespace_oid = 1663;
            r.database_oid = 5;
            r.relation_number = 16384;
            r.absolute_block_number = b;
            r.img_path = (root / "task" / g / "base/5/16384").string();
            // All rows name the same file, so the offset alone tells the pages apart: block 3 lies
            // at 24576.
            r.materialized_offset = b * 8192;
            if (!store->insert_filenode_pages(r)) throw std::runtime_error("page");
        }
        if (!store->seal_manifest_generation(g, s)) throw std::runtime_error("seal");
        copy_path = root / "task" / g / "base/5/16384";
        identity_text = copy.identity_text;
        this->digest = digest;
        source = s;
        generation = g;
    }
    ~LeasedCopy() {
        // Closes the store before its database file is removed with the folder.
        store.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

LeasedCopy& fixture() {
    // Built on the first call and kept until exit, so repeated runs of either benchmark share one
    // setup, which falls outside their timed loops.
    static LeasedCopy copy;
    return copy;
}

void BM_ReadAtThroughALease(benchmark::State& state) {
    // One lease serves the whole run; opening it before the loop keeps the cost of the grant out
    // of the read figures.
    auto lease = fixture().store->open_relation_file_lease(fixture().id, nullptr, {}, {});
    if (!lease) {
        state.SkipWithError("lease refused");
        return;
    }
    const auto length = static_cast<std::int32_t>(state.range(0));
    // Whole reads that fit in the file: 32768 at 8 KiB, 4096 at 64 KiB, 256 at 1 MiB.
    const std::int64_t slots = lease->size() / length;
    std::vector<std::uint8_t> bytes;
    std::int64_t i = 0;
    for (auto _ : state) {
        // Reads run forward and wrap: at 1 MiB, the read with i = 256 starts at offset 0 again, so
        // no read passes the end of the file.
        if (!lease->read_at((i++ % slots) * length, length, bytes, nullptr)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * length);
    state.counters["reads_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAtThroughALease)->Arg(8192)->Arg(8 * 8192)->Arg(1048576);

// The verification behind a grant: identity checks and the whole-file hash of the copy.
void BM_VerifyCopyForAGrant(benchmark::State& state) {
    LeasedCopy& f = fixture();
    auto counters = std::make_shared<VerifiedLeaseCounters>();
    for (auto _ : state) {
        std::string error;
        // Each iteration verifies afresh and drops its lease at the end of the loop body, so no
        // grant is carried into the next one.
        auto lease = verify_immutable_artifact(
            f.store->connection(), f.id, f.copy_path, kPages * 8192, f.identity_text, f.digest,
            f.source, f.generation, f.generation, false, counters, {}, {}, &error);
        if (!lease) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kPages * 8192);
}
BENCHMARK(BM_VerifyCopyForAGrant)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
