/*
 * Lets one thread drain a queue that callers fill under the mutex, sleeping on the condition
 * variable until a job or the stop flag arrives.
 */
#include "ui/bridge/background.h"

namespace varnholt::ui {

// The header declares thread_ last, so the mutex, queue and flag exist before run() touches them.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void SerialWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and everything queued has run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The lock is already released, so a running job may itself call post().
        job();  // jobs made by submit() catch everything themselves
    }
}

}  // namespace varnholt::ui
