// Running blocking work (file system calls, fsync) off the UI thread and awaiting it there.
// The returned QFuture is co_await-able through QCoro; it carries the work's exception, which
// co_await rethrows with its own type.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace varnholt::ui {

namespace detail {

template <typename F, typename R = std::invoke_result_t<F&>>
std::function<void()> promiseJob(F work, std::shared_ptr<QPromise<R>> promise) {
    return [work = std::move(work), promise]() mutable {
        promise->start();
        try {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                promise->addResult(work());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
}

}  // namespace detail

// Runs work on Qt's global thread pool. Work that runs there must not touch UI objects.
template <typename F, typename R = std::invoke_result_t<F&>>
QFuture<R> runInBackground(F work) {
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    QThreadPool::globalInstance()->start(detail::promiseJob(std::move(work), promise));
    return future;
}

// One thread that runs the jobs posted to it one at a time, in the order they were posted.
// post() and submit() may be called from any thread. The destructor runs every job still
// queued, then joins the thread.
class SerialWorker {
  public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job);

    template <typename F, typename R = std::invoke_result_t<F&>>
    QFuture<R> submit(F work) {
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        post(detail::promiseJob(std::move(work), promise));
        return future;
    }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace varnholt::ui
