// Export of SQL files: the engine writes a task's tables into a temporary folder under the
// work root on a worker thread, and the UI republishes the files under readable, collision-free
// names as <save folder>/<task>/<database>/<table>.sql through a staging folder that takes its
// final name by one rename that never replaces anything.
//
// The engine's result document names the files; nothing is taken on trust from it: every
// artifact must be a regular file below the temporary export folder, reached without a link,
// and is copied from the descriptor that was checked into a file created exclusively.
#pragma once

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace varnholt::ui {

class EngineBridge;
struct TaskProgressSnapshot;

// Percent (0 to 100) and phase: "exporting" or "completed" while the engine works,
// "publishing" once it is done, "completed" at the end. Called on the UI thread.
using ExportProgressCallback = std::function<void(double percent, const QString& phase)>;

// The name as a file or folder name that both Windows and Linux accept: the Windows rules
// (reserved characters and control characters become "_", trailing blanks and dots go, blanks
// trimmed, the fallback for nothing left, at most 96 UTF-16 units, device names get a leading
// "_"), and on top no lone surrogate (it becomes "_"), no cut through a surrogate pair, and at
// most 240 bytes of UTF-8 cut on whole code points, so that " (n)" and ".sql" still fit into
// the 255 bytes of a Linux name component.
QString windowsSafeName(const QString& name, const QString& fallback);

// The first of "<parent>/<name>", "<parent>/<name> (2)", ... where nothing exists, links
// included (tested with lstat: a dangling link counts as taken). FileSystemError "Exists
// failed" when a candidate cannot be tested.
QString uniqueOutputPath(const QString& parent, const QString& name);

// Native table id -> path of its SQL file, from the engine's result document (its "success"
// object when it has one). FormatError "invalid single-table export result", "export directory
// is missing", "export manifest is missing" or "invalid SQL artifact".
QHash<QString, QString> parseExportArtifacts(const QJsonObject& document,
                                             const QStringList& nativeTableIds);

// A file name that is its own last path component: not empty, no '/', not "." or "..".
bool isBareFileName(const QString& name);

// Runs EngineBridge::exportTables on a thread of its own (with that thread's bridge) while the
// calling (UI) thread reads the task's progress every 150 ms through `bridge` and hands each
// snapshot to `onSnapshot`, once more after the worker ended; gives the result document or
// rethrows the worker's failure with its own type (its text form unchanged).
// The worker is joined before the answer; a shutdown joins workers still running
// (joinExportWorkers) once zediz_shutdown has made their engine call return.
QCoro::Task<QJsonObject> exportTablesInBackground(
    EngineBridge& bridge, QStringList nativeTableIds,
    std::function<void(const TaskProgressSnapshot&)> onSnapshot, QString outputFolder,
    qint64 taskId);

// Joins every export worker still running. Call after zediz_shutdown only, from the UI thread.
void joinExportWorkers();

// Test seams, empty in the program. beforeRename runs on the publishing pool thread,
// beforeCleanup on the UI thread.
struct ExportSeams {
    // Between computing the final folder's name and the rename to it.
    std::function<void(const QString& finalPath)> beforeRename;
    // With the temporary export folder, just before the clean-up removes it.
    std::function<void(const QString& temporaryFolder)> beforeCleanup;
    static ExportSeams& current();
};

}  // namespace varnholt::ui
