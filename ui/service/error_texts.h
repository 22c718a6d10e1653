// What a screen shows of an error, and the two rules by which the screens' facade wraps the
// task service's failures into RecoveryApiException.
#pragma once

#include "ui/bridge/errors.h"

#include <qcoro/qcorotask.h>
#include <QString>

#include <exception>
#include <type_traits>
#include <utility>

namespace varnholt::ui {

// The user's text of an error: userFacingErrorText of a RecoveryApiException's message; the
// generic text for every other error.
QString errorTextForDisplay(const std::exception& error, bool isChinese);

// The user's text of a message: a known cause's sentence; a short Chinese text that is not
// technical, trimmed and unchanged; otherwise the generic text.
QString userFacingErrorText(const QString& text, bool isChinese);

// Rule "engine message": a ZedizException becomes a RecoveryApiException with the engine's
// message; any other error passes unchanged.
template <typename T>
QCoro::Task<T> wrappingEngineMessage(QCoro::Task<T> work) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
        } else {
            T value = co_await work;
            co_return value;
        }
    } catch (const ZedizException& error) {
        throw RecoveryApiException(error.message());
    }
}

// Rule "text form": any error becomes a RecoveryApiException whose message is its text form.
template <typename T>
QCoro::Task<T> wrappingTextForm(QCoro::Task<T> work) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
        } else {
            T value = co_await work;
            co_return value;
        }
    } catch (const std::exception& error) {
        throw RecoveryApiException(textFormOf(error));
    }
}

}  // namespace varnholt::ui
