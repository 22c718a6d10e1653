// The default folder of SQL exports, as the export dialog offers it: the app-wide value that
// the settings page sets and clears (AppScope keeps it; the root read it from the preferences
// at start). A change on the settings page is seen here at once, without a restart.
//
// Thread-safety: UI thread only.
#pragma once

#include "ui/screens/kit/app_scope.h"

#include <QString>

#include <optional>

namespace varnholt::ui {

// The current default save path exactly as stored in the app scope, or nothing when none is
// set or no app scope lives.
inline std::optional<QString> currentDefaultSavePath() {
    const AppScope* scope = AppScope::current();
    return scope ? scope->defaultSavePath() : std::nullopt;
}

}  // namespace varnholt::ui
