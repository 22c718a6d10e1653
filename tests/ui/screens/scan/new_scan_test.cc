// The new scan dialog and the disk selection dialog over the real task service and the fake
// engine: the sector range typed in gigabytes (overflowing values included), "Max", the scan
// sources the engine receives for files and for a disk, a drive number that moved to another
// disk between the listing and OK, a refused creation; and the toolbar flow after the dialog.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/fake/fake_engine_access.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/scan/disk_selection_dialog.h"
#include "ui/screens/scan/new_scan_dialog.h"
#include "ui/screens/scan/scan_flows.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <qcoro/qcorosignal.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

using namespace varnholt::ui;
using varnholt::fake::FakeScanSource;
using varnholt::test::FakeScript;
using varnholt::test::openOverlays;
using varnholt::test::RecordingTiming;
using varnholt::test::saveScreenshot;

namespace {

// Lets a test hold a coroutine at a chosen point: the coroutine awaits released() and goes on when
// the test calls release(). A signal is not remembered, so a release() while nobody waits is lost.
// A test must first see that the other side has reached the wait.
class Gate : public QObject {
    Q_OBJECT
  public:
    void release() { emit released(); }
  signals:
    void released();
};

// Stands in for the file dialogs and answers without suspending. One instance is installed for the
// whole run, so init() empties both lists between tests.
class ScriptedPicker : public FilePicker {
  public:
    // One entry per pick, whichever of the three methods is called, taken from the front. Once the
    // queue is empty each further pick answers an empty list.
    QList<QStringList> answers;
    QStringList titles;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString title) override { co_return next(title); }
    QCoro::Task<QStringList> pickFile(QWidget*, QString title, QStringList) override {
        co_return next(title);
    }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString title) override { co_return next(title); }

  private:
    QStringList next(const QString& title) {
        titles << title;
        return answers.isEmpty() ? QStringList{} : answers.takeFirst();
    }
};

// The service's facade with a disk list the test may script and hold back, and progress
// answers it may script (the second one held until released).
class ScanApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // Unset means the real listing. An empty list is a different script: it answers that there are
    // no disks.
    std::optional<QList<DiskInfo>> scriptedDisks;
    // Not owned. While it is set, each listDisks() call waits for its own release(), so a test
    // that opens a second dialog has to set it back to null first.
    Gate* holdDisks = nullptr;
    int uncachedLists = 0;
    // Answers are given in order and the last one repeats for later calls. The list must not be
    // empty, as the index would then be -1.
    std::optional<QList<TaskProgressReport>> progress;
    Gate* holdSecondProgress = nullptr;
    int progressCalls = 0;
    QCoro::Task<QList<DiskInfo>> listDisks() override {
        // The wait comes before the script is read, so a held call answers with the list that is
        // set at the moment of release.
        if (holdDisks) co_await qCoro(holdDisks, &Gate::released);
        if (scriptedDisks) co_return *scriptedDisks;
        QCoro::Task<QList<DiskInfo>> listing = RecoveryApi::listDisks();
        co_return co_await std::move(listing);
    }
    // Counts the call and then asks the real facade, even when scriptedDisks is set. The script
    // therefore has no effect on an uncached listing.
    QCoro::Task<QList<DiskInfo>> listDisksUncached() override {
        ++uncachedLists;
        QCoro::Task<QList<DiskInfo>> listing = RecoveryApi::listDisksUncached();
        co_return co_await std::move(listing);
    }
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString id) override {
        if (!progress) {
            QCoro::Task<std::optional<TaskProgressReport>> asking =
                RecoveryApi::getTaskProgress(id);
            co_return co_await std::move(asking);
        }
        // The counter moves before the wait, so progressCalls already reads 2 while the second
        // answer is held. newScanFlow uses this to know when it may release the gate.
        const int call = progressCalls++;
        if (call == 1 && holdSecondProgress) co_await qCoro(holdSecondProgress, &Gate::released);
        co_return std::optional<TaskProgressReport>(
            progress->at(std::min<int>(call, progress->size() - 1)));
    }
};

// A disk of 976773168 sectors: "500.1GB", 465.76 GB of 2^30 bytes.
constexpr qint64 kSdaBytes = 976773168LL * 512;

// Builds the entry through the service's own parser instead of filling the struct. disk(1, 0,
// "sr0") becomes the line \\.\physicaldrive1|1||sr0, whose blank size field stands for a disk of
// unknown size.
DiskInfo disk(int n, qint64 size, const char* kernel) {
    const QString number = QString::number(n);
    DiskQueryOutput line{0, "\\\\.\\physicaldrive" + number + "|" + number + "|" +
                                (size > 0 ? QString::number(size) : QString()) + "|" + kernel};
    return parseDiskQueryOutput(line).first();
}

