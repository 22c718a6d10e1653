// The direct road of the catalog loads over a stopped cluster: the mode decision and the
// catalog relations (streamed page list, filtered listings, bootstrap), then
// load_verified_catalog, and the share of it spent in pg_xact status reads (one read per
// catalog tuple version). The cluster folder comes from VARNHOLT_CATALOG_LOADS_BENCH_PGDATA
// (the 10,000-table cluster of bench/make_catalog_10k_cluster.sh; bench/catalog_server_copy.sh
// times the server's own COPY of the same catalog). It is copied and ingested once.
//
// Memory mode, used by catalog_loads_memory.sh (one process per step, so that each peak RSS is
// its own):
//   catalog_loads_bench --ingest <pgdata> <task folder>   copies nothing; ingests <pgdata>
//   catalog_loads_bench --loads <task folder>             mode decision plus loads, then
//                                                         prints "peak_rss_kib <n>"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_relation_coverage.h"
#include "catalog/catalog_required_files.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_verified_load.h"
#include "manifest/datadir_ingest.h"
#include "pgformat/heap_page.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

struct DirectSources {
    CatalogSourceDecision decision;
    RequiredFileLeases files;
    CatalogVisibilitySnapshotHandle snapshot;
    DirectCatalogSources sources;
    std::string error;

    bool prepare(WorkStore& store) {
        if (!decide_catalog_source_mode(store, 16, decision, nullptr) || !decision.direct_mode ||
            !check_required_catalog_files(store, decision, files, nullptr) ||
            !(snapshot = build_direct_catalog_snapshot(store, nullptr)) ||
            !locate_direct_catalog_relations(store, decision, 16, snapshot.get(), sources,
                                             nullptr)) {
            error = last_catalog_load_error_text();
            return false;
        }
        return true;
    }
};

struct LoadOutputs {
    SeenCatalogBlockSet seen;
    PhysicalCatalogTupleMap tuples;
    VerifiedCatalogKeySets keys;
    CatalogClassIndex classes;
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
};

bool load(const DirectSources& s, LoadOutputs& out) {
    return load_verified_catalog(s.sources.catalog_pages, s.sources.locators, 16, s.snapshot.get(),
                                 s.sources.coverage, out.seen, out.tuples, out.keys, out.classes,
                                 out.attributes, out.namespaces, nullptr);
}

struct Ingested {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    DirectSources direct;
    std::vector<std::uint32_t> xmins;  // of every catalog tuple version the load judges
    std::string error;

    Ingested() {
        const char* source = std::getenv("VARNHOLT_CATALOG_LOADS_BENCH_PGDATA");
        if (source == nullptr) {
            error = "set VARNHOLT_CATALOG_LOADS_BENCH_PGDATA (bench/make_catalog_10k_cluster.sh)";
            return;
        }
        root = fs::temp_directory_path() / ("catalog_loads_bench_" + std::to_string(::getpid()));
        fs::create_directories(root / "task");
        fs::copy(source, root / "pgdata", fs::copy_options::recursive);
        store = std::make_unique<WorkStore>((root / "task" / "task.db").string());
        if (!store->open() ||
            load_base_global_into_db(*store, {(root / "pgdata").string()}, {}, {}) <= 0) {
            error = "ingest failed";
            return;
        }
        if (!direct.prepare(*store)) {
            error = direct.error;
            return;
        }
        std::vector<std::uint8_t> page;
        for (const FilenodePageRecord& p : direct.sources.catalog_pages) {
            if (p.tablespace_oid != 1663 || !p.read_page(page)) continue;
            for (const LinePointerItem& item : check_catalog_page(page.data(), page.size()).items)
                if (item.length >= 4) {
                    std::uint32_t xmin;
                    std::memcpy(&xmin, page.data() + item.offset, 4);
                    xmins.push_back(xmin);
                }
        }
    }
    ~Ingested() {
        direct = DirectSources{};
        store.reset();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

Ingested& ingested() {
    static Ingested i;
    return i;
}

void BM_LoadVerifiedCatalog(benchmark::State& state) {
    Ingested& i = ingested();
    if (!i.error.empty()) {
        state.SkipWithError(i.error.c_str());
        return;
    }
    std::int64_t rows = 0;
    for (auto _ : state) {
        LoadOutputs out;
        if (!load(i.direct, out)) {
            state.SkipWithError(last_catalog_load_error_text().c_str());
            return;
        }
        rows =
            static_cast<std::int64_t>(out.classes.rows().size() + out.keys.attribute_keys.size());
    }
    state.counters["catalog_rows"] = static_cast<double>(rows);
    state.counters["tuple_versions"] = static_cast<double>(i.xmins.size());
}
BENCHMARK(BM_LoadVerifiedCatalog)->Unit(benchmark::kMillisecond);

// The status reads alone: one per catalog tuple version, as the load makes them.
void BM_CatalogStatusReads(benchmark::State& state) {
    Ingested& i = ingested();
    if (!i.error.empty()) {
        state.SkipWithError(i.error.c_str());
        return;
    }
    const CatalogVisibilitySnapshot& s = *i.direct.snapshot;
    for (auto _ : state)
        for (std::uint32_t xid : i.xmins) {
            XactStatus status;
            if (classify_xid_retention(s, xid) == XidRetention::retained)
                benchmark::DoNotOptimize(s.read_xact_status(xid, status, nullptr));
        }
}
BENCHMARK(BM_CatalogStatusReads)->Unit(benchmark::kMillisecond);

// The streamed mode decision and the catalog relations, before the load.
void BM_DecideAndLocate(benchmark::State& state) {
    Ingested& i = ingested();
    if (!i.error.empty()) {
        state.SkipWithError(i.error.c_str());
        return;
    }
    for (auto _ : state) {
        DirectSources s;
        if (!s.prepare(*i.store)) {
            state.SkipWithError(s.error.c_str());
            return;
        }
    }
}
BENCHMARK(BM_DecideAndLocate)->Unit(benchmark::kMillisecond);

int memory_mode(int argc, char** argv) {
    if (std::strcmp(argv[1], "--ingest") == 0 && argc == 4) {
        fs::create_directories(argv[3]);
        WorkStore store((fs::path(argv[3]) / "task.db").string());
        if (!store.open() || load_base_global_into_db(store, {argv[2]}, {}, {}) <= 0) {
            std::fprintf(stderr, "ingest failed\n");
            return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "--loads") == 0 && argc == 3) {
        WorkStore store((fs::path(argv[2]) / "task.db").string());
        DirectSources direct;
        LoadOutputs out;
        if (!store.open() || !direct.prepare(store) || !load(direct, out)) {
            std::fprintf(stderr, "loads failed: %s\n", last_catalog_load_error_text().c_str());
            return 1;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
        return 0;
    }
    std::fprintf(stderr, "usage: --ingest <pgdata> <task folder> | --loads <task folder>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 &&
        std::strncmp(argv[1], "--benchmark", 11) != 0)
        return memory_mode(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
