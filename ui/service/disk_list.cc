/*
 * Lists block devices by reading one size file per directory entry, writes them as numbered text
 * lines, and turns such lines back into DiskInfo records with display labels.
 * SysBlockDiskQuery::run gathers names and unit counts first and numbers them only after sorting;
 * parseDiskQueryOutput then takes the number and size from the text alone. The two halves share no
 * state beyond that text, so a change to the field order or the encoding of the name has to be
 * made in both.
 */
#include "ui/service/disk_list.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace varnholt::ui {

namespace {

// Lets the unique_ptr in run() close the folder on every way out; unique_ptr does not call it for
// a null pointer, so a failed opendir needs no extra care.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The first read of at most 64 bytes of a sysfs attribute; empty when it cannot be read.
QByteArray readSmallFile(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    ssize_t n;
    // A signal can interrupt the read before any byte arrives. Without the retry the disk would
    // count as unreadable, drop out of the list and shift the number of each disk after it.
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // The length is passed because read() adds no terminating zero. A failure and an empty file
    // both give an empty array, which listedUnits takes as unlisted.
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

// The size file's count of 512-byte units when the disk is listed: digits only (line feeds
// anywhere are ignored) and not zero. An unlisted disk gives nothing; a listed one whose
// count or byte size does not fit a signed 64-bit value gives 0 units to mean "size unknown",
// so that it keeps its place in the numbering.
std::optional<quint64> listedUnits(const QByteArray& text) {
    if (text.isEmpty()) return std::nullopt;
    bool nonZero = false;
    bool fits = true;
    quint64 units = 0;
    // The largest count whose product with 512 still fits qint64: 18014398509481983.
    constexpr quint64 kMaxUnits = quint64(std::numeric_limits<qint64>::max()) / 512;
    for (char c : text) {
        if (c == '\n') continue;
        if (c < '0' || c > '9') return std::nullopt;
        if (c != '0') nonZero = true;
        const quint64 digit = quint64(c - '0');
        // Tested before multiplying, so units never wraps. Once fits is false it stays false, but
        // the loop goes on, because a later non-digit must still unlist the disk.
        if (fits && units <= (kMaxUnits - digit) / 10) {
            units = units * 10 + digit;
        } else {
            fits = false;
        }
    }
    // Must come before the return below, where 0 means an unknown size: "0\n" is unlisted, not a
    // disk of unknown size.
    if (!nonZero) return std::nullopt;
    return fits ? units : 0;
}

bool startsWith(const QByteArray& name, const char* prefix) { return name.startsWith(prefix); }

}  // namespace

QVariantMap DiskInfo::toMap() const {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("path"), path},
            {QStringLiteral("label"), label},
            {QStringLiteral("label_zh"), labelZh},
            {QStringLiteral("label_en"), labelEn},
            {QStringLiteral("size_bytes"), sizeBytes},
            {QStringLiteral("is_physical"), isPhysical}};
}

SysBlockDiskQuery::SysBlockDiskQuery(QString root) : root_(root.toUtf8()) {}

DiskQueryOutput SysBlockDiskQuery::run() {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.constData()));
    if (!dir) return {1, {}};
    struct Entry {
        QByteArray name;
        quint64 units;
    };
    std::vector<Entry> disks;
    while (const struct dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name.isEmpty() || name.startsWith('.')) continue;
        if (startsWith(name, "ram") || startsWith(name, "zram")) continue;
        const std::optional<quint64> units =
            listedUnits(readSmallFile(root_ + '/' + name + "/size"));
        // Tests the optional, not the number, so a disk with 0 units is kept.
        if (units) disks.push_back({name, *units});
    }
    // Byte order, as the engine numbers its drives.
    std::sort(disks.begin(), disks.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    QString output;
    for (size_t n = 0; n < disks.size(); ++n) {
        const QString number = QString::number(n);
        const Entry& disk = disks[n];
        // For example sda with 2048 units, sorted first, gives \\.\physicaldrive0|0|1048576|sda.
        // Percent encoding turns a "|" or line feed in a name into %7C or %0A, so it cannot split
        // the line.
        output += QStringLiteral("\\\\.\\physicaldrive") + number + u'|' + number + u'|' +
                  (disk.units == 0 ? QString() : QString::number(disk.units * 512)) + u'|' +
                  QString::fromLatin1(disk.name.toPercentEncoding()) + u'\n';
    }
    return {0, output};
}

QList<DiskInfo> parseDiskQueryOutput(const DiskQueryOutput& answer) {
    QList<DiskInfo> disks;
    if (answer.exitStatus != 0) return disks;
    const QStringList lines = answer.output.split(u'\n');
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        const QStringList parts = line.split(u'|');
        if (parts.size() < 3) continue;
        DiskInfo disk;
        // \\?\PhysicalDrive2 and \\.\PHYSICALDRIVE2 both end as \\.\physicaldrive2, and so share
        // one id.
        disk.path = parts[0]
                        .trimmed()
                        .replace(QStringLiteral("\\\\?\\"), QStringLiteral("\\\\.\\"))
                        .toLower();
        disk.id = disk.path;
        const QString index = parts[1].trimmed();
        bool ok = false;
        const qint64 size = parts[2].trimmed().toLongLong(&ok, 10);
        // The empty field written for an unknown size fails the conversion and lands here as 0,
        // which makes the label read "Disk 0 ?".
        disk.sizeBytes = ok && size > 0 ? size : 0;
        const QString sizeText = formatDiskSize(disk.sizeBytes);
        disk.labelZh = QStringLiteral("磁盘") + index + u' ' + sizeText;
        disk.labelEn = QStringLiteral("Disk ") + index + u' ' + sizeText;
        disk.label = disk.labelZh;
        if (parts.size() >= 4)
            disk.kernelName = QByteArray::fromPercentEncoding(parts[3].trimmed().toLatin1());
        disks.append(disk);
    }
    return disks;
}

QString formatDiskSize(qint64 bytes) {
    if (bytes < 1) return QStringLiteral("?");
    struct Unit {
        qint64 size;
        const char* name;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000'000, "TB"}, {1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "KB"}};
    // The first match wins, so the units must stay sorted from largest to smallest: 1500000 misses
    // TB and GB and becomes "1.5MB".
    for (const Unit& unit : kUnits) {
        if (bytes >= unit.size) {
            return QString::number(double(bytes) / double(unit.size), 'f', 1) +
                   QLatin1String(unit.name);
        }
    }
    return QString::number(bytes) + u'B';
}

}  // namespace varnholt::ui
