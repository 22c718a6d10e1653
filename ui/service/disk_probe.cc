// The disk list's cache. A query reads the file system, so it runs on a worker while the UI
// thread awaits it; nothing here locks, since every member is touched on the UI thread only.
#include "ui/bridge/background.h"
#include "ui/bridge/timing.h"
#include "ui/service/recovery_service.h"

#include <qcoro/qcorofuture.h>

namespace varnholt::ui {

QCoro::Task<QList<DiskInfo>> RecoveryService::listDisks() { return probeDisks(); }

QCoro::Task<QList<DiskInfo>> RecoveryService::probeDisks() {
    const qint64 now = Timing::current().now();
    if (!diskCache_.isEmpty() && diskCacheTime_ && now >= *diskCacheTime_ &&
        now - *diskCacheTime_ < kDiskCacheMs * 1000) {
        co_return diskCache_;
    }
    QCoro::Task<QList<DiskInfo>> querying = queryPhysicalDisks();
    QList<DiskInfo> disks = co_await querying;
    diskCache_ = disks;
    diskCacheTime_ = now;
    co_return disks;
}

QCoro::Task<QList<DiskInfo>> RecoveryService::listDisksUncached() {
    const qint64 now = Timing::current().now();
    QCoro::Task<QList<DiskInfo>> querying = queryPhysicalDisks();
    QList<DiskInfo> disks = co_await querying;
    diskCache_ = disks;
    diskCacheTime_ = now;
    co_return disks;
}

QCoro::Task<QList<DiskInfo>> RecoveryService::queryPhysicalDisks() {
    std::shared_ptr<DiskQuery> query = diskQuery_;
    try {
        // The parsing runs on the worker too: the UI thread only awaits.
        QFuture<QList<DiskInfo>> running =
            runInBackground([query] { return parseDiskQueryOutput(query->run()); });
        QList<DiskInfo> disks = co_await running;
        co_return disks;
    } catch (...) {
        // A query that cannot run or be read is no disk, without a message.
        co_return QList<DiskInfo>();
    }
}

}  // namespace varnholt::ui
