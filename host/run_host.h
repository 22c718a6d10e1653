// The desktop host's run: QApplication, the hidden window, the app library loaded from
// "<program folder>/data/app.so" by absolute path, its entry, the event loop.
//
// Exit codes: the event loop's answer; 1 with one line on stderr when the app library or its
// entry is missing, the entry refuses, or Qt reports a fatal error before the window exists
// (no display).
#pragma once

#include "host/host_contract.h"

#include <QString>

#include <functional>
#include <optional>

namespace varnholt::host {

struct HostOptions {
    // Replaces the display query (tests).
    std::function<std::optional<QSize>()> displaySize;
    // Called with the hidden window before the app's entry runs (tests).
    std::function<void(QMainWindow&)> beforeEntry;
    // Called after the app's entry started, before the event loop runs (tests, benchmarks).
    std::function<void(HostContext&, QMainWindow&)> started;
};

// argc and argv as main() got them; they must outlive the call.
int runHost(int& argc, char** argv, const HostOptions& options = {});

// The app library's path for a program folder.
QString appLibraryPath(const QString& programFolder);

}  // namespace varnholt::host
