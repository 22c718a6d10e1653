// The new scan dialog: a task name, the PostgreSQL version and the scan source, either one
// whole disk with a sector range chosen in the disk selection dialog, or a set of picked files
// (disk images, virtual disks, ordinary files), handed to a creation callback.
//
// A disk's number is its place in the disk list, which moves when a disk or a loop device
// comes or goes; OK therefore lists the disks again, uncached, and creates nothing when the
// chosen number no longer names the disk (kernel name and size) the user chose.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace varnholt::ui {

class RecoveryApi;
struct DiskInfo;
struct DiskChoice;

// What the dialog's source is.
enum class ScanSource { none, disk, files };

// The part of a path after its last "/" or "\" (display only).
QString fileBaseName(const QString& path);
// The scan path field for picked files: empty, the one path, or the count and the first
// file's name ("3 files (clean.img, …)", "已选 3 个文件（clean.img 等）").
QString scanPathText(const QStringList& files, bool isChinese);
// Whether the disk chosen (its path, kernel name and size) is still listed under that path.
bool diskStillListed(const QList<DiskInfo>& disks, const DiskChoice& choice);

// What the dialog asks the creation callback for: kind 2 (a whole disk) with its path and
// sector range, or kind 0 (detect from the content) with the picked paths.
struct ScanCreateRequest {
    QString name;
    QString pgVersion = QStringLiteral("16");
    qint32 kind = 0;
    QString path;
    std::optional<QStringList> paths;
    std::optional<qint64> startSector;
    std::optional<qint64> endSector;
};
using ScanCreateCallback = std::function<QCoro::Task<std::optional<QString>>(ScanCreateRequest)>;

// The scan task through the facade; its failure reaches the caller.
QCoro::Task<std::optional<QString>> createFromScanDialog(RecoveryApi& api,
                                                         ScanCreateRequest request);

// Completes with the new task's id, or none when cancelled or closed. Nothing closes the
// dialog while it is busy (Escape included). A failed creation shows "Failed" with the error's
// text over the dialog, which goes back to idle with its inputs; nothing is raised.
QCoro::Task<std::optional<QString>> showNewScanDialog(QWidget* context, RecoveryApi& api,
                                                      bool isChinese, ScanCreateCallback onCreate);

}  // namespace varnholt::ui
