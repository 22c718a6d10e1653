// The disk list: the Linux query over a temporary sysfs-like tree, the parser of the query's
// lines, the size text, and the 30-second cache by the test's clock.
#include "ui/service/disk_list.h"
#include "recording_timing.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

using namespace varnholt::ui;

namespace {

// Counts the runs of the query it wraps.
class CountingQuery : public DiskQuery {
  public:
    // Shares ownership of the wrapped query, so the service and the test can both hold the wrapper
    // without caring which of them lets go first.
    explicit CountingQuery(std::shared_ptr<DiskQuery> inner) : inner_(std::move(inner)) {}
    DiskQueryOutput run() override {
        ++runs;
        return inner_->run();
    }
    // Atomic so that the count stays well defined when run() executes on a thread other than the
    // one that reads it.
    std::atomic<int> runs = 0;

  private:
    std::shared_ptr<DiskQuery> inner_;
};

// Holds every run until `expected` runs have begun (at most five seconds), so that calls
// overlap for certain.
class GatedQuery : public DiskQuery {
  public:
    // The second argument is the number of runs that must have begun before one may go on. With 2,
    // the first run waits for the second, and the second finds the condition met at once.
    GatedQuery(std::shared_ptr<DiskQuery> inner, int expected)
        : inner_(std::move(inner)), expected_(expected) {}
    DiskQueryOutput run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count changes under the mutex that the wait's predicate is checked with, so a
        // waiting run cannot miss the wake-up. The outcome of the timed wait is ignored: after
        // five seconds a lone run goes on, and the test notices by the count.
        ++runs;
        entered_.notify_all();
        entered_.wait_for(lock, std::chrono::seconds(5), [&] { return runs >= expected_; });
        // The lock is released before the real query, so that the wrapped queries may overlap too
        // and do not queue on this mutex.
        lock.unlock();
        return inner_->run();
    }
    int runs = 0;  // read after the calls ended

  private:
    std::shared_ptr<DiskQuery> inner_;
    const int expected_;
    std::mutex mutex_;
    std::condition_variable entered_;
};

// One sysfs entry: its name and the bytes of its size file (nothing: no size file).
struct Entry {
    const char* name;
    std::optional<QByteArray> size;
};

// Existing folders are accepted, so a second call adds entries to a tree that a query has already
// read. It stops at the first failure and returns false, leaving what was made until then; callers
// wrap it in QVERIFY.
bool makeTree(const QString& root, std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
        const QString folder = root + "/" + QString::fromUtf8(entry.name);
        if (!QDir().mkpath(folder)) return false;
        if (!entry.size) continue;
        QFile file(folder + "/size");
        // The bytes go out unchanged, with no line feed added, because blank and malformed size
        // files are part of the tests. A short write counts as a failure too.
        if (!file.open(QIODevice::WriteOnly) || file.write(*entry.size) != entry.size->size()) {
            return false;
        }
    }
    return true;
}

// Builds the whole expected record from the disk's number: id equals path, and the general label
// equals the Chinese one. isPhysical is left at its default, which the map check for sda expects
// to be true.
DiskInfo disk(int n, const char* name, qint64 bytes, const QString& sizeText) {
    DiskInfo d;
    d.path = QStringLiteral("\\\\.\\physicaldrive") + QString::number(n);
    d.id = d.path;
    d.labelZh = QStringLiteral("磁盘%1 %2").arg(n).arg(sizeText);
    d.labelEn = QStringLiteral("Disk %1 %2").arg(n).arg(sizeText);
    d.label = d.labelZh;
    d.sizeBytes = bytes;
    d.kernelName = name;
    return d;
}

}  // namespace

class DiskListTest : public QObject {
    Q_OBJECT

    std::shared_ptr<varnholt::test::RecordingTiming> timing_;

  private slots:
    // A new clock per test function, so that a time set by one test does not reach the next. It is
    // installed before the test creates its service.
    void init() {
        timing_ = std::make_shared<varnholt::test::RecordingTiming>();
        Timing::install(timing_);
    }
    void cleanup() { Timing::install(nullptr); }

