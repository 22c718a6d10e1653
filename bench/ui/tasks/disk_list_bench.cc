// The disk list: the calling thread's time of an uncached RecoveryApi::listDisks (the query on
// its worker) beside QtConcurrent::run of an empty function awaited the same way; and the
// Linux query itself beside the engine's list_whole_disks() over the same /sys/block.
#include "engine/foundation/platform/raw_device.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/timing.h"
#include "ui/service/disk_list.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorofuture.h>
#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

using namespace varnholt::ui;

namespace {

// A clock that moves 31 s at every reading, so no cached answer is ever young enough.
class RunningClock : public Timing {
  public:
    qint64 now() override { return clock_ += 31'000'000; }

  private:
    qint64 clock_ = 0;
};

void BM_ListDisksUncached(benchmark::State& state) {
    Timing::install(std::make_shared<RunningClock>());
    RecoveryService service;
    RecoveryApi api(service);
    for (auto _ : state) {
        QList<DiskInfo> disks = blockingWait(api.listDisks());
        benchmark::DoNotOptimize(disks);
    }
    Timing::install(nullptr);
}
BENCHMARK(BM_ListDisksUncached)->Unit(benchmark::kMicrosecond);

QCoro::Task<int> awaitEmptyRun() {
    QFuture<int> running = QtConcurrent::run([] { return 0; });
    co_return co_await running;
}

void BM_QtConcurrentEmptyPeer(benchmark::State& state) {
    for (auto _ : state) {
        int value = blockingWait(awaitEmptyRun());
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_QtConcurrentEmptyPeer)->Unit(benchmark::kMicrosecond);

// The same peer with a body as long as the sysfs query, so that the calling thread awaits an
// unfinished future as the disk list does (an empty body is often done before the await).
QCoro::Task<int> awaitQueryLongRun() {
    QFuture<int> running = QtConcurrent::run([] {
        DiskQueryOutput answer = SysBlockDiskQuery().run();
        return answer.exitStatus;
    });
    co_return co_await running;
}

void BM_QtConcurrentQueryLongPeer(benchmark::State& state) {
    for (auto _ : state) {
        int value = blockingWait(awaitQueryLongRun());
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_QtConcurrentQueryLongPeer)->Unit(benchmark::kMicrosecond);

void BM_SysBlockQuery(benchmark::State& state) {
    SysBlockDiskQuery query;
    for (auto _ : state) {
        DiskQueryOutput answer = query.run();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_SysBlockQuery)->Unit(benchmark::kMicrosecond);

void BM_EngineListWholeDisksPeer(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::string> disks = zediz::internal::list_whole_disks();
        benchmark::DoNotOptimize(disks);
    }
}
BENCHMARK(BM_EngineListWholeDisksPeer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
