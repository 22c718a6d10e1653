// Latency of the polling calls (zediz_task_get_status, zediz_task_get_progress) from four
// threads, on an idle manager and while eight threads create tasks and report progress.
// A creation holds the registry mutex while it opens its task.db, so polls queue behind it;
// the p99 counters show how long. Compare busy:1 with busy:0 of the same run.
//
// Run: bench/task_poll_bench (creates its work root and inputs under the temp folder).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tasks/task_progress.h"
#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how long single status and progress calls take, with or without competing load. A
// temporary folder holds the work root and an empty input folder, and one task is created and
// waited for before polling starts. Poller threads collect their own samples, which are merged
// after the joins and reduced to percentiles. The library is shut down before the folder is
// removed, since the folder object outlives the function body.
struct Scratch {
    fs::path root;
    fs::path input;
    Scratch() {
        char pattern[] = "/tmp/varnholt_poll_bench_XXXXXX";
        root = mkdtemp(pattern);
        input = root / "input";
        fs::create_directories(input);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::int64_t create(const fs::path& input) {
    const std::string path = input.string();
    const char* paths[] = {path.c_str()};
    TaskParams params{};
    params.paths = paths;
    params.path_count = 1;
    params.pg_version = 16;
    params.kind = 1;
    return zediz_task_create(&params);
}

// Takes the sample at the rounded-down rank without a full sort: 4000 samples and q = 0.99 give
// 0.99 * 3999 = 3959.01, so index 3959. It reorders the vector, which does not matter to later
// calls on the same samples.
double percentile(std::vector<std::int64_t>& samples, double q) {
    if (samples.empty()) return 0.0;
    const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.end());
    return static_cast<double>(samples[at]);
}

void BM_PollLatency(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    Scratch scratch;
    zediz_init((scratch.root / "work").c_str());
    const std::int64_t polled = create(scratch.input);  // a finished task the pollers ask about
    // Polls until the status goes above 1, so the task's own work does not overlap the
    // measurement.
    while (zediz_task_get_status(polled) <= 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::int64_t> status_ns;
    std::vector<std::int64_t> progress_ns;
    for (auto _ : state) {
        std::atomic<bool> loading{busy};
        std::vector<std::thread> load;
        if (busy) {
            for (int c = 0; c < 8; ++c) {
                load.emplace_back([&] {
                    while (loading) {
                        const std::int64_t id = create(scratch.input);
                        // A creation that returns no positive id reports no progress. Otherwise
                        // 200 reports go out, from 0 to 99.5 percent.
                        for (int r = 0; r < 200 && id > 0; ++r) {
                            zediz::internal::report_task_progress(nullptr, nullptr, id, 0, r * 0.5,
                                                                  "bench progress");
                        }
                        zediz_task_release(id);
                    }
                });
            }
        }
        // One vector per poller lets the threads append without a lock that would disturb the
        // timings.
        std::vector<std::vector<std::int64_t>> per_status(4);
        std::vector<std::vector<std::int64_t>> per_progress(4);
        std::vector<std::thread> pollers;
        for (int p = 0; p < 4; ++p) {
            // p is captured by value because the loop changes it while the threads run; the rest
            // outlives them and is taken by reference.
            pollers.emplace_back([&, p] {
                TaskProgress out;
                for (int k = 0; k < 1000; ++k) {
                    const auto t0 = Clock::now();
                    benchmark::DoNotOptimize(zediz_task_get_status(polled));
                    // t1 ends the status sample and begins the progress sample, so three clock
                    // reads time two calls. The pause below falls outside both.
                    const auto t1 = Clock::now();
                    benchmark::DoNotOptimize(zediz_task_get_progress(polled, &out));
                    const auto t2 = Clock::now();
                    per_status[p].push_back((t1 - t0).count());
                    per_progress[p].push_back((t2 - t1).count());
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        // The pollers are joined first so the load lasts through every sample. Only then is
        // loading cleared, without which the creator threads would never leave their loop and
        // their joins would hang.
        for (std::thread& t : pollers) t.join();
        loading = false;
        for (std::thread& t : load) t.join();
        for (int p = 0; p < 4; ++p) {
            status_ns.insert(status_ns.end(), per_status[p].begin(), per_status[p].end());
            progress_ns.insert(progress_ns.end(), per_progress[p].begin(), per_progress[p].end());
        }
    }
    state.counters["status_p50_ns"] = percentile(status_ns, 0.50);
    state.counters["status_p99_ns"] = percentile(status_ns, 0.99);
    state.counters["progress_p50_ns"] = percentile(progress_ns, 0.50);
    state.counters["progress_p99_ns"] = percentile(progress_ns, 0.99);
    zediz_shutdown();
}

// One iteration already yields 4000 samples of each call. Real time is used because the work
// happens in other threads, which the main thread's CPU time leaves out.
BENCHMARK(BM_PollLatency)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
