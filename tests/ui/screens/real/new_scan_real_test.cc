// "New Scan" of the main shell over the real engine, with the picker and the disk dialog:
// noise.img ends scan-ready (no table structure) with the scan's percents on the way; the
// image with a deleted table, raw and as a monolithicSparse VMDK, reaches the scope selection
// with the removed table recovered from its catalog and recovers it; the same image attached
// as a loop device (as root where losetup works) is listed with its size and, scanned as a
// whole disk, finds what the raw image gives. No image changes by a byte.
#include "../screens_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/timing.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/recovery/scope_controls.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/main_shell.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"
#include "varnholt_core.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::saveScreenshot;

namespace {

// Each pick call, whichever of the three it is, takes one entry off the front of answers, and an
// entry is the whole list of paths of that pick. With the queue empty a pick returns no paths, so
// a pick the test did not prepare for brings no file.
class ScriptedPicker : public FilePicker {
  public:
    QList<QStringList> answers;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString) override { co_return next(); }
    QCoro::Task<QStringList> pickFile(QWidget*, QString, QStringList) override { co_return next(); }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString) override { co_return next(); }

  private:
    QStringList next() { return answers.isEmpty() ? QStringList{} : answers.takeFirst(); }
};

// The progress dialog's and the shell's polls take one turn, so that every report the engine
// gives on the way is seen; every other pause takes its real time.
class QuickPollTiming : public Timing {
  public:
    // The match is by duration alone, so a 500 ms pause asked for by other code is cut to one turn
    // as well. A change of the progress dialog's interval has to be repeated here, or its polls go
    // back to real time.
    QCoro::Task<> pause(int ms) override {
        if (ms == 500 || ms == MainShell::kPollMs) {
            QCoro::Task<> turn = Timing::yieldOnce();
            co_await turn;
            co_return;
        }
        QCoro::Task<> waiting = Timing::pause(ms);
        co_await waiting;
    }
};

QString image(const QString& name) { return QString(VARNHOLT_FIXTURE_ROOT) + "/scan/" + name; }

// Gives an empty string when the program does not start, runs over two minutes or exits with an
// error. Two failures would compare equal, which is why initTestCase checks each sum for
// emptiness.
QString sha256(const QString& path) {
    QProcess sum;
    sum.start("sha256sum", {path});
    if (!sum.waitForFinished(120000) || sum.exitCode() != 0) return {};
    // sha256sum prints the digest, spaces and the path; the first field is the digest.
    return QString::fromLatin1(sum.readAllStandardOutput()).section(' ', 0, 0);
}

// The first number after "<key>": in a report; -1 when absent.
qint64 reportNumber(const QByteArray& report, const char* key) {
    // The digits must follow the colon directly. For "artifacts":12, the needle is "artifacts":
    // with its quotes, the loop stops at the comma and the slice "12" gives 12. A value that does
    // not start with a digit gives 0, because the slice is empty.
    const QByteArray needle = QByteArray("\"") + key + "\":";
    // The first occurrence counts, at whatever depth of the JSON it stands.
    const qsizetype at = report.indexOf(needle);
    if (at < 0) return -1;
    qsizetype end = at + needle.size();
    while (end < report.size() && report[end] >= '0' && report[end] <= '9') ++end;
    return report.mid(at + needle.size(), end - at - needle.size()).toLongLong();
}

// Fetches the scan's JSON report from the engine library already loaded in this process, and gives
// an empty array when the export or the report is missing.
QByteArray scanReport(const QString& taskId) {
    auto get = varnholt::test::loadedExport<decltype(&zediz_scan_task_get_report_json)>(
        "zediz_scan_task_get_report_json");
    auto release = varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
    char* text = get ? get(taskId.toLongLong()) : nullptr;
    if (!text) return {};
    // The bytes are copied first because the engine's buffer is gone after the release call.
    QByteArray copy(text);
    release(text);
    return copy;
}

// Exit code -1 stands for a program that did not start or did not end within a minute, so callers
// only compare with 0. The output is trimmed, which lets the device path from losetup be used as
// it comes.
QString run(const QString& program, const QStringList& args, int* exitCode) {
    QProcess process;
    process.start(program, args);
    const bool finished = process.waitForFinished(60000);
    *exitCode = finished ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

}  // namespace