    // Sizes are 512-byte units, as the kernel writes them (with a line feed).
    void sysfsTreeGivesTheEnginesNumbering() {
        // Five of the thirteen entries remain, numbered from 0 in name order. A zero size (loop0),
        // the ram and zram names, a hidden name, a missing size file and text that is no number
        // each drop an entry, and dropped entries use up no number.
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString root = temp.path() + "/block";
        QVERIFY(makeTree(root, {{"sda", "976773168\n"},
                                {"sdb", "2048\n"},
                                {"nvme0n1", "2000409264\n"},
                                {"dm-0", "4096\n"},
                                {"loop0", "0\n"},
                                {"loop1", "262144\n"},
                                {"ram0", "8192\n"},
                                {"zram0", "8192\n"},
                                {".x", "8\n"},
                                {"sdc", std::nullopt},
                                {"sdd", "12a\n"},
                                {"sde", "  \n"},
                                {"sdf", "\n"}}));
        RecoveryService service;
        service.setDiskQuery(std::make_shared<SysBlockDiskQuery>(root));
        const QList<DiskInfo> disks = blockingWait(RecoveryApi(service).listDisks());
        // The sizes are the counts times 512: sda has 976773168 * 512 = 500107862016 bytes. The
        // size text divides by powers of 1000, which gives 500.1GB.
        const QList<DiskInfo> expected = {
            disk(0, "dm-0", 2097152, "2.1MB"),          disk(1, "loop1", 134217728, "134.2MB"),
            disk(2, "nvme0n1", 1024209543168, "1.0TB"), disk(3, "sda", 500107862016, "500.1GB"),
            disk(4, "sdb", 1048576, "1.0MB"),
        };
        QCOMPARE(disks, expected);
        const QVariantMap sda = disks[3].toMap();
        QCOMPARE(sda.value("path").toString(), QStringLiteral("\\\\.\\physicaldrive3"));
        QCOMPARE(sda.value("id").toString(), QStringLiteral("\\\\.\\physicaldrive3"));
        QCOMPARE(sda.value("label").toString(), QStringLiteral("磁盘3 500.1GB"));
        QCOMPARE(sda.value("label_zh").toString(), QStringLiteral("磁盘3 500.1GB"));
        QCOMPARE(sda.value("label_en").toString(), QStringLiteral("Disk 3 500.1GB"));
        QCOMPARE(sda.value("size_bytes").toLongLong(), 500107862016LL);
        QCOMPARE(sda.value("is_physical").toBool(), true);
        // Seven keys are the six values above plus nothing but the map's own general label, so the
        // kernel name is not handed on to the map's readers.
        QCOMPARE(sda.size(), 7);
    }

    // A count whose byte size does not fit keeps its place in the numbering, size unknown.
    void oversizedCountKeepsItsNumber() {
        // A count made of digits alone is valid even when it overflows, unlike "12a", which drops
        // its entry. Keeping sda matters for the numbering: without it sdb would move from disk 1
        // to disk 0.
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QVERIFY(makeTree(temp.path(), {{"sda", "99999999999999999999999\n"}, {"sdb", "1\n"}}));
        const DiskQueryOutput answer = SysBlockDiskQuery(temp.path()).run();
        QCOMPARE(answer.exitStatus, 0);
        QCOMPARE(parseDiskQueryOutput(answer),
                 (QList<DiskInfo>{disk(0, "sda", 0, "?"), disk(1, "sdb", 512, "512B")}));
    }

    // A failed query gives an empty list and no exception. An empty list is not cached, so the
    // second call runs the query again; otherwise a disk that turns up later would stay unseen
    // until the cache ran out.
    void missingRootIsEmptyAndQueriedAgain() {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString root = temp.path() + "/block";
        const DiskQueryOutput answer = SysBlockDiskQuery(root).run();
        QVERIFY(answer.exitStatus != 0);
        auto query = std::make_shared<CountingQuery>(std::make_shared<SysBlockDiskQuery>(root));
        RecoveryService service;
        service.setDiskQuery(query);
        QVERIFY(blockingWait(service.listDisks()).isEmpty());
        QVERIFY(blockingWait(service.listDisks()).isEmpty());
        QCOMPARE(query->runs.load(), 2);
        // The folder appears: the very next call sees it.
        QVERIFY(makeTree(root, {{"sda", "8\n"}}));
        QCOMPARE(blockingWait(service.listDisks()).size(), 1);
        QCOMPARE(query->runs.load(), 3);
    }

