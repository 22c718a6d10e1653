/*
 * Keeps one process-wide time source in a shared pointer, loaded and swapped atomically; the
 * default reads the wall clock and waits on Qt timers.
 */
#include "ui/bridge/timing.h"

#include <qcoro/qcorotimer.h>
#include <QDateTime>

#include <atomic>
#include <chrono>

namespace varnholt::ui {
namespace {

std::shared_ptr<Timing>& installed() {
    static std::shared_ptr<Timing> timing = std::make_shared<Timing>();
    return timing;
}

}  // namespace

// The clock ticks in milliseconds, so the last three digits are 0.
qint64 Timing::now() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

// Awaits are plain statements on named awaitables (GCC 12 mishandles temporaries in co_await
// expressions).
QCoro::Task<> Timing::pause(int ms) {
    // A negative ms becomes 0: pause(-5) waits as yieldOnce() does.
    QCoro::Task<> sleeping = QCoro::sleepFor(std::chrono::milliseconds(ms < 0 ? 0 : ms));
    co_await sleeping;
}

QCoro::Task<> Timing::yieldOnce() {
    QCoro::Task<> sleeping = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await sleeping;
}

Timing& Timing::current() { return *std::atomic_load(&installed()); }

void Timing::install(std::shared_ptr<Timing> timing) {
    std::atomic_store(&installed(), timing ? std::move(timing) : std::make_shared<Timing>());
}

}  // namespace varnholt::ui
