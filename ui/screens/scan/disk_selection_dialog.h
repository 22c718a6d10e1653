// The disk selection dialog: the computer's whole disks as the disk list gives them, one chosen,
// and a range in gigabytes (1073741824 bytes) turned into 512-byte sectors. Also the sector
// arithmetic of that range, which never overflows: a typed value whose byte position does not
// fit a signed 64-bit number counts as not a number.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace varnholt::ui {

class RecoveryApi;

inline constexpr qint64 kBytesPerGb = 1073741824;
inline constexpr qint64 kSectorBytes = 512;

// The start field: a finite number of at least 0 gives floor(value × 1 GB) / 512; anything
// else (empty, not a number, negative, infinite, too large) gives 0.
qint64 startSectorFromGb(const QString& text);
// The end field: empty or exactly "-1" gives −1 (to the end of the drive); a finite number of
// at least 0 gives b = floor(value × 1 GB), then b / 512 − 1 for b above 0 and 0 for b equal
// to 0; anything else gives −1.
qint64 endSectorFromGb(const QString& text);
// The last sector of the drive for an exact size above 0, else endSectorFromGb of the text.
qint64 diskEndSector(std::optional<qint64> exactMaxBytes, const QString& endText);
// The size in gigabytes with two decimals ("465.76"); "-1" for a size of 0 or less.
QString bytesToGbText(qint64 bytes);

// What the dialog hands over: the disk's path, its range in sectors (a negative end is to the
// end of the drive), and the kernel name and size the listing saw, so that the scan can check
// the drive number still means that disk.
struct DiskChoice {
    QString path;
    qint64 startSector = 0;
    qint64 endSector = -1;
    QByteArray kernelName;
    qint64 sizeBytes = 0;
};
using DiskSelectedCallback = std::function<void(const DiskChoice&)>;

// Opens the dialog over context's window (a click beside it does not close it) and completes
// when it is closed; OK with a disk and a valid range calls onSelected first. The list comes
// from api.listDisks(); the dialog shows a progress indicator until it is there.
QCoro::Task<> showDiskSelectDialog(QWidget* context, RecoveryApi& api, bool isChinese,
                                   DiskSelectedCallback onSelected);

}  // namespace varnholt::ui
