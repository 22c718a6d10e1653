// The first call of every UI test: the work root the UI would resolve now must lie inside the
// test's own temporary folder, or the test program aborts. Later UI code deletes task folders
// under the work root; a test that reached a real one could delete a user's tasks.
//
// Header-only: the UI tests link Qt, the engine's test support library does not.
#pragma once

#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/work_root.h"

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace varnholt::test {

inline QString absoluteLexical(const QString& path) {
    return QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(path));
}

inline bool isInside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Aborts (not a test failure: nothing after it may run) unless resolveWorkRoot() gives a folder
// inside tempFolder.
inline void requireWorkRootInside(const QString& tempFolder) {
    const QString root =
        absoluteLexical(varnholt::ui::blockingWait(varnholt::ui::resolveWorkRoot()));
    const QString folder = absoluteLexical(tempFolder);
    const QString canonical = QFileInfo(tempFolder).canonicalFilePath();
    const QString rootCanonicalParent = QFileInfo(QFileInfo(root).path()).canonicalFilePath();
    const bool inside =
        !folder.isEmpty() && folder != QLatin1String("/") &&
        (isInside(root, folder) || (!canonical.isEmpty() && isInside(root, canonical)) ||
         (!canonical.isEmpty() && !rootCanonicalParent.isEmpty() &&
          isInside(rootCanonicalParent + QLatin1Char('/') + QFileInfo(root).fileName(),
                   canonical)));
    if (!inside) {
        std::fprintf(
            stderr,
            "work-root guard: the resolved work root %s lies outside the test's folder %s\n",
            qPrintable(root), qPrintable(folder));
        std::abort();
    }
}

}  // namespace varnholt::test