// The id is nullopt both while the dialog is open and after a cancel, so done is what tells the
// two apart. It is shared with the coroutine, which may still be running when a failed check
// leaves the test function early.
struct Outcome {
    bool done = false;
    std::optional<QString> id;
};
QCoro::Task<> keep(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Outcome> out) {
    // The id is stored before done is set, so whoever sees done can read the result.
    out->id = co_await std::move(task);
    out->done = true;
}
// The same as keep() for a task without a result. The shared flag outlives the test function if
// the task ends later.
QCoro::Task<> flag(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// A shell that notes what the toolbar flow asks of it, in order. Both pointers are borrowed, and
// facade must be set before the flow runs because api() dereferences it.
class RecordingShell : public ShellHandle {
  public:
    RecoveryApi* facade = nullptr;
    QWidget* host = nullptr;
    QStringList calls;
    RecoveryApi& api() override { return *facade; }
    bool chinese() const override { return true; }
    bool shown() const override { return true; }
    QWidget* dialogHost() const override { return host; }
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString id) override {
        // The id goes into the record and the answer is always "no such entry", so only the fact
        // and the order of the call can be checked.
        calls << "load " + id;
        co_return std::nullopt;
    }
    QCoro::Task<> refreshTasks() override {
        calls << "refresh";
        co_return;
    }
    void openPreview(const QString& id) override { calls << "preview " + id; }
};

// A sysfs block folder: one entry per name with its size file (none for a null size).
void writeTree(const QString& root, const QList<QPair<QString, const char*>>& entries) {
    // Folders that already exist are kept, so calling this on a filled tree adds entries to it.
    // renumberedDiskCreatesNothing adds one disk that way. A failed QVERIFY leaves only this
    // helper, not the calling test.
    for (const auto& [name, size] : entries) {
        QVERIFY(QDir().mkpath(root + "/" + name));
        if (!size) continue;
        QFile file(root + "/" + name + "/size");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(size);
    }
}

}  // namespace

// Makes the vector usable as a test data column, which is carried in a QVariant. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(std::vector<FakeScanSource>)

class NewScanTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString sysBlock_;
    std::unique_ptr<AppScope> scope_;
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    std::shared_ptr<RecordingTiming> timing_;
    std::unique_ptr<RecoveryService> service_;
    // Built on *service_ and so must go before it: cleanup() resets it first, and the member order
    // gives the same sequence on destruction.
    std::unique_ptr<ScanApi> api_;
    QMainWindow* window_ = nullptr;
    // One gate for all tests. cleanup() releases it, so a coroutine left waiting by a failed test
    // does not stay suspended into the next one.
    Gate gate_;

    QWidget* content() { return window_->centralWidget(); }
    template <typename W>
    W* find(const QString& name) {
        // Searches the whole tree below the central widget and also finds hidden widgets; the
        // answer is null when there is no match. Tests that wait for something to appear therefore
        // check the pointer and isVisible() together.
        return content()->findChild<W*>(name);
    }
    void click(const char* name) {
        auto* button = find<QPushButton>(name);
        QVERIFY2(button, name);
        // click() on a disabled button does nothing and reports nothing, so the state is checked
        // first; the failure message is the button's name. A failure returns from this helper
        // only, and the test goes on to its next check.
        QVERIFY2(button->isEnabled(), name);
        button->click();
        // The second round gives events that were queued during the first one their turn, so many
        // tests can read the result right after click().
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // A bar that is missing or hidden reads as an empty text, so an old message in a hidden bar is
    // not taken for a new one.
    QString notice() {
        auto* bar = content()->findChild<NoticeBar*>("notice_bar");
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    void clearNotice() {
        if (auto* bar = content()->findChild<NoticeBar*>("notice_bar")) bar->hide();
    }
    QString pathError() {
        auto* label = find<QLabel>("new_scan_path_error");
        // Looks at the label's own hidden flag, not at whether it is on screen. A missing or
        // hidden label reads as "no error", which is how the tests see that a choice has cleared
        // the message.
        return label && !label->isHidden() ? label->text() : QString();
    }
    QList<QWidget*> diskRows() { return content()->findChildren<QWidget*>("disk_row"); }
    // Rows are told apart by their "path" property, since the visible text depends on the
    // language. The result is null for an unknown path, and callers use it unchecked, so the path
    // has to be in the current list.
    QWidget* diskRow(const QString& path) {
        for (QWidget* row : diskRows()) {
            if (row->property("path").toString() == path) return row;
        }
        return nullptr;
    }
    void press(QWidget* widget) {
        // Sends a real press and release, as a row is a label with no click() to call. The point
        // is the middle of the width, 4 pixels below the top edge.
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(widget->width() / 2, 4));
        QCoreApplication::processEvents();
    }
    std::shared_ptr<Outcome> openScan(bool chinese = true) {
        auto out = std::make_shared<Outcome>();
        // OK in the dialog runs the real creation against api_, so the request goes on through the
        // service to the fake engine. busyWhileCreating passes a callback of its own instead.
        ScanCreateCallback create = [this](ScanCreateRequest request) {
            return createFromScanDialog(*api_, std::move(request));
        };
        // The Task object is destroyed when this function returns, but the coroutine runs on. The
        // returned Outcome is the way to learn how the dialog ended.
        QCoro::Task<> running = keep(showNewScanDialog(content(), *api_, chinese, create), out);
        Q_UNUSED(running);
        return out;
    }
    // The disk dialog over the scan dialog, ready with its list.
    void openDisks() {
        click("new_scan_pick_disk");
        // The rows exist only after the list has arrived, so the tests wait here before they look
        // for one.
        QTRY_VERIFY(find<QWidget>("disk_ready") && find<QWidget>("disk_ready")->isVisible());
    }
    // The five disks of the sysfs tree the service lists.
    void useTree(const QList<QPair<QString, const char*>>& entries) {
        // The old tree is removed first, so a disk that one test added cannot shift the drive
        // numbers of the next.
        QDir(sysBlock_).removeRecursively();
        writeTree(sysBlock_, entries);
        service_->setDiskQuery(std::make_shared<SysBlockDiskQuery>(sysBlock_));
    }
    static QList<QPair<QString, const char*>> fiveDisks() {
        // The scan tests count on sda being drive 3: in name order dm-0, loop1 and nvme0n1 come
        // before it and take 0 to 2. The others are there to be left out of the numbering: a zero
        // size, ram and zram names, a dot name, a missing size file and a size that is not a
        // number.
        return {{"sda", "976773168\n"}, {"sdb", "2048\n"},   {"nvme0n1", "2000409264\n"},
                {"dm-0", "4096\n"},     {"loop0", "0\n"},    {"loop1", "262144\n"},
                {"ram0", "8192\n"},     {"zram0", "8192\n"}, {".x", "8\n"},
                {"nosize", nullptr},    {"bad", "12a\n"}};
    }
    QStringList taskFolders() {
        // The list is empty when the folder does not exist yet, so a comparison before and after
        // also works when no task was ever created.
        return QDir(temp_.path() + "/root/tasks").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    std::vector<varnholt::fake::FakeScanParams> scans() {
        // Returns a copy of the parameters the fake has recorded, so the tests can look at them
        // after the script handle is gone.
        FakeScript script;
        return script->scanParams;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qunsetenv("VARNHOLT_DLL_PATH");
        // The variables are settled before AppScope and the first service are built. With the work
        // root below temp_, the task folders vanish together with the temporary directory.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        sysBlock_ = temp_.path() + "/sys_block";
        FilePicker::install(picker_);
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        // isVisible() is true only below a window that has been shown, and many checks here depend
        // on it, so one shown window serves all tests.
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    void init() {
        // Fake, timing, service and facade are all new for each test, in this order: the fake is
        // reset before the service starts on it, and initialize() is waited for before the facade
        // is built on the service.
        varnholt::test::resetFake();
        timing_ = std::make_shared<RecordingTiming>();
        Timing::install(timing_);
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
        api_ = std::make_unique<ScanApi>(*service_);
        useTree(fiveDisks());
        picker_->answers.clear();
        picker_->titles.clear();
        clearNotice();
        // The accessor hands out a reference to a flag that outlives the test. It is cleared here
        // in case a test stopped while its progress dialog was open.
        progressDialogOpen() = false;
    }
    void cleanup() {
        // Comes first, because a dialog whose coroutine is held at the gate may be unable to end
        // until it is let go. When no one waits, the call has no effect.
        gate_.release();
        for (QWidget* overlay : openOverlays(content())) {
            if (auto* dialog = qobject_cast<DialogOverlay*>(overlay)) dialog->finish(false);
        }
        // Nothing below may run while a dialog is alive, since the dialogs hold a reference to
        // *api_. The next line then carries out the deletions that deleteLater() has only queued.
        QTRY_VERIFY(content()->findChildren<DialogOverlay*>().isEmpty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        api_.reset();
        // Work the service has started is waited for before the service is destroyed.
        blockingWait(service_->awaitPendingWork());
        service_.reset();
        Timing::install(nullptr);
    }
    void cleanupTestCase() {
        // The window has no parent that would delete it. It goes while scope_ still exists, as
        // that member is released only with the test object.
        delete window_;
        FilePicker::install(nullptr);
    }

    void pathTexts() {
        QCOMPARE(fileBaseName("C:\\img\\disk.img"), QStringLiteral("disk.img"));
        // Both separators count, whichever comes last: the backslash in the folder name does not
        // stop the cut at the final slash.
        QCOMPARE(fileBaseName("/d/a\\b/c.vmdk"), QStringLiteral("c.vmdk"));
        QCOMPARE(fileBaseName("plain"), QStringLiteral("plain"));
        QCOMPARE(scanPathText({}, true), QString());
        QCOMPARE(scanPathText({"/d/one.img"}, false), QStringLiteral("/d/one.img"));
        const QStringList three{"/d/clean.img", "/d/b.img", "/d/c.img"};
        // No file gives an empty text and one file its full path. From two files on the field
        // shows the count and the name of the first, and only this form has words to translate.
        QCOMPARE(scanPathText(three, true), QStringLiteral("已选 3 个文件（clean.img 等）"));
        QCOMPARE(scanPathText(three, false), QStringLiteral("3 files (clean.img, …)"));
    }

    // Each row: the texts typed, whether "Max" is pressed (before or after typing the end, or
    // followed by choosing another disk), and the range OK hands over or the message.
    void diskRange_data() {
        // Texts are gigabytes of 2^30 bytes, or 2097152 sectors of 512 bytes. The end sector is
        // inclusive, so "2" becomes 2 * 2097152 - 1 = 4194303, and -1 stands for the end of the
        // drive.
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // The end text is typed only when this is empty or "max then type". In the other rows the
        // field keeps what "Max" wrote and the end column is not used.
        QTest::addColumn<QString>("max");  // "", "max", "max then type", "max then other disk"
        QTest::addColumn<qint64>("startSector");
        QTest::addColumn<qint64>("endSector");
        QTest::addColumn<QString>("message");
        const QString none;
        QTest::newRow("defaults: the whole drive") << "0"
                                                   << "-1" << none << 0LL << -1LL << none;
        QTest::newRow("one to two GB") << "1"
                                       << "2" << none << 2097152LL << 4194303LL << none;
        QTest::newRow("blanks around") << " 1 "
                                       << " 2 " << none << 2097152LL << 4194303LL << none;
        QTest::newRow("half a GB to the end") << "0.5"
                                              << "" << none << 1048576LL << -1LL << none;
        // The sector columns are not compared in this row: with a message expected, the test
        // returns before it reaches them. The values typed would give start 4194304 and end
        // 2097151.
        QTest::newRow("end before start")
            << "2"
            << "1" << none << 0LL << 0LL << QStringLiteral("扫描终点必须大于起点");
        // An end of zero stays at sector 0 and does not slip to -1, which would mean the whole
        // drive.
        QTest::newRow("both zero: one sector") << "0"
                                               << "0" << none << 0LL << 0LL << none;
        // A start that cannot be used falls back to 0 without a message, whether it is text,
        // negative, infinite or nan. The end rows below show the counterpart: a bad end falls back
        // to -1.
        QTest::newRow("start not a number") << "abc"
                                            << "2" << none << 0LL << 4194303LL << none;
        QTest::newRow("start negative") << "-3"
                                        << "1" << none << 0LL << 2097151LL << none;
        QTest::newRow("start infinite") << "inf"
                                        << "1" << none << 0LL << 2097151LL << none;
        QTest::newRow("start nan") << "nan"
                                   << "1" << none << 0LL << 2097151LL << none;
        QTest::newRow("end not a number") << "1"
                                          << "x" << none << 2097152LL << -1LL << none;
        QTest::newRow("end negative") << "1"
                                      << "-5" << none << 2097152LL << -1LL << none;
        QTest::newRow("end infinite") << "1"
                                      << "inf" << none << 2097152LL << -1LL << none;
        // 8589934592 is 2^33, and times 2^30 bytes this is 2^63, one more than a qint64 can hold.
        // It has to be treated as unusable before the conversion to an integer; the start falls
        // back to 0.
        QTest::newRow("start of 2^63 bytes") << "8589934592"
                                             << "-1" << none << 0LL << -1LL << none;
        QTest::newRow("end of 2^63 bytes") << "1"
                                           << "8589934592" << none << 2097152LL << -1LL << none;
        QTest::newRow("1e300") << "1e300"
                               << "1e300" << none << 0LL << -1LL << none;
        // One gigabyte less fits: (2^33 - 1) * 2097152 = 18014398507384832 sectors. Together with
        // the row for 2^63 it pins the limit from both sides.
        QTest::newRow("the last byte position that fits")
            << "8589934591"
            << "-1" << none << 18014398507384832LL << -1LL << none;
        // 976773168 sectors make 976773167 the last one. The field shows only the rounded
        // "465.76", so this number must come from the exact size kept beside the text.
        QTest::newRow("max: the drive's last sector") << "0"
                                                      << "-1"
                                                      << "max" << 0LL << 976773167LL << none;
        QTest::newRow("max, then typing drops the exact size")
            << "0"
            << "1"
            << "max then type" << 0LL << 2097151LL << none;
        // Without the exact size the text itself is read: 465.76 * 2^30 / 512 is 976769515.52, cut
        // to 976769515, minus one is 976769514. That is 3653 sectors short of the drive's last
        // sector.
        QTest::newRow("max, then another disk drops it")
            << "0"
            << ""
            << "max then other disk" << 0LL << 976769514LL << none;
    }
    void diskRange() {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, max);
        QFETCH(qint64, startSector);
        QFETCH(qint64, endSector);
        QFETCH(QString, message);
        // Drive 0 is selected when the list arrives, so most rows never press one. Drive 1 is
        // needed for the row that changes the disk.
        api_->scriptedDisks =
            QList<DiskInfo>{disk(0, kSdaBytes, "sda"), disk(1, 1'000'000'000'000, "sdb")};
        std::vector<DiskChoice> chosen;
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(
            showDiskSelectDialog(content(), *api_, true,
                                 [&chosen](const DiskChoice& choice) { chosen.push_back(choice); }),
            done);
        QTRY_VERIFY(find<QWidget>("disk_ready") && find<QWidget>("disk_ready")->isVisible());
        auto* startField = find<QLineEdit>("disk_start");
        auto* endField = find<QLineEdit>("disk_end");
        startField->setText(start);
        if (max.isEmpty()) endField->setText(end);
        if (max.startsWith("max")) {
            click("disk_max");
            QCOMPARE(endField->text(), QStringLiteral("465.76"));
        }
        if (max == "max then type") endField->setText(end);
        if (max == "max then other disk") {
            // Goes to the other disk and back. The text and the selected disk end up as they were,
            // so a different end sector can only come from the forgotten exact size.
            press(diskRow("\\\\.\\physicaldrive1"));
            press(diskRow("\\\\.\\physicaldrive0"));
            QCOMPARE(endField->text(), QStringLiteral("465.76"));
        }
        click("disk_ok");
        // A refused range leaves the dialog open with its notice and calls nothing back. It has to
        // be cancelled here, and the cancel must not hand over a choice either.
        if (!message.isEmpty()) {
            QCOMPARE(notice(), message);
            QVERIFY(chosen.empty());
            QVERIFY(!*done);
            click("disk_cancel");
            QTRY_VERIFY(*done);
            QVERIFY(chosen.empty());
            return;
        }
        QTRY_VERIFY(*done);
        QCOMPARE(chosen.size(), size_t(1));
        QCOMPARE(chosen[0].path, QStringLiteral("\\\\.\\physicaldrive0"));
        QCOMPARE(chosen[0].startSector, startSector);
        QCOMPARE(chosen[0].endSector, endSector);
        QCOMPARE(chosen[0].kernelName, QByteArray("sda"));
        QCOMPARE(chosen[0].sizeBytes, kSdaBytes);
        // The service's own rule turns the range into the engine's field without refusing it.
        const auto [first, count] = RecoveryService::sectorSpan(startSector, endSector);
        QCOMPARE(first, startSector);
        // The end is inclusive, hence the + 1: one to two GB gives 4194303 - 2097152 + 1 = 2097152
        // sectors, and 0 to 0 gives one. A count of 0 stands for "to the end of the drive".
        QCOMPARE(count, endSector < 0 ? 0ULL : quint64(endSector - startSector + 1));
    }

    // Loading, then the first disk selected with "0" and "-1"; "Max" off for a disk of
    // unknown size; no disk at all: OK says so. Both languages, with screenshots.
    void diskDialogStates_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh") << true;
        QTest::newRow("en") << false;
    }
    void diskDialogStates() {
        QFETCH(bool, chinese);
        const QString lang = chinese ? "zh" : "en";
        // Sizes are shown in powers of ten: 500107862016 bytes read as 500.1GB and 1024209543168
        // as 1.0TB. A size of 0 becomes a blank field in disk() and shows as "?".
        api_->scriptedDisks = QList<DiskInfo>{disk(0, kSdaBytes, "sda"), disk(1, 0, "sr0"),
                                              disk(2, 2000409264LL * 512, "nvme0n1")};
        // Set before the dialog opens, so that its first list call stops at the gate and the
        // loading state lasts long enough to be checked.
        api_->holdDisks = &gate_;
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running =
            flag(showDiskSelectDialog(content(), *api_, chinese, [](const DiskChoice&) {}), done);
        QTRY_VERIFY(find<QWidget>("disk_loading") && find<QWidget>("disk_loading")->isVisible());
        QVERIFY(!find<QWidget>("disk_ready")->isVisible());
        saveScreenshot(window_, "disk_dialog_loading_" + lang);
        gate_.release();
        QTRY_VERIFY(find<QWidget>("disk_ready")->isVisible());
        QVERIFY(!find<QWidget>("disk_loading")->isVisible());
        QStringList shown;
        for (QWidget* row : diskRows()) {
            // A star marks the selected row, so one comparison covers the texts, their order and
            // the selection.
            shown << static_cast<QLabel*>(row)->text() +
                         (row->property("selected").toBool() ? "*" : "");
        }
        QCOMPARE(shown, chinese ? (QStringList{"磁盘0 500.1GB*", "磁盘1 ?", "磁盘2 1.0TB"})
                                : (QStringList{"Disk 0 500.1GB*", "Disk 1 ?", "Disk 2 1.0TB"}));
        QCOMPARE(find<QLineEdit>("disk_start")->text(), QStringLiteral("0"));
        QCOMPARE(find<QLineEdit>("disk_end")->text(), QStringLiteral("-1"));
        QVERIFY(find<QPushButton>("disk_max")->isEnabled());
        saveScreenshot(window_, "disk_dialog_ready_" + lang);
        press(diskRow("\\\\.\\physicaldrive1"));
        QVERIFY(diskRow("\\\\.\\physicaldrive1")->property("selected").toBool());
        QVERIFY(!find<QPushButton>("disk_max")->isEnabled());
        click("disk_cancel");
        QTRY_VERIFY(*done);
        // The dialog opened next asks for the list again. With the gate still set it would wait
        // for a release that this test does not give.
        api_->holdDisks = nullptr;

        // An empty list: OK asks for a disk and the dialog stays.
        api_->scriptedDisks = QList<DiskInfo>{};
        auto again = std::make_shared<bool>(false);
        QCoro::Task<> empty =
            flag(showDiskSelectDialog(content(), *api_, chinese, [](const DiskChoice&) {}), again);
        QTRY_VERIFY(find<QWidget>("disk_ready") && find<QWidget>("disk_ready")->isVisible());
        QVERIFY(diskRows().isEmpty());
        QVERIFY(!find<QPushButton>("disk_max")->isEnabled());
        click("disk_ok");
        QCOMPARE(notice(),
                 chinese ? QStringLiteral("请选择磁盘") : QStringLiteral("Please select a disk"));
        QVERIFY(!*again);
        // Leaves by the close button this time, as the first dialog was left by Cancel; both must
        // end the task.
        find<QToolButton>("dialog_close")->click();
        QTRY_VERIFY(*again);
    }

    // Through the dialog to the engine: what zediz_scan_task_create_v2 receives for picked files
    // and for a disk of the sysfs tree, the path field, and the dialog closing with the id.
    void scanSources_data() {
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("choice");  // "files" or "disk <row> <start> <end>"
        QTest::addColumn<QString>("pathText");
        QTest::addColumn<std::vector<FakeScanSource>>("sources");
        const std::string drive3 = "\\\\.\\physicaldrive3";
        QTest::newRow("three files, zh")
            << true << "files"
            << "已选 3 个文件（clean.img 等）"
            << std::vector<FakeScanSource>{
                   {0, "/d/clean.img", 0, 0}, {0, "/d/b.vmdk", 0, 0}, {0, "/e/c", 0, 0}};
        QTest::newRow("three files, en")
            << false << "files"
            << "3 files (clean.img, …)"
            << std::vector<FakeScanSource>{
                   {0, "/d/clean.img", 0, 0}, {0, "/d/b.vmdk", 0, 0}, {0, "/e/c", 0, 0}};
        // The range reaches the engine as a first sector and a count, not as an end: 1 GB starts
        // at 2097152, and up to 2 GB there are 2097152 sectors. File rows carry 0 as their first
        // number and no range, disk rows carry 2.
        QTest::newRow("sda from 1 GB to 2 GB")
            << true << "disk 3 1 2"
            << "\\\\.\\physicaldrive3"
            << std::vector<FakeScanSource>{{2, drive3, 2097152, 2097152}};
        // An end of -1 arrives as a count of 0.
        QTest::newRow("sda whole, en")
            << false << "disk 3 0 -1"
            << "\\\\.\\physicaldrive3" << std::vector<FakeScanSource>{{2, drive3, 0, 0}};
    }
    void scanSources() {
        QFETCH(bool, chinese);
        QFETCH(QString, choice);
        QFETCH(QString, pathText);
        QFETCH(std::vector<FakeScanSource>, sources);
        const QString lang = chinese ? "zh" : "en";
        {
            FakeScript script;
            // The engine's number comes back as the text "41": it is the id the dialog returns and
            // the key the session is stored under.
            script->createAnswer = 41;
        }
        auto out = openScan(chinese);
        QTRY_VERIFY(find<QLineEdit>("new_scan_path"));
        if (choice == "files") saveScreenshot(window_, "new_scan_empty_" + lang);
        if (choice == "files") {
            // The picker answers four entries, one of them empty. The empty one must be dropped,
            // as the expected text counts three files and three sources are expected.
            picker_->answers = {{"/d/clean.img", "", "/d/b.vmdk", "/e/c"}};
            click("new_scan_pick_files");
            QCOMPARE(picker_->titles.last(), chinese
                                                 ? QStringLiteral("选择镜像文件（可多选）")
                                                 : QStringLiteral("Select image files (multiple)"));
            saveScreenshot(window_, "new_scan_three_files_" + lang);
        } else {
            const QStringList parts = choice.split(' ');
            openDisks();
            press(diskRow("\\\\.\\physicaldrive" + parts[1]));
            find<QLineEdit>("disk_start")->setText(parts[2]);
            find<QLineEdit>("disk_end")->setText(parts[3]);
            click("disk_ok");
            QTRY_VERIFY(!find<QWidget>("disk_select"));
            saveScreenshot(window_, "new_scan_disk_" + lang);
        }
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), pathText);
        click("dialog_ok");
        QTRY_VERIFY(out->done);
        QCOMPARE(out->id, std::optional<QString>("41"));
        const auto made = scans();
        QCOMPARE(made.size(), size_t(1));
        QCOMPARE(made[0].abi, 2u);
        QCOMPARE(made[0].size, 40u);
        QCOMPARE(made[0].major, 16);
        QCOMPARE(made[0].sources, sources);
        const std::optional<TaskSession> session = service_->sessionStore()->find("41");
        QVERIFY(session);
        QCOMPARE(session->type(), QStringLiteral("scan"));
        // Only the language's prefix is compared, as the rest of the default name is not fixed
        // here.
        QVERIFY(session->name().startsWith(chinese ? "扫描任务 " : "Scan Task "));
        QCOMPARE(session->pgVersion(), QStringLiteral("16"));
        // A disk is checked against a fresh listing before the engine is asked; files are not.
        QCOMPARE(api_->uncachedLists, choice == "files" ? 0 : 1);
    }

    // The drive number moves between the listing and OK: nothing is created, the path is
    // emptied and the dialog asks for a disk; choosing again (the fresh numbering) creates.
    void renumberedDiskCreatesNothing() {
        {
            FakeScript script;
            script->createAnswer = 42;
        }
        auto out = openScan();
        openDisks();
        QCOMPARE(static_cast<QLabel*>(diskRow("\\\\.\\physicaldrive3"))->text(),
                 QStringLiteral("磁盘3 500.1GB"));
        press(diskRow("\\\\.\\physicaldrive3"));
        click("disk_ok");
        QTRY_VERIFY(!find<QWidget>("disk_select"));
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QStringLiteral("\\\\.\\physicaldrive3"));
        // A loop device appears: it sorts before sda, which becomes drive 4.
        writeTree(sysBlock_, {{"loop3", "1024\n"}});
        // The names in order are now dm-0, loop1, loop3, nvme0n1, sda, so drive 3 is nvme0n1.
        // Going on with the path chosen before would scan the wrong disk.
        click("dialog_ok");
        QTRY_COMPARE(pathError(), QStringLiteral("请选择磁盘"));
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QString());
        QVERIFY(find<QPushButton>("dialog_ok")->isEnabled());
        QVERIFY(!out->done);
        QCOMPARE(FakeScript()->count("zediz_scan_task_create_v2"), 0);
        // The fresh list is the one the disk dialog shows next.
        openDisks();
        QCOMPARE(static_cast<QLabel*>(diskRow("\\\\.\\physicaldrive4"))->text(),
                 QStringLiteral("磁盘4 500.1GB"));
        press(diskRow("\\\\.\\physicaldrive4"));
        click("disk_ok");
        QTRY_VERIFY(!find<QWidget>("disk_select"));
        click("dialog_ok");
        QTRY_VERIFY(out->done);
        // Still one creation after two presses of OK: the first never reached the engine.
        QCOMPARE(scans().size(), size_t(1));
        QCOMPARE(scans()[0].sources,
                 (std::vector<FakeScanSource>{{2, "\\\\.\\physicaldrive4", 0, 0}}));
    }

    // OK without a choice; a disk replacing files and files replacing a disk; the name field's
    // default; each refusal of the engine shows its text and keeps everything.
    void choicesAndRefusal_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("invalid source") << 1 << "invalid scan v2 source";
        QTest::newRow("abi mismatch") << 13 << "scan v2 ABI mismatch";
        QTest::newRow("unsupported major") << 14 << "unsupported_pg_major";
    }
    void choicesAndRefusal() {
        QFETCH(int, code);
        QFETCH(QString, message);
        {
            FakeScript script;
            // An answer of 0 is the engine's refusal. The dialog then has to show the code and
            // text set below.
            script->createAnswer = 0;
            script->lastErrorCode = code;
            script->lastErrorMessage = message.toStdString();
        }
        auto out = openScan();
        click("dialog_ok");
        QTRY_COMPARE(pathError(), QStringLiteral("请选择路径"));
        auto* name = find<QLineEdit>("new_scan_name");
        QVERIFY(name->text().startsWith("扫描任务 "));
        // The default name is only a suggestion: it goes when the field gets the focus and returns
        // when the field is left empty. The version box is focused next just to take the focus
        // away.
        name->setFocus();
        QTRY_VERIFY(name->text().isEmpty());
        find<QComboBox>("new_scan_version")->setFocus();
        QTRY_VERIFY(name->text().startsWith("扫描任务 "));
        name->setText("  nightly ");
        // Two answers for three picks. The third pick finds the queue empty, which is the case of
        // a picker that answers nothing.
        picker_->answers = {{"/d/a.img", "/d/b.img"}, {"/d/only.img"}};
        click("new_scan_pick_files");
        QTRY_COMPARE(pathError(), QString());
        openDisks();
        // No row is pressed, so OK takes the disk selected at the start, drive 0.
        click("disk_ok");
        QTRY_VERIFY(!find<QWidget>("disk_select"));
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QStringLiteral("\\\\.\\physicaldrive0"));
        click("new_scan_pick_files");
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QStringLiteral("/d/only.img"));
        // A picker answering nothing changes nothing.
        click("new_scan_pick_files");
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QStringLiteral("/d/only.img"));
        // Taken just before OK, so the comparison below shows that a refused creation leaves no
        // task folder behind.
        const QStringList foldersBefore = taskFolders();
        click("dialog_ok");
        QTRY_VERIFY(find<QLabel>("failure_text"));
        QCOMPARE(find<QLabel>("failure_text")->text(),
                 QString("ZedizException(%1): %2").arg(code).arg(message));
        // The engine was asked once and got the full request, so the refusal comes from the engine
        // and not from a check in the dialog.
        QCOMPARE(scans().size(), size_t(1));
        QCOMPARE(scans()[0].major, 16);
        QCOMPARE(scans()[0].sources, (std::vector<FakeScanSource>{{0, "/d/only.img", 0, 0}}));
        QCOMPARE(taskFolders(), foldersBefore);
        if (code == 13) saveScreenshot(window_, "new_scan_refused_zh");
        click("failure_close");
        QTRY_VERIFY(!find<QLabel>("failure_text"));
        QVERIFY(!out->done);
        QVERIFY(find<QPushButton>("dialog_ok")->isEnabled());
        QVERIFY(find<QPushButton>("dialog_cancel")->isEnabled());
        QVERIFY(find<QComboBox>("new_scan_version")->isEnabled());
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), QStringLiteral("/d/only.img"));
        // The typed name stays exactly as it was, blanks included, so OK can be pressed again
        // after a refusal.
        QCOMPARE(name->text(), QStringLiteral("  nightly "));
        click("dialog_cancel");
        QTRY_VERIFY(out->done);
        QCOMPARE(out->id, std::nullopt);
    }

    // Busy: the version, Cancel, OK and the close button are off, the source buttons stay on,
    // Escape does nothing; with screenshots in both languages.
    void busyWhileCreating_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh") << true;
        QTest::newRow("en") << false;
    }
    void busyWhileCreating() {
        QFETCH(bool, chinese);
        auto out = std::make_shared<Outcome>();
        std::vector<ScanCreateRequest> requests;
        ScanCreateCallback create =
            [this, &requests](ScanCreateRequest request) -> QCoro::Task<std::optional<QString>> {
            requests.push_back(request);
            co_await qCoro(&gate_, &Gate::released);
            co_return std::optional<QString>(QStringLiteral("5"));
        };
        QCoro::Task<> running = keep(showNewScanDialog(content(), *api_, chinese, create), out);
        picker_->answers = {{"/d/clean.img", "/d/b.img", "/d/c.img"}};
        click("new_scan_pick_files");
        find<QComboBox>("new_scan_version")->setCurrentIndex(1);
        click("dialog_ok");
        QTRY_COMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].pgVersion, QStringLiteral("15"));
        QVERIFY(!find<QPushButton>("dialog_ok")->isEnabled());
        QVERIFY(!find<QPushButton>("dialog_cancel")->isEnabled());
        QVERIFY(!find<QComboBox>("new_scan_version")->isEnabled());
        QVERIFY(find<QToolButton>("dialog_close")->isHidden());
        QVERIFY(find<QPushButton>("new_scan_pick_disk")->isEnabled());
        QVERIFY(find<QPushButton>("new_scan_pick_files")->isEnabled());
        saveScreenshot(window_, QStringLiteral("new_scan_busy_") + (chinese ? "zh" : "en"));
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Sent straight to the overlay, so the result does not depend on where the focus is.
        // sendEvent() returns only after the event has been handled.
        QApplication::sendEvent(openOverlays(content()).first(), &escape);
        QCoreApplication::processEvents();
        QVERIFY(!out->done);
        QCOMPARE(requests[0].kind, 0);
        QCOMPARE(requests[0].paths, (QStringList{"/d/clean.img", "/d/b.img", "/d/c.img"}));
        // Files have no range, and the request leaves the start unset instead of passing 0.
        QCOMPARE(requests[0].startSector, std::nullopt);
        gate_.release();
        QTRY_VERIFY(out->done);
        QCOMPARE(out->id, std::optional<QString>("5"));
    }

    // Toolbar "New Scan": the dialog, the task, its progress dialog with the scan's percent
    // bar, then the task's entry and the list.
    void newScanFlow() {
        {
            FakeScript script;
            script->createAnswer = 43;
        }
        TaskProgressReport scanning;
        scanning.status = "scanning";
        scanning.scanPercent = 40;
        scanning.showScanPercent = true;
        TaskProgressReport ready;
        ready.status = "scan_ready";
        api_->progress = QList<TaskProgressReport>{scanning, ready};
        // Without the hold, the scan_ready answer could replace the bar before its 40.0% is read.
        api_->holdSecondProgress = &gate_;
        auto shell = std::make_shared<RecordingShell>();
        shell->facade = api_.get();
        shell->host = content();
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onNewScan(shell), done);
        QTRY_VERIFY(find<QPushButton>("new_scan_pick_files"));
        QCOMPARE(find<QLabel>("dialog_title")->text(), QStringLiteral("新建扫描任务"));
        picker_->answers = {{"/d/clean.img"}};
        click("new_scan_pick_files");
        click("dialog_ok");
        QTRY_VERIFY(find<QWidget>("progress_card_first_bar") &&
                    find<QWidget>("progress_card_first_bar")->isVisible());
        QVERIFY(progressDialogOpen());
        QCOMPARE(find<QWidget>("progress_card_first_bar")
                     ->findChild<EqualFiguresLabel*>("percent_bar_figure")
                     ->text(),
                 QStringLiteral("40.0%"));
        // Waits for the second question before releasing, because an earlier release would be lost
        // and the progress dialog would stay at 40%.
        QTRY_VERIFY(api_->progressCalls >= 2);  // the second answer is being held
        gate_.release();
        QTRY_VERIFY(find<QPushButton>("progress_close") &&
                    find<QPushButton>("progress_close")->isVisible());
        QCOMPARE(find<QLabel>("dialog_title")->text(), QStringLiteral("扫描已完成"));
        click("progress_close");
        QTRY_VERIFY(*done);
        QVERIFY(!progressDialogOpen());
        // The entry is loaded before the list is refreshed, each once, and no preview is opened.
        QCOMPARE(shell->calls, (QStringList{"load 43", "refresh"}));
    }
};

QTEST_MAIN(NewScanTest)
#include "new_scan_test.moc"
