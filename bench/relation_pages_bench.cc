// Binding and agreement of the proven pages of one relation: bind_relation_pages (manifest
// query, segment check, lookup with one read per candidate, lineage walk) and pages_agree on
// one block with several candidates. The relation is an image-filesystem generation of
// `pages` blocks in a temporary folder, so every page is read from its file.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "manifest/immutable_copy.h"
#include "manifest/native_file_identity.h"
#include "manifest/relation_manifest.h"
#include "manifest/relation_pages.h"
#include "workstore/work_store.h"

namespace {

using namespace zediz::internal;

// Passed to the bind calls and used in the leased fixture's records. Relation spells the same
// numbers out in its SQL and paths, so changing a constant means changing those as well.
constexpr std::uint32_t kDb = 16384;
constexpr std::uint32_t kRel = 16385;

// Owns its temporary folder. The unique_ptr member rules out copying, so two objects cannot both
// delete the same folder.
struct Relation {
    std::filesystem::path folder;
    std::unique_ptr<WorkStore> store;
    std::string file;

    explicit Relation(int pages, int copies) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/relation_pages_bench.XXXXXX";
        folder = mkdtemp(pattern);
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        if (!store->open()) std::abort();
        sqlite3* db = store->connection();
        // Aborts on the first failed statement, so no benchmark measures a half-built relation.
        auto exec = [&](const std::string& sql) {
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        };
        exec("BEGIN");
        // The generation goes in as 'collecting' and is switched to complete and active by the
        // UPDATE below, once its manifest and page rows exist. There is no column list, so the
        // values must match the table's columns in number and order.
        exec(
            "INSERT INTO relation_manifest_generation VALUES('image:g','g','d','p','f',0,0,0,0,"
            "0,0,0,'image_filesystem',8192,131072,'collecting',1,0)");
        // file_size and expected_pages must describe the same extent: 64 pages give 524288 bytes.
        // The identity 'image:g' and generation 'g' are repeated in the page rows, which is what
        // ties them to this entry.
        exec(
            "INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
            "disk_identity,partition_identity,filesystem_identity,inode_identity,tablespace_oid,"
            "database_oid,relation_number,fork,segment_no,relative_path,file_size,"
            "expected_pages,extent_complete,checksum_ok,mapping_complete,"
            "source_snapshot_stable,full_read_complete,content_sha256,"
            "materialization_generation,materialization_status) VALUES('image_filesystem','g',"
            "'image:g','d','p','f','ino',1663,16384,16385,0,0,'base/16384/16385'," +
            std::to_string(std::int64_t{pages} * 8192) + "," + std::to_string(pages) +
            ",1,1,1,1,1,'" + std::string(64, 'c') + "','g','source_complete')");
        // Each copy is a file of its own with the same bytes, and its rows carry the same block
        // numbers. With pages 1 and copies 4, block 0 therefore gets four candidate rows that
        // differ in img_path.
        for (int c = 0; c < copies; ++c) {
            const auto path = folder / ("c" + std::to_string(c)) / "base" / "16384" / "16385";
            std::filesystem::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            const std::string block(8192, 'x');
            for (int b = 0; b < pages; ++b) out.write(block.data(), block.size());
            if (c == 0) file = path.string();
            // Block b sits at byte b * 8192, so block 3 is at 24576. The product is taken in 64
            // bits because an int would overflow from block 262144 on. The rows name manifest id
            // 1, which relies on the entry above being the first in a new database.
            for (int b = 0; b < pages; ++b)
                exec(
                    "INSERT INTO cat_filenode_page(identity_kind,authority_kind,source_identity,"
                    "source_generation,materialization_generation,relation_manifest_id,"
                    "latest_record_end_lsn,content_state,locator_known,system_identifier,"
                    "timeline,tablespace_oid,database_oid,relation_number,fork,block_known,"
                    "absolute_block_number,img_path,materialized_offset,score) VALUES("
                    "'physical','none','image:g','g','g',1,0,'valid_pg',1,0,0,1663,16384,16385,"
                    "0,1," +
                    std::to_string(b) + ",'" + path.string() + "'," +
                    std::to_string(std::int64_t{b} * 8192) + ",0)");
        }
        // Without a WHERE clause this reaches every generation in the table, which fits a database
        // created for this object alone.
        exec("UPDATE relation_manifest_generation SET state='complete',active=1");
        exec("COMMIT");
    }
    ~Relation() {
        // Members are destroyed after the destructor body, so without this reset the store would
        // still be open while its database file is deleted.
        store.reset();
        // A destructor that throws ends the program, so removal errors are collected here and
        // dropped.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_BindRelationPages(benchmark::State& state) {
    // Built before the loop, so creating files and rows is not timed. One copy means one candidate
    // row per block.
    Relation relation(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        const RelationPageBinding binding = relation.store->bind_relation_pages(kDb, kRel, 0, 1663);
        if (!binding.bound) state.SkipWithError(binding.reason.c_str());
        benchmark::DoNotOptimize(binding);
    }
    // Counts the relation's page bytes as the work of one bind: 1024 pages are 8 MiB per
    // iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 8192);
}
BENCHMARK(BM_BindRelationPages)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

// The same relation as one proven direct copy of a sealed fragment generation: every page is
// read through the copy's lease, which the store verifies once and then serves from its cache.
struct LeasedRelation {
    std::filesystem::path folder;
    std::unique_ptr<WorkStore> store;

