// The bridge on the real engine library, loaded from this test's own folder (<tree>/bin/).
// Direct calls to the same loaded library are the oracle of what the bridge must report.
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <dlfcn.h>

#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/engine_library_path.h"
#include "ui/bridge/errors.h"
#include "varnholt_core.h"

using namespace varnholt::ui;

// Takes the process-wide bridge through init, queries, refused calls, a real recovery task and
// shutdown, and compares its answers with those the loaded library gives when its exports are
// called directly. Qt runs the private slots in declaration order, and they share one bridge and
// one work root. The order therefore matters: the first slot after initTestCase loads and
// initialises the engine, the later ones rely on that, and the last one shuts it down. The probe
// slot starts separate processes, which look for the library in a folder of their own.
class EngineBridgeTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;

    // The engine's own last error, read directly from the library the bridge loaded.
    QString directLastError() {
        // RTLD_NOLOAD yields a handle just when this file is already loaded, so the error read
        // here belongs to the bridge's copy; before the bridge has loaded it the handle is null.
        void* handle =
            ::dlopen(qPrintable(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so"),
                     RTLD_NOW | RTLD_NOLOAD);
        if (!handle) return "<library not loaded>";
        auto code = reinterpret_cast<decltype(&zediz_last_error_code)>(
            ::dlsym(handle, "zediz_last_error_code"));
        auto message = reinterpret_cast<decltype(&zediz_last_error_message)>(
            ::dlsym(handle, "zediz_last_error_message"));
        const qint32 value = code();
        // Same shape as textForm(), so both sides compare as whole strings: code 2 with the
        // message x gives "ZedizException(2): x".
        return QString("ZedizException(%1): ").arg(value) + QString::fromUtf8(message());
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
    }

    void initCreatesTheLogsFolder() {
        EngineBridge& bridge = EngineBridge::instance();
        QVERIFY(!bridge.isInitialized());
        bridge.init(root_);
        QVERIFY(bridge.isInitialized());
        QVERIFY(QFileInfo(root_ + "/logs").isDir());
        QVERIFY(!bridge.version().isEmpty());
    }

    void unknownTaskAnswers() {
        EngineBridge& bridge = EngineBridge::instance();
        // A failed task answers 6 as well, so the number alone does not tell the two apart; known
        // being false in readProgress does.
        QCOMPARE(bridge.getStatus(12345), 6);
        QVERIFY(!bridge.getProgress(12345));
        QVERIFY(!bridge.readProgress(12345).known);
        QVERIFY(!bridge.getTablesJson(12345));
        QVERIFY(!bridge.takeString(nullptr));
    }

    // A failed attach raises exactly the engine's last error, and a cancel of an unknown task
    // right after raises the same stored error again.
    void failingCallsRaiseTheEnginesLastError() {
        EngineBridge& bridge = EngineBridge::instance();
        const QString folder = root_ + "/tasks/777";
        // The folder has to exist, so that the attach fails for want of task.db and not for want
        // of the folder.
        QDir().mkpath(folder);
        QString attached;
        try {
            bridge.attachTask(folder);
            QFAIL("a folder without task.db attached");
        } catch (const ZedizException& error) {
            attached = error.textForm();
        }
        QCOMPARE(attached, directLastError());
        // With an empty message the text would end in the colon and blank; this rules out that the
        // comparison above matched two empty messages.
        QVERIFY(!attached.endsWith("): "));
        try {
            bridge.cancelTask(12345);
            QFAIL("an unknown task was cancelled");
        } catch (const ZedizException& error) {
            QCOMPARE(error.textForm(), attached);
        }
    }

    // A C string ends at its first NUL, so this text would reach the engine as the folder "a". The
    // type expected is ArgumentError and not ZedizException: the refusal is the bridge's own.
    void textWithANulIsRefused() {
        QVERIFY_THROWS_EXCEPTION(
            ArgumentError, EngineBridge::instance().attachTask(QString("a") + QChar(0) + "b"));
    }

    // A copy of the probe in a folder without the library: "missing"; the library copied in
    // while it waits: its next call works, same process. The override is refused, blanks ignored.
    void probeFindsALibraryPutInPlaceLater() {
        const QString folder = temp_.path() + "/probe";
        QDir().mkpath(folder);
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/ui_probe",
                            folder + "/ui_probe"));
        const QString version = EngineBridge::instance().version();
        {
            QProcess probe;
            probe.start(folder + "/ui_probe", {"version-after", folder + "/go"});
            QVERIFY(probe.waitForReadyRead(30000));
            // Taking one line here leaves just the second attempt's output for readAll below, and
            // shows that the first attempt failed before the library is copied in.
            QCOMPARE(probe.readLine(),
                     QByteArray("Bad state: The packaged core library is missing.\n"));
            QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so",
                                folder + "/libvarnholt_core.so"));
            // The go file is the probe's signal to try again, so it has to appear after the copy
            // is complete; the other way round the probe could meet an absent or half-written
            // library.
            QFile go(folder + "/go");
            QVERIFY(go.open(QIODevice::WriteOnly));
            go.close();
            QVERIFY(probe.waitForFinished(30000));
            QCOMPARE(QString::fromUtf8(probe.readAll()), version);
        }
        QProcess refused;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VARNHOLT_DLL_PATH", "x");
        refused.setProcessEnvironment(environment);
        // Library and go file are both in place from the first run, so the probe has nothing to
        // wait for and a missing library cannot be what it reports.
        refused.start(folder + "/ui_probe", {"version-after", folder + "/go"});
        QVERIFY(refused.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(refused.readAll()),
                 QString("Bad state: Release builds do not accept a core library path override.\n"
                         "Bad state: Release builds do not accept a core library path override."));
        QProcess blank;
        environment.insert("VARNHOLT_DLL_PATH", "   ");
        blank.setProcessEnvironment(environment);
        blank.start(folder + "/ui_probe", {"version-after", folder + "/go"});
        QVERIFY(blank.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(blank.readAll()), version + "\n" + version);
    }

    // A recovery task created directly on the engine, followed only through the bridge, to
    // AWAITING_SELECTION; its tables document is then the engine's own text, byte for byte.
    void recoveryTaskPolledToAwaitingSelection() {
        const QString input = temp_.path() + "/heap_types";
        QVERIFY2(varnholt::test::copyCluster("heap_types", input), "no heap_types cluster");
        const qint64 id = varnholt::test::createRecoveryTaskDirect({input});
        QVERIFY2(id > 0, qPrintable(varnholt::test::directLastError()));
        EngineBridge& bridge = EngineBridge::instance();
        qint32 status = 0;
        std::optional<TaskProgressSnapshot> last;
        // 2400 rounds of 50 ms bound the wait at about two minutes, plus the time the calls take.
        for (int i = 0; i < 2400; ++i) {
            status = bridge.getStatus(id);
            const ProgressReading reading = bridge.readProgress(id);
            QVERIFY(reading.known);
            if (reading.snapshot) {
                QVERIFY2(reading.snapshot->percent >= 0 && reading.snapshot->percent <= 100,
                         qPrintable(QString::number(reading.snapshot->percent)));
                last = reading.snapshot;
            }
            if (status == 2 || status >= 5) break;
            QThread::msleep(50);
        }
        if (status == 6 &&
            varnholt::test::directLastError().endsWith("): catalog rebuild is not available yet")) {
            QSKIP("the engine's catalog rebuild is still the placeholder");
        }
        QCOMPARE(status, 2);
        QVERIFY(last);
        // A round reads the status before the progress, so a snapshot from the final round was
        // taken after status 2 had been seen and must show phase 1 complete.
        QCOMPARE(last->phase, 1);
        QCOMPARE(last->percent, 100.0);

        auto tables = varnholt::test::loadedExport<decltype(&zediz_task_get_tables_json)>(
            "zediz_task_get_tables_json");
        auto release =
            varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
        char* direct = tables(id);
        QVERIFY(direct);
        // The QByteArray is a copy of the bytes, so the engine's string can go back to the library
        // that allocated it before the comparison.
        const QByteArray expected(direct);
        release(direct);
        const std::optional<QString> viaBridge = bridge.getTablesJson(id);
        QVERIFY(viaBridge);
        QCOMPARE(viaBridge->toUtf8(), expected);
    }

    void shutdownOnceThenNothing() {
        EngineBridge& bridge = EngineBridge::instance();
        bridge.shutdown();
        QVERIFY(!bridge.isInitialized());
        bridge.shutdown();  // not initialised: zediz_shutdown is not called again
        QVERIFY(!bridge.isInitialized());
        bridge.init(root_);  // the library stays loaded across cycles
        QVERIFY(bridge.isInitialized());
        bridge.shutdown();
    }
};

QTEST_GUILESS_MAIN(EngineBridgeTest)
#include "engine_bridge_test.moc"