// Qt Test runs the slots in the order of their declaration, and the tests share one shell, one
// engine and one work root. The loop device test needs the report that
// deletedImageRecoversTheRemovedTable leaves behind, so it must stay after it and fails when run
// alone.
class NewScanRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    std::unique_ptr<AppScope> scope_;
    // Shared with FilePicker::install, so a test can refill the answers after the picker is
    // installed.
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    std::unique_ptr<QWidget> window_;
    // The window owns the shell as its child; the guarded pointer turns null when the window is
    // destroyed.
    QPointer<MainShell> shell_;
    // Digests by image name, taken before the first scan and compared after the engine has shut
    // down.
    QMap<QString, QString> sums_;
    // Report of the raw image's scan, the reference for the loop device's counts.
    QByteArray rawDeletedReport_;
    QStringList figures_;

    RecoveryService& service() { return RecoveryService::instance(); }
    template <typename W>
    W* find(const QString& name) {
        return window_->findChild<W*>(name);
    }
    // A disabled button ignores click(), and the test would then notice only through a later
    // timeout; checking here names the button at once.
    void click(const char* name) {
        auto* button = find<QPushButton>(name);
        QVERIFY2(button && button->isEnabled(), name);
        button->click();
        QCoreApplication::processEvents();
    }
    QString title() {
        // The title label is not inside the body but beside it, under the same parent, so the
        // search starts one level up. With no dialog open the title is empty.
        auto* body = find<RecoveryProgressBody>("recovery_progress");
        auto* label = body ? body->parentWidget()->findChild<QLabel*>("dialog_title") : nullptr;
        return label ? label->text() : QString();
    }
    // "New Scan", then the picked files or nothing (the test picks a disk itself), up to the
    // dialog's fields.
    void openScan() {
        find<QToolButton>("tool_new_scan")->click();
        QTRY_VERIFY(find<QLineEdit>("new_scan_path"));
    }
    // OK of the scan dialog, then the progress dialog followed; its first bar's figures kept.
    void startAndFollow() {
        // The list is shared by the tests, so figures of an earlier scan must go before the new
        // ones arrive.
        figures_.clear();
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(find<RecoveryProgressBody>("recovery_progress"), 30000);
        auto* body = find<RecoveryProgressBody>("recovery_progress");
        // The connection goes away with the body, so nothing is left to undo when the dialog
        // closes. Each change reads the figure as the label shows it, not the value behind it.
        connect(body, &RecoveryProgressBody::changed, this, [this, body] {
            auto* bar = body->findChild<QWidget*>("progress_card_first_bar");
            if (!bar || bar->isHidden()) return;
            const QString figure = bar->findChild<EqualFiguresLabel*>("percent_bar_figure")->text();
            // Only a change is stored: reports showing 3%, 3%, 7% leave 3%, 7%.
            if (figures_.isEmpty() || figures_.last() != figure) figures_ << figure;
        });
    }
    QString mainText() {
        auto* label = find<QLabel>("progress_main_text");
        return label ? label->text() : QString();
    }
    // The scope selection counts as an end too, so a scan that unexpectedly offers tables stops
    // the wait at once instead of using up its ten minutes.
    bool settled(RecoveryProgressBody* body) {
        return body->step() == ProgressStep::done || body->step() == ProgressStep::error ||
               find<QWidget>("table_scope");
    }
    // At the scope selection: the removed table listed as a table found by the catalog rebuild
    // of the scan, under its catalog name; then every table recovered.
    void recoverDeletedTable(const QString& name) {
        // The main text also ends the wait, so a scan that stops without a scope selection fails
        // on the next check with that text as its message, not with a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("table_scope") || find<QLabel>("progress_main_text"),
                                 600000);
        QVERIFY2(find<QWidget>("table_scope"), qPrintable(mainText()));
        QCOMPARE(title(), QStringLiteral("选择恢复范围"));
        bool listed = false;
        for (ScopeCheckChip* chip : window_->findChildren<ScopeCheckChip*>()) {
            // Both the name and the id marker must match on the same chip; a heap_rows found in
            // another way does not count.
            if (chip->label() == u"heap_rows" &&
                chip->property("uiTableId").toString().contains(u"::s2b:"))
                listed = true;
        }
        QVERIFY2(listed, "heap_rows is not listed as a table of the scan's catalog");
        saveScreenshot(window_.get(), "new_scan_real_scope_" + name);
        click("scope_select_all");
        click("scope_start");
        auto* body = find<RecoveryProgressBody>("recovery_progress");
        QTRY_VERIFY_WITH_TIMEOUT(
            body->step() == ProgressStep::done || body->step() == ProgressStep::error, 600000);
        QCOMPARE(body->errorText().value_or("<none>"), QStringLiteral("<none>"));
        QCOMPARE(title(), QStringLiteral("恢复完成"));
        saveScreenshot(window_.get(), "new_scan_real_recovered_" + name);
        click("progress_close");
        // Later lookups go by object name, so the next test must not start while this dialog still
        // exists.
        QTRY_VERIFY(!find<RecoveryProgressBody>("recovery_progress"));
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // The work root is set and checked before the service is initialized, so that the engine
        // keeps its files under the temporary directory, which is removed with the test object.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        Timing::install(std::make_shared<QuickPollTiming>());
        blockingWait(service().initialize());
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        FilePicker::install(picker_);
        for (const char* file : {"noise.img", "deleted.img"}) {
            const QString name = QString::fromLatin1(file);
            QVERIFY2(QFileInfo::exists(image(name)), qPrintable(image(name)));
            // Taken before any scan has touched the images; the fixtures are used in place, not as
            // copies.
            sums_[name] = sha256(image(name));
            QVERIFY2(!sums_[name].isEmpty(), qPrintable(name));
        }
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        shell_ =
            new MainShell(std::make_shared<RecoveryApi>(service()), makeAppFlows(), window_.get());
        layout->addWidget(shell_);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanupTestCase() {
        // The window goes first so that no widget polls or calls the service while it shuts down.
        window_.reset();
        // Objects given to deleteLater() are destroyed here, since no event loop runs between the
        // slots to do it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FilePicker::install(nullptr);
        blockingWait(service().awaitPendingWork());
        blockingWait(RecoveryApi(service()).shutdown());
        // Compared only after the shutdown, so that a late write by the engine would be caught
        // too.
        for (auto it = sums_.cbegin(); it != sums_.cend(); ++it)
            QCOMPARE(sha256(image(it.key())), it.value());
        Timing::install(nullptr);
    }

    void noiseEndsScanReadyWithItsPercents() {
        openScan();
        // One answer holding one path. Assigning, not appending, also drops whatever an earlier
        // test left unused.
        picker_->answers = {{image("noise.img")}};
        click("new_scan_pick_files");
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), image("noise.img"));
        startAndFollow();
        auto* body = find<RecoveryProgressBody>("recovery_progress");
        QVERIFY(body);
        QTRY_VERIFY_WITH_TIMEOUT(settled(body), 600000);
        QCOMPARE(body->errorText().value_or("<none>"), QStringLiteral("<none>"));
        QVERIFY(body->scanReady());
        QCOMPARE(title(), QStringLiteral("扫描已完成"));
        QCOMPARE(find<QLabel>("progress_main_text")->text(), text(Text::ProgressScanReady, true));
        QVERIFY(!find<QWidget>("progress_summary")->findChild<QWidget*>("workflow_step_bar"));
        // The bar followed the engine's reports: figures seen on the way, rising.
        QVERIFY2(!figures_.isEmpty(), "no percent reached the progress card");
        // Starting below zero lets a first figure of 0% pass. Figures 3%, 7%, 5% would fail at the
        // third, as 5 is less than 7, and the message lists them all.
        double last = -1;
        for (const QString& figure : figures_) {
            const double value = QString(figure).remove('%').toDouble();
            QVERIFY2(value >= last, qPrintable(figures_.join(' ')));
            last = value;
        }
        saveScreenshot(window_.get(), "new_scan_real_noise_ready");
        click("progress_close");
        QTRY_VERIFY(!find<RecoveryProgressBody>("recovery_progress"));
    }

    void deletedImageRecoversTheRemovedTable() {
        openScan();
        picker_->answers = {{image("deleted.img")}};
        click("new_scan_pick_files");
        startAndFollow();
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("table_scope") || find<QLabel>("progress_main_text"),
                                 600000);
        // The raw image's counts, for the loop device below.
        const QList<TaskListEntry> tasks = blockingWait(RecoveryApi(service()).listTasks());
        // Read while the task still waits for its selection; recoverDeletedTable moves it on, and
        // this filter would no longer find it. If several tasks wait, the last one listed is kept.
        for (const TaskListEntry& entry : tasks) {
            if (entry.status == u"awaiting_selection") rawDeletedReport_ = scanReport(entry.id);
        }
        recoverDeletedTable("raw");
    }

    void sparseVmdkRecoversTheRemovedTable() {
        // The deleted image as qemu-img writes a monolithicSparse disk; left read-only.
        const QString vmdk = temp_.path() + "/deleted.vmdk";
        int status = 0;
        run("qemu-img",
            {"convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicSparse",
             image("deleted.img"), vmdk},
            &status);
        QCOMPARE(status, 0);
        // An ordinary user's write now fails outright. Root is not held back by the mode bits, so
        // the digest comparison at the end is still needed.
        QVERIFY(QFile::setPermissions(vmdk, QFile::ReadOwner | QFile::ReadGroup));
        const QString before = sha256(vmdk);
        openScan();
        picker_->answers = {{vmdk}};
        click("new_scan_pick_files");
        startAndFollow();
        recoverDeletedTable("vmdk");
        QCOMPARE(sha256(vmdk), before);
    }

    void loopDeviceScansAsAWholeDisk() {
        if (::geteuid() != 0) QSKIP("attaching a loop device needs root");
        QVERIFY2(!rawDeletedReport_.isEmpty(), "the raw image's scan gave no report");
        int status = 0;
        const QString device =
            run("losetup", {"-r", "-f", "--show", image("deleted.img")}, &status);
        if (status != 0 || device.isEmpty())
            QSKIP("this machine does not allow attaching a loop device (losetup failed)");
        // Set up as soon as the device exists, because a failing check returns from the test early
        // and the device would otherwise stay attached to the image.
        auto detach = qScopeGuard([device] {
            int ignored = 0;
            run("losetup", {"-d", device}, &ignored);
        });
        // The disk list is searched by kernel name: /dev/loop7 becomes loop7.
        const QByteArray kernel = QFileInfo(device).fileName().toUtf8();
        // The list as it stands once the cache of an earlier dialog has run out.
        blockingWait(service().listDisksUncached());
        openScan();
        click("new_scan_pick_disk");
        QTRY_VERIFY_WITH_TIMEOUT(
            find<QWidget>("disk_ready") && find<QWidget>("disk_ready")->isVisible(), 30000);
        // This list must outlive attached, which points into it.
        const QList<DiskInfo> disks = service().diskCache();
        const DiskInfo* attached = nullptr;
        for (const DiskInfo& disk : disks) {
            if (disk.kernelName == kernel) attached = &disk;
        }
        QVERIFY2(attached, kernel.constData());
        // A loop device covers whole 512-byte sectors, so the sizes agree only for an image whose
        // length is a multiple of 512.
        QCOMPARE(attached->sizeBytes, QFileInfo(image("deleted.img")).size());
        QWidget* row = nullptr;
        for (QWidget* each : window_->findChildren<QWidget*>("disk_row")) {
            // The rows all carry the same object name; the path property tells them apart.
            if (each->property("path").toString() == attached->path) row = each;
        }
        QVERIFY(row);
        QCOMPARE(static_cast<QLabel*>(row)->text(), attached->labelZh);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, 4));
        saveScreenshot(window_.get(), "new_scan_real_loop_disk");
        click("disk_ok");
        QTRY_VERIFY(!find<QWidget>("disk_select"));
        QCOMPARE(find<QLineEdit>("new_scan_path")->text(), attached->path);
        startAndFollow();
        QTRY_VERIFY_WITH_TIMEOUT(find<QWidget>("table_scope") || find<QLabel>("progress_main_text"),
                                 600000);
        QVERIFY2(find<QWidget>("table_scope"), qPrintable(mainText()));
        QByteArray drive;
        const QList<TaskListEntry> tasks = blockingWait(RecoveryApi(service()).listTasks());
        for (const TaskListEntry& entry : tasks) {
            // The raw and VMDK tasks were recovered by the earlier tests, which leaves this scan's
            // task to be picked here.
            if (entry.status == u"awaiting_selection") drive = scanReport(entry.id);
        }
        for (const char* key : {"relation_candidates", "wal_candidates", "artifacts"}) {
            // Checked first because a key missing from both reports would give -1 twice and pass
            // as equal.
            QVERIFY2(reportNumber(rawDeletedReport_, key) >= 0, key);
            QCOMPARE(reportNumber(drive, key), reportNumber(rawDeletedReport_, key));
        }
        // A new scan's analysis is deleted on dismissal: asked first.
        click("scope_cancel");
        QTRY_VERIFY(find<QPushButton>("confirm_ok"));
        click("confirm_ok");
        // Closing gets a longer limit than elsewhere, as the analysis is deleted on the way.
        QTRY_VERIFY_WITH_TIMEOUT(!find<RecoveryProgressBody>("recovery_progress"), 60000);
    }
};

QTEST_MAIN(NewScanRealTest)
#include "new_scan_real_test.moc"