    // The cache time is the clock's value for the query, in microseconds: 30'000'000 are the 30
    // seconds. At an age of 29'999'999 the stored list still answers, at exactly 30'000'000 the
    // query runs again.
    void nonEmptyAnswerIsKeptForThirtySeconds() {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QVERIFY(makeTree(temp.path(), {{"sda", "8\n"}}));
        auto query =
            std::make_shared<CountingQuery>(std::make_shared<SysBlockDiskQuery>(temp.path()));
        RecoveryService service;
        service.setDiskQuery(query);
        const qint64 start = timing_->clock;
        const QList<DiskInfo> first = blockingWait(service.listDisks());
        QCOMPARE(service.diskCacheTime(), std::optional<qint64>(start));
        // A disk that comes within the 30 s is not seen: the cached list answers.
        QVERIFY(makeTree(temp.path(), {{"sdb", "8\n"}}));
        timing_->clock = start + 29'999'999;
        QCOMPARE(blockingWait(service.listDisks()), first);
        QCOMPARE(query->runs.load(), 1);
        timing_->clock = start + 30'000'000;
        QCOMPARE(blockingWait(service.listDisks()).size(), 2);
        QCOMPARE(query->runs.load(), 2);
        // A clock set back before the query's start does not keep the cache alive.
        timing_->clock = start;
        QCOMPARE(blockingWait(service.listDisks()).size(), 2);
        QCOMPARE(query->runs.load(), 3);
        // Uncached queries leave the cache alone.
        QCOMPARE(blockingWait(service.queryPhysicalDisks()).size(), 2);
        QCOMPARE(query->runs.load(), 4);
        QCOMPARE(service.diskCacheTime(), std::optional<qint64>(start));
    }

    void overlappingCallsRunTwoQueries() {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QVERIFY(makeTree(temp.path(), {{"sda", "8\n"}}));
        auto query =
            std::make_shared<GatedQuery>(std::make_shared<SysBlockDiskQuery>(temp.path()), 2);
        RecoveryService service;
        service.setDiskQuery(query);
        // Both calls are made before either result is awaited, and the gate lets neither query end
        // until both have begun. If the second call joined the first one's query, the count would
        // stay at 1 after the gate's five seconds.
        QCoro::Task<QList<DiskInfo>> a = service.listDisks();
        QCoro::Task<QList<DiskInfo>> b = service.listDisks();
        QCOMPARE(blockingWait(std::move(a)).size(), 1);
        QCOMPARE(blockingWait(std::move(b)).size(), 1);
        // The plain int can be read without the mutex here because both awaited calls have ended.
        QCOMPARE(query->runs, 2);
    }