    explicit LeasedRelation(int pages) {
        char pattern[] = "/tmp/relation_pages_lease_bench.XXXXXX";
        folder = mkdtemp(pattern);
        std::filesystem::create_directories(folder / "src/base/16384");
        {
            // The inner block closes the stream, so all pages have reached the file before its
            // identity is taken and it is copied below.
            std::ofstream out(folder / "src/base/16384/16385", std::ios::binary);
            std::string page(8192, 'y');
            for (int b = 0; b < pages; ++b) {
                // Gives neighbouring blocks different contents. The cast keeps the low byte, so
                // the pattern repeats every 256 blocks: block 300 starts with the same byte as
                // block 44.
                page[0] = static_cast<char>(b);
                out << page;
            }
        }
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        // g serves both as the generation and as the name of the folder that holds the copy. The
        // same g and s must appear in the generation, the manifest entry, the page records and the
        // final seal.
        const std::string g = "ZeDIZ.fragment.1.0", s = "fragment:bench";
        const auto copy_path = folder / g / "base/16384/16385";
        NativeFileIdentity source_id, copy_id;
        std::string digest;
        // The || chain runs in order and stops at the first failure: the store is opened before
        // the generation is inserted, and the source's identity is read before the copy that takes
        // it. The copy step fills digest and copy_id, which the manifest entry needs.
        if (!store->open() ||
            !store->insert_manifest_generation(g, s, "", "", "", 8192, 131072, 0, 0, 0, 0, 0, 0, 0,
                                               "base_fragment") ||
            !native_identity_of_path(folder / "src/base/16384/16385", source_id) ||
            !make_immutable_copy(folder / "src/base/16384/16385", copy_path, source_id, digest,
                                 copy_id))
            std::abort();
        RelationFileManifestEntry e;
        e.proof_kind = "direct_file";
        e.source_generation = e.materialization_generation = g;
        e.source_identity = s;
        // The identity of the copy, not of the source file, since the page records point at the
        // copy.
        e.inode_identity = copy_id.identity_text;
        e.tablespace_oid = 1663;
        e.database_oid = kDb;
        e.relation_number = kRel;
        e.relative_path = "base/16384/16385";
        e.file_size = std::int64_t{pages} * 8192;
        e.expected_pages = pages;
        e.checksum_ok = e.mapping_complete = e.source_snapshot_stable = e.full_read_complete = true;
        e.content_sha256 = digest;
        e.materialization_status = "materialized_complete";
        if (!store->insert_relation_manifest_entry(e)) std::abort();
        // One record per block, located by img_path and offset inside the copy; the last of 64
        // blocks starts at 63 * 8192 = 516096.
        for (int b = 0; b < pages; ++b) {
            FilenodePageRecord r;
            r.source_identity = s;
            r.source_generation = r.materialization_generation = g;
            r.locator_known = r.block_known = true;
            r.tablespace_oid = 1663;
            r.database_oid = kDb;
            r.relation_number = kRel;
            r.absolute_block_number = b;
            r.img_path = copy_path.string();
            r.materialized_offset = std::int64_t{b} * 8192;
            if (!store->insert_filenode_pages(r)) std::abort();
        }
        // Comes last, after the manifest entry and all page records of this generation are stored.
        if (!store->seal_manifest_generation(g, s)) std::abort();
    }
    ~LeasedRelation() {
        // Closed before the folder goes, for the same reason as in Relation.
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_BindRelationPagesLeased(benchmark::State& state) {
    // One relation serves all iterations of a run, so whatever the store keeps after the first
    // bind is there for the later ones.
    LeasedRelation relation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const RelationPageBinding binding = relation.store->bind_relation_pages(kDb, kRel, 0, 1663);
        if (!binding.bound) state.SkipWithError(binding.reason.c_str());
        benchmark::DoNotOptimize(binding);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 8192);
}
// The sizes match those of BM_BindRelationPages, so the two can be compared row by row.
BENCHMARK(BM_BindRelationPagesLeased)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_PagesAgree(benchmark::State& state) {
    const int copies = static_cast<int>(state.range(0));
    std::vector<FilenodePageRecord> pages(copies);
    // One block per file, filled alike in every copy, so the candidates hold equal bytes and
    // agreement is the expected result.
    Relation relation(1, copies);
    for (int c = 0; c < copies; ++c) {
        // Repeats the path layout of Relation's constructor and must follow it. No other field is
        // set, so the records differ in their path alone.
        pages[c].img_path =
            (relation.folder / ("c" + std::to_string(c)) / "base" / "16384" / "16385").string();
    }
    for (auto _ : state) {
        if (!pages_agree(pages)) state.SkipWithError("pages disagree");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * copies * 8192);
}
// One candidate has no other to be compared with; four show what the further reads and comparisons
// cost.
BENCHMARK(BM_PagesAgree)->Arg(1)->Arg(4);

}  // namespace

// The library's own main suffices here, as each fixture removes its folder in its destructor.
BENCHMARK_MAIN();
