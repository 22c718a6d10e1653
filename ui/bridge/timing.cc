#include "ui/bridge/timing.h"

#include <QDateTime>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>

namespace varnholt::ui {
namespace {

std::shared_ptr<Timing>& installed() {
  static std::shared_ptr<Timing> timing = std::make_shared<Timing>();
  return timing;
}

}  // namespace

qint64 Timing::now() { return QDateTime::currentMSecsSinceEpoch() * 1000; }

QCoro::Task<> Timing::pause(int ms) { co_await QCoro::sleepFor(std::chrono::milliseconds(ms < 0 ? 0 : ms)); }

QCoro::Task<> Timing::yieldOnce() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

Timing& Timing::current() { return *std::atomic_load(&installed()); }

void Timing::install(std::shared_ptr<Timing> timing) {
  std::atomic_store(&installed(), timing ? std::move(timing) : std::make_shared<Timing>());
}

}  // namespace varnholt::ui
