// The computer's whole disks as the scan dialogs offer them: one query that answers an exit
// status and lines of text, and the one parser of those lines.
//
// A line is "<path>|<index>|<size in bytes>", optionally followed by "|<kernel name>" (percent
// encoded). The parser takes the first three fields, so a query that writes only three parses
// the same. On Linux the query reads <root>/<name>/size for the entries of /sys/block and numbers
// them exactly as the engine numbers `\\.\physicaldrive<n>`: names sorted bytewise, leaving out
// names beginning with ".", ram* and zram*, and entries whose size file is not a non-zero number
// (loop devices are kept). A test holds that listing equal to the engine's own.
//
// The number of a disk is its position in that listing, so it moves when a disk or a loop device
// comes or goes; each DiskInfo therefore keeps the kernel name and size the query saw, so a
// caller can list again before using a path and see whether drive n is still the same disk.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace varnholt::ui {

// One drive. toMap() gives the screens' keys: "id", "path", "label", "label_zh", "label_en",
// "size_bytes", "is_physical".
struct DiskInfo {
    QString id;
    QString path;
    QString label;
    QString labelZh;
    QString labelEn;
    qint64 sizeBytes = 0;
    bool isPhysical = true;
    // The kernel's name of the device behind the path when the query reported it ("sda"),
    // else empty. Not shown; kept to notice a renumbering.
    QByteArray kernelName;

    QVariantMap toMap() const;
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

// What one run of a disk query answers.
struct DiskQueryOutput {
    int exitStatus = 0;
    QString output;
};

// A disk query. run() blocks (it reads the file system) and is called on a worker thread;
// implementations must be safe to run from several threads at once.
class DiskQuery {
  public:
    virtual ~DiskQuery() = default;
    virtual DiskQueryOutput run() = 0;
};

// The Linux query over a sysfs block folder: exit status 1 and no output when the folder
// cannot be opened, else one line per listed disk in the order above.
class SysBlockDiskQuery final : public DiskQuery {
  public:
    explicit SysBlockDiskQuery(QString root = QStringLiteral("/sys/block"));
    DiskQueryOutput run() override;

  private:
    QByteArray root_;
};

// The drives of a query's answer, in output order: empty for a non-zero exit status. Blank
// lines and lines of fewer than three fields are skipped; the path is trimmed, "\\?\" becomes
// "\\.\" and it is lower-cased; the index is the second field trimmed; a size that is empty,
// not a decimal integer or negative is 0.
QList<DiskInfo> parseDiskQueryOutput(const DiskQueryOutput& answer);

// "?" below 1 byte; "<n>B" below 1000; else one decimal of the largest of TB, GB, MB, KB
// (powers of 1000) the size reaches, with the unit directly after ("500.1GB").
QString formatDiskSize(qint64 bytes);

}  // namespace varnholt::ui
