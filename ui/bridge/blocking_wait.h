// Runs a task to its end in a nested event loop and gives its result or rethrows its error.
// For tests and small helper programs only: UI code awaits, it never blocks. (QCoro's own
// waitFor never returns when the task throws.)
#pragma once

#include <qcoro/qcorotask.h>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace varnholt::ui {

namespace detail {

template <typename T>
struct WaitState {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
};

template <typename T>
QCoro::Task<> driveToEnd(QCoro::Task<T>* task, WaitState<T>* state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await *task;
        } else {
            T value = co_await *task;
            state->result.emplace(std::move(value));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

}  // namespace detail

template <typename T>
T blockingWait(QCoro::Task<T> task) {
    detail::WaitState<T> state;
    QCoro::Task<> driver = detail::driveToEnd(&task, &state);
    if (!state.done) state.loop.exec();
    if (state.error) std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>) return std::move(*state.result);
}

}  // namespace varnholt::ui
