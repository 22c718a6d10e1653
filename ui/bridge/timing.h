// The one source of time for UI code: every wait, one-turn yield and "now" goes through the
// installed Timing, so tests can install one that records and shortens waits and assert the
// record instead of measuring time.
//
// Thread-safety: install() is for start-up and test set-up, before the UI code runs; current()
// may be called from any thread. now() of the default Timing is thread-safe; pause() and
// yieldOnce() must be awaited on a thread with a running Qt event loop.
#pragma once

#include <qcoro/qcorotask.h>
#include <QtGlobal>

#include <memory>

namespace varnholt::ui {

class Timing {
  public:
    virtual ~Timing() = default;
    // Microseconds since the Unix epoch (UTC), wall clock.
    virtual qint64 now();
    // Resumes the awaiting coroutine after ms milliseconds of the event loop.
    virtual QCoro::Task<> pause(int ms);
    // Resumes the awaiting coroutine on the next turn of the event loop.
    virtual QCoro::Task<> yieldOnce();

    static Timing& current();
    // Replaces the process's Timing; null restores the default.
    static void install(std::shared_ptr<Timing> timing);
};

}  // namespace varnholt::ui
