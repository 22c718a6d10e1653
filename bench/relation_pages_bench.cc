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

#include "manifest/relation_pages.h"
#include "workstore/work_store.h"

namespace {

using namespace zediz::internal;

constexpr std::uint32_t kDb = 16384;
constexpr std::uint32_t kRel = 16385;

struct Relation {
    std::filesystem::path folder;
    std::unique_ptr<WorkStore> store;
    std::string file;

    explicit Relation(int pages, int copies) {
        char pattern[] = "/tmp/relation_pages_bench.XXXXXX";
        folder = mkdtemp(pattern);
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        if (!store->open()) std::abort();
        sqlite3* db = store->connection();
        auto exec = [&](const std::string& sql) {
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        };
        exec("BEGIN");
        exec("INSERT INTO relation_manifest_generation VALUES('image:g','g','d','p','f',0,0,0,0,"
             "0,0,0,'image_filesystem',8192,131072,'collecting',1,0)");
        exec("INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
             "disk_identity,partition_identity,filesystem_identity,inode_identity,tablespace_oid,"
             "database_oid,relation_number,fork,segment_no,relative_path,file_size,"
             "expected_pages,extent_complete,checksum_ok,mapping_complete,"
             "source_snapshot_stable,full_read_complete,content_sha256,"
             "materialization_generation,materialization_status) VALUES('image_filesystem','g',"
             "'image:g','d','p','f','ino',1663,16384,16385,0,0,'base/16384/16385'," +
             std::to_string(std::int64_t{pages} * 8192) + "," + std::to_string(pages) +
             ",1,1,1,1,1,'" + std::string(64, 'c') + "','g','source_complete')");
        for (int c = 0; c < copies; ++c) {
            const auto path = folder / ("c" + std::to_string(c)) / "base" / "16384" / "16385";
            std::filesystem::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            const std::string block(8192, 'x');
            for (int b = 0; b < pages; ++b) out.write(block.data(), block.size());
            if (c == 0) file = path.string();
            for (int b = 0; b < pages; ++b)
                exec("INSERT INTO cat_filenode_page(identity_kind,authority_kind,source_identity,"
                     "source_generation,materialization_generation,relation_manifest_id,"
                     "latest_record_end_lsn,content_state,locator_known,system_identifier,"
                     "timeline,tablespace_oid,database_oid,relation_number,fork,block_known,"
                     "absolute_block_number,img_path,materialized_offset,score) VALUES("
                     "'physical','none','image:g','g','g',1,0,'valid_pg',1,0,0,1663,16384,16385,"
                     "0,1," + std::to_string(b) + ",'" + path.string() + "'," +
                     std::to_string(std::int64_t{b} * 8192) + ",0)");
        }
        exec("UPDATE relation_manifest_generation SET state='complete',active=1");
        exec("COMMIT");
    }
    ~Relation() {
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_BindRelationPages(benchmark::State& state) {
    Relation relation(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        const RelationPageBinding binding = relation.store->bind_relation_pages(kDb, kRel, 0, 1663);
        if (!binding.bound) state.SkipWithError(binding.reason.c_str());
        benchmark::DoNotOptimize(binding);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 8192);
}
BENCHMARK(BM_BindRelationPages)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_PagesAgree(benchmark::State& state) {
    const int copies = static_cast<int>(state.range(0));
    std::vector<FilenodePageRecord> pages(copies);
    Relation relation(1, copies);
    for (int c = 0; c < copies; ++c) {
        pages[c].img_path =
            (relation.folder / ("c" + std::to_string(c)) / "base" / "16384" / "16385").string();
    }
    for (auto _ : state) {
        if (!pages_agree(pages)) state.SkipWithError("pages disagree");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * copies * 8192);
}
BENCHMARK(BM_PagesAgree)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