    // The four lists run in parallel, one element for each line that survives the parser. A
    // dropped line is thus seen as a shorter list.
    void parsedLines_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QStringList>("labelsEn");
        QTest::addColumn<QStringList>("labelsZh");
        QTest::newRow("upper-case drive")
            << 0 << "\\\\.\\PHYSICALDRIVE0|0|500100000000\n"
            << QStringList{"\\\\.\\physicaldrive0"} << QList<qint64>{500100000000}
            << QStringList{"Disk 0 500.1GB"} << QStringList{"磁盘0 500.1GB"};
        QTest::newRow("empty size") << 0 << "\\\\.\\PHYSICALDRIVE1|1|\n"
                                    << QStringList{"\\\\.\\physicaldrive1"} << QList<qint64>{0}
                                    << QStringList{"Disk 1 ?"} << QStringList{"磁盘1 ?"};
        QTest::newRow("sizes 999, 1000, 1.5e12")
            << 0 << "\\\\?\\D|0|999\nd|1| 1000 \nd|2|1500000000000"
            << QStringList{"\\\\.\\d", "d", "d"} << QList<qint64>{999, 1000, 1500000000000}
            << QStringList{"Disk 0 999B", "Disk 1 1.0KB", "Disk 2 1.5TB"}
            << QStringList{"磁盘0 999B", "磁盘1 1.0KB", "磁盘2 1.5TB"};
        // The line with two fields is dropped, since the size field is missing altogether and not
        // just empty. The label takes its number from the second field, so the one remaining disk
        // is Disk 2 and not Disk 0.
        QTest::newRow("two fields, blank lines, carriage returns")
            << 0 << "\r\n\\\\.\\PHYSICALDRIVE0|0\r\n   \r\n\\\\.\\PHYSICALDRIVE2| 2 |2048\r\n"
            << QStringList{"\\\\.\\physicaldrive2"} << QList<qint64>{2048}
            << QStringList{"Disk 2 2.0KB"} << QStringList{"磁盘2 2.0KB"};
        // An unusable size keeps the line and sets the size to 0, shown as "?". This differs from
        // the sysfs query, where "12a" removes the entry before a line is made.
        QTest::newRow("not an integer, negative")
            << 0 << "a|0|12a\nb|1|-5\n"
            << QStringList{"a", "b"} << QList<qint64>{0, 0} << QStringList{"Disk 0 ?", "Disk 1 ?"}
            << QStringList{"磁盘0 ?", "磁盘1 ?"};
        // The line itself is well formed; the exit status alone makes the parser discard it, so
        // partial output of a failed query is not shown as a disk list.
        QTest::newRow("non-zero exit status")
            << 1 << "\\\\.\\PHYSICALDRIVE0|0|500100000000\n"
            << QStringList{} << QList<qint64>{} << QStringList{} << QStringList{};
    }
    void parsedLines() {
        QFETCH(int, status);
        QFETCH(QString, output);
        QFETCH(QStringList, paths);
        QFETCH(QList<qint64>, sizes);
        QFETCH(QStringList, labelsEn);
        QFETCH(QStringList, labelsZh);
        const QList<DiskInfo> disks = parseDiskQueryOutput({status, output});
        QStringList gotPaths, gotEn, gotZh;
        QList<qint64> gotSizes;
        for (const DiskInfo& d : disks) {
            QCOMPARE(d.id, d.path);
            QCOMPARE(d.label, d.labelZh);
            QVERIFY(d.isPhysical);
            // These lines carry no kernel name and the field stays empty, while parsing the answer
            // of SysBlockDiskQuery fills it, as oversizedCountKeepsItsNumber() expects.
            QVERIFY(d.kernelName.isEmpty());
            gotPaths << d.path;
            gotSizes << d.sizeBytes;
            gotEn << d.labelEn;
            gotZh << d.labelZh;
        }
        QCOMPARE(gotPaths, paths);
        QCOMPARE(gotSizes, sizes);
        QCOMPARE(gotEn, labelsEn);
        QCOMPARE(gotZh, labelsZh);
    }

    // Below 1000 the bytes are written whole, above that with one decimal: 999'949 / 1000 =
    // 999.949, written as 999.9KB. TB is the largest unit, so the greatest qint64 becomes
    // 9223372.0TB instead of moving on to another one. Zero and negative sizes count as unknown.
    void sizeTexts_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-1) << "?";
        QTest::newRow("zero") << qint64(0) << "?";
        QTest::newRow("one byte") << qint64(1) << "1B";
        QTest::newRow("999") << qint64(999) << "999B";
        QTest::newRow("1000") << qint64(1000) << "1.0KB";
        QTest::newRow("just below a megabyte") << qint64(999'949) << "999.9KB";
        QTest::newRow("500.1 GB") << qint64(500'107'862'016) << "500.1GB";
        QTest::newRow("1.5 TB") << qint64(1'500'000'000'000) << "1.5TB";
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9223372.0TB";
    }
    void sizeTexts() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatDiskSize(bytes), text);
    }
};

QTEST_GUILESS_MAIN(DiskListTest)
#include "disk_list_test.moc"
