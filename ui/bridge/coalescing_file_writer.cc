/*
 * Writes whole files on the global thread pool, keeping a slot for each path that has a write in
 * progress. The first replace() for a path creates the slot and starts drain(); later calls leave
 * their bytes in the slot, and drain() picks them up after its current write. The shared state's
 * mutex guards the slots but is not held while a file is written.
 */
#include "ui/bridge/coalescing_file_writer.h"

#include "ui/bridge/ui_files.h"

#include <QFileInfo>
#include <QHash>
#include <QPromise>
#include <QThreadPool>

#include <mutex>
#include <optional>

namespace varnholt::ui {

namespace {

using Producer = std::function<QByteArray()>;

struct Waiting {
    Producer bytes;
    std::shared_ptr<QPromise<void>> promise;
    QFuture<void> future;
};

struct Slot {
    std::optional<Waiting> waiting;  // a write is running whenever the slot exists
};

}  // namespace

struct CoalescingFileWriter::State {
    std::mutex mutex;
    QHash<QString, Slot> byPath;
};

namespace {

void writeOnce(const QString& path, const Producer& produce, QPromise<void>& promise) {
    try {
        // The producer runs inside the try, so its exception reaches the caller's future just as a
        // failed write does.
        const QByteArray bytes = produce();
        makeFolders(QFileInfo(path).path());
        replaceFileDurably(path, bytes);
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

// Runs on a pool thread: this write, then whatever waited for it, until nothing waits.
void drain(std::shared_ptr<CoalescingFileWriter::State> state, QString path, Producer bytes,
           std::shared_ptr<QPromise<void>> promise) {
    for (;;) {
        writeOnce(path, bytes, *promise);
        // Looking for a waiting write and erasing the slot happen under one lock; otherwise a
        // replace() in between could leave its bytes in a slot that no thread drains.
        std::lock_guard lock(state->mutex);
        auto slot = state->byPath.find(path);
        if (!slot->waiting) {
            state->byPath.erase(slot);
            return;
        }
        bytes = std::move(slot->waiting->bytes);
        promise = std::move(slot->waiting->promise);
        slot->waiting.reset();
    }
}

}  // namespace

CoalescingFileWriter::CoalescingFileWriter() : state_(std::make_shared<State>()) {}

CoalescingFileWriter::~CoalescingFileWriter() = default;

QFuture<void> CoalescingFileWriter::replace(const QString& path, QByteArray bytes) {
    return replace(path, Producer([bytes = std::move(bytes)] { return bytes; }));
}

QFuture<void> CoalescingFileWriter::replace(const QString& path, Producer bytes) {
    std::unique_lock lock(state_->mutex);
    auto slot = state_->byPath.find(path);
    if (slot != state_->byPath.end() && slot->waiting) {
        // Only the producer changes. With A running and B waiting, a call C takes B's place, and
        // both B and C hold the future that reports C's write.
        slot->waiting->bytes = std::move(bytes);
        return slot->waiting->future;
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    if (slot != state_->byPath.end()) {
        slot->waiting = Waiting{std::move(bytes), promise, future};
        return future;
    }
    // Inserted before unlocking, so a concurrent call for this path waits instead of starting a
    // second drain().
    state_->byPath.insert(path, Slot{});
    lock.unlock();
    QThreadPool::globalInstance()->start(
        [state = state_, path, bytes = std::move(bytes), promise]() mutable {
            drain(state, path, std::move(bytes), promise);
        });
    return future;
}

}  // namespace varnholt::ui
