#include "ui/bridge/work_root.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/strict_utf8.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"

#include <qcoro/qcorofuture.h>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace varnholt::ui {
namespace {

// The variable's value, decoded strictly: a value that is not UTF-8 would be repaired with
// U+FFFD into the name of another folder than the one the user set. Read only where a rule
// consults it, so an invalid variable that no rule reaches changes nothing.
std::optional<QString> environment(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return decodeUtf8Strict(qgetenv(name),
                            QStringLiteral("environment variable ") + QLatin1StringView(name));
}

std::optional<QString> localAppDataFolder() {
    if (auto value = environment("LOCALAPPDATA"); value && !value->isEmpty()) return value;
    if (auto value = environment("XDG_DATA_HOME"); value && value->startsWith(u'/')) return value;
    if (auto value = environment("HOME"); value && !value->isEmpty())
        return joinPath(*value, QStringLiteral(".local/share"));
    return std::nullopt;
}

bool isFile(const QString& path) {
    QFileInfo info(path);
    return info.exists() && info.isFile();
}

// A path and a comment line or two; a start-up must not hang on a FIFO or read a device.
constexpr qint64 kWorkRootFileLimitBytes = 64 * 1024;

// Reads one place: nothing when the file is missing; the file's meaningful line otherwise.
// A link is followed, but only to a regular file.
std::optional<QString> readPlace(const QString& path) {
    if (!pathExists(path)) return std::nullopt;
    QString text = decodeUtf8Strict(
        readSmallFile(path, kWorkRootFileLimitBytes, SmallFileLinks::followToFile), path);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return parseWorkRootFile(text);
}

}  // namespace

QStringList workRootFilePlaces() {
    QStringList places;
    if (auto local = localAppDataDirectory())
        places.append(joinPath(*local, QString::fromLatin1(kWorkRootFileName)));
    places.append(
        joinPath(QCoreApplication::applicationDirPath(), QString::fromLatin1(kWorkRootFileName)));
    return places;
}

std::optional<QString> parseWorkRootFile(const QString& text) {
    const QString whole = text.trimmed();
    if (whole.isEmpty()) return std::nullopt;
    const QString first = whole.section(u'\n', 0, 0).trimmed();  // trimming also drops the CR
    if (first.isEmpty() || first.startsWith(u'#')) return std::nullopt;
    return first;
}

std::optional<QString> localAppDataDirectory() {
    auto folder = localAppDataFolder();
    if (!folder) return std::nullopt;
    return joinPath(*folder, QStringLiteral("Varnholt"));
}

std::optional<QString> findDevelopmentTree() {
    QString folder = QDir::currentPath();
    for (int examined = 0; examined < 8; ++examined) {
        if (isFile(joinPath(folder, QStringLiteral("backend/app/main.py"))) &&
            isFile(joinPath(folder, QStringLiteral("desktop/CMakeLists.txt")))) {
            return folder;
        }
        const QString parent = QFileInfo(folder).path();
        if (parent == folder || parent.isEmpty()) break;
        folder = parent;
    }
    return std::nullopt;
}

QString defaultLogDirectory() {
    if (auto tree = findDevelopmentTree()) return joinPath(*tree, QStringLiteral("log"));
    return joinPath(joinPath(QDir::currentPath(), QStringLiteral("..")), QStringLiteral("log"));
}

// (GCC 12 miscompiles co_await inside conditions and co_return expressions; every await here
// is a plain statement on a named awaitable.)
QCoro::Task<std::optional<QString>> readSavedWorkRoot() {
    const QStringList places = workRootFilePlaces();
    QFuture<std::optional<QString>> reading = runInBackground([places]() -> std::optional<QString> {
        for (const QString& place : places) {
            if (auto value = readPlace(place)) return value;
        }
        return std::nullopt;
    });
    std::optional<QString> value = co_await reading;
    co_return value;
}

QCoro::Task<QString> resolveWorkRoot() {
    const QString variable = environment("VARNHOLT_WORK_ROOT").value_or(QString()).trimmed();
    if (!variable.isEmpty()) co_return normalisePath(variable);
    QCoro::Task<std::optional<QString>> reading = readSavedWorkRoot();
    std::optional<QString> saved = co_await reading;
    if (saved && !saved->isEmpty()) co_return normalisePath(*saved);
    std::optional<QString> local = localAppDataDirectory();
    if (local) co_return *local;
    co_return defaultLogDirectory();
}

QCoro::Task<> writeSavedWorkRoot(std::optional<QString> value) {
    const QStringList places = workRootFilePlaces();
    const QString trimmed = value ? value->trimmed() : QString();
    if (trimmed.isEmpty()) {
        // Every failure reaches the caller: a file left in a later place would be read at the
        // next start.
        QFuture<void> clearing = runInBackground([places] {
            for (const QString& place : places) removeFileIfExists(place);
        });
        co_await clearing;
        co_return;
    }
    // The first place is read first, so once it holds the value the next start uses it: a
    // later place that cannot be written (a read-only program folder) is no failure of the
    // save, only a warning. A failure of the first place reaches the caller.
    QFuture<QString> writing = runInBackground([places, trimmed]() -> QString {
        for (qsizetype i = 0; i < places.size(); ++i) {
            try {
                makeFolders(QFileInfo(places[i]).path());
                replaceFileDurably(places[i], (trimmed + u'\n').toUtf8());
            } catch (const std::exception& error) {
                if (i == 0) throw;
                return QStringLiteral("work_root.txt not written, %1 holds the work directory: %2")
                    .arg(places[0], textFormOf(error));
            }
        }
        return QString();
    });
    const QString problem = co_await writing;
    if (problem.isEmpty()) co_return;
    // Like every UI line, to the work root resolved now (the first place already answers).
    try {
        QCoro::Task<QString> resolving = resolveWorkRoot();
        const QString root = co_await resolving;
        QFuture<void> line = TaskLogger::forFile(root).write(QStringLiteral("ui.settings"), problem,
                                                             QStringLiteral("WARN"));
        co_await line;
    } catch (...) {
        // a warning that cannot be written changes nothing saved
    }
}

}  // namespace varnholt::ui
