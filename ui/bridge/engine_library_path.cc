/*
 * Turns the program folder into one checked library path, or throws before the caller gets any
 * path to load.
 */
#include "ui/bridge/engine_library_path.h"

#include <QFileInfo>

#include "ui/bridge/errors.h"
#include "ui/bridge/ui_paths.h"

namespace varnholt::ui {

QString packagedEngineLibraryPath(const QString& programFolder) {
    const QString joined = joinPath(programFolder, QString::fromLatin1(kEngineLibraryFileName));
    // Tested on the joined text, since the check further down asks only for a leading slash and
    // "//srv/app" has one too.
    const bool doubleSeparator = joined.startsWith(QLatin1String("//"));
    const QString path = normalisePath(joined);
    if (!qEnvironmentVariable("VARNHOLT_DLL_PATH").trimmed().isEmpty()) {
        throw StateError(
            QStringLiteral("Release builds do not accept a core library path override."));
    }
    if (doubleSeparator || !path.startsWith(u'/')) {
        throw StateError(QStringLiteral("The packaged core library path is invalid."));
    }
    if (!QFileInfo(path).isFile()) {
        throw StateError(QStringLiteral("The packaged core library is missing."));
    }
    return path;
}

}  // namespace varnholt::ui
