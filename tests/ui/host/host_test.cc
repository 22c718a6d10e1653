// The desktop host: its refusals as child processes, and whole runs in this process on the
// fake engine (the program folder is this test's: the fake engine and data/ lie beside it).
#include "../screens/screens_test_support.h"
#include "fake_engine_control.h"
#include "host/run_host.h"
#include "ui/service/error_texts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <dlfcn.h>

#include <functional>
#include <stdexcept>

using varnholt::host::HostContext;
using varnholt::host::HostOptions;
using varnholt::test::openOverlays;
using varnholt::test::saveScreenshot;

namespace {

// Runs the host once; `drive` runs inside its event loop. A failed check in drive ends the run
// with 99 so the test reports instead of hanging.
int runOnce(const std::function<void(QMainWindow&)>& drive, HostOptions options = {}) {
    // The arguments must outlive the application object built from them: argv and the name it
    // points to are static, and argc lives until runHost returns.
    static char name[] = "host_test";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    // The caller's hook is copied out before the field is overwritten, so the wrapper can still
    // run it first.
    auto started = options.started;
    options.started = [&drive, started](HostContext& context, QMainWindow& window) {
        if (started) started(context, window);
        // The zero timer puts drive off until the event loop runs, so drive can poll and click
        // inside a live loop. The window is the timer's context, so a window destroyed early
        // cancels the call. Capturing drive by reference holds because runOnce stays on the stack
        // for the whole run.
        QTimer::singleShot(0, &window, [&drive, &window] {
            drive(window);
            // A failing QVERIFY or QCOMPARE returns from the drive lambda only and leaves the loop
            // running, so the failure flag is checked here.
            if (QTest::currentTestFailed()) QCoreApplication::exit(99);
        });
    };
    return varnholt::host::runHost(argc, argv, options);
}

// Gives null until some run has loaded the library from the test's program folder, so callers must
// check the result.
varnholt::fake::FakeEngineControl* fakeControl() {
    const QByteArray library = QFile::encodeName(QStringLiteral(VARNHOLT_HOST_TEST_BIN) +
                                                 QStringLiteral("/libvarnholt_core.so"));
    // RTLD_NOLOAD yields a handle only for a library already mapped into the process. A fresh load
    // would start with its own zeroed counters and say nothing about the host's calls.
    void* handle = ::dlopen(library.constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto* get =
        reinterpret_cast<decltype(&fake_engine_control)>(::dlsym(handle, "fake_engine_control"));
    return get ? get() : nullptr;
}

// Gives -1 when the library is not loaded, which stays distinct from 0, loaded but never shut
// down. The partial build has no caller for it, hence maybe_unused.
[[maybe_unused]] int shutdownCalls() {
    auto* control = fakeControl();
    if (!control) return -1;
    std::lock_guard<std::recursive_mutex> lock(control->mutex);
    return control->state.count("zediz_shutdown");
}

QWidget* shell(QMainWindow& window) {
    return window.findChild<QWidget*>(QStringLiteral("main_shell"));
}

// Gives the button only while exactly one overlay is open. No overlay, or two stacked ones, gives
// null, so waiting on this with QTRY_VERIFY also waits for a single dialog.
QPushButton* dialogButton(QMainWindow& window, const char* name) {
    const QList<QWidget*> shown = openOverlays(window.centralWidget());
    return shown.size() == 1 ? shown.first()->findChild<QPushButton*>(QLatin1String(name))
                             : nullptr;
}

}  // namespace

// Qt Test runs the slots in declaration order, and the in-process cases rely on that.
// VARNHOLT_HOST_PARTIAL selects one of two sets of cases: the partial build has only the
// failed-shutdown case.
class HostTest : public QObject {
    Q_OBJECT
    QTemporaryDir temp_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // The work root and the configuration folder both move into the temporary folder before
        // any case runs, so neither the in-process runs nor the children, which inherit this
        // environment, use the user's own.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + QStringLiteral("/root")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (temp_.path() + QStringLiteral("/config")).toUtf8());
        // An inherited library path is dropped here; the failure-view case sets its own and
        // removes it again.
        qunsetenv("VARNHOLT_DLL_PATH");
    }

#ifndef VARNHOLT_HOST_PARTIAL
    void childRefusals_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("platform");
        QTest::newRow("no app library") << QStringLiteral("none") << QStringLiteral("offscreen");
        QTest::newRow("app library without the entry")
            << QStringLiteral("no_entry") << QStringLiteral("offscreen");
        QTest::newRow("no display") << QStringLiteral("full") << QStringLiteral("xcb");
    }
    // Each row builds a program folder of its own from copies and starts the host there. The host
    // must end by itself with code 1 and a message on stderr that carries its name.
    void childRefusals() {
        QFETCH(QString, layout);
        QFETCH(QString, platform);
        QTemporaryDir folder;
        const QString bin = QStringLiteral(VARNHOLT_HOST_TEST_BIN);
        QVERIFY(QFile::copy(bin + QStringLiteral("/varnholt_desktop"),
                            folder.filePath(QStringLiteral("varnholt_desktop"))));
        QVERIFY(QFile::copy(bin + QStringLiteral("/libvarnholt_core.so"),
                            folder.filePath(QStringLiteral("libvarnholt_core.so"))));
        QDir().mkpath(folder.filePath(QStringLiteral("data")));
        // The "none" layout matches neither branch and leaves data/ empty.
        if (layout == QLatin1String("no_entry")) {
            QVERIFY(QFile::copy(QStringLiteral(VARNHOLT_NO_ENTRY_APP),
                                folder.filePath(QStringLiteral("data/app.so"))));
        } else if (layout == QLatin1String("full")) {
            QVERIFY(QFile::copy(bin + QStringLiteral("/data/app.so"),
                                folder.filePath(QStringLiteral("data/app.so"))));
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        // Without either display variable the xcb row has no display to connect to, even when the
        // tests run in a desktop session.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        child.setProcessEnvironment(environment);
        child.start(folder.filePath(QStringLiteral("varnholt_desktop")), {});
        QVERIFY(child.waitForFinished(30000));
        // Qt aborts the process when it cannot start a platform plugin, and that would count as a
        // crash exit. A normal exit shows that the host refused before reaching that point.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        QVERIFY(child.readAllStandardError().contains("varnholt_desktop: "));
    }

    // The in-process runs share the process's one task service: the failure view comes
    // first (nothing initialised yet), then the confirmed close (which shuts it down).
    void closingOnTheFailureViewAsksNothing() {
        // The path names no library, so the engine cannot load and the bootstrap ends on its error
        // view.
        qputenv("VARNHOLT_DLL_PATH", "/elsewhere/libvarnholt_core.so");
        const int code = runOnce([](QMainWindow& window) {
            QTRY_VERIFY(window.findChild<QLabel*>(QStringLiteral("bootstrap_error")));
            saveScreenshot(&window, QStringLiteral("host_bootstrap_failure"));
            window.close();
            // A confirmation dialog opened by the close would get its chance to appear here,
            // before the check that there is none.
            QApplication::processEvents();
            QVERIFY(openOverlays(window.centralWidget()).isEmpty());
        });
        // Unset before the comparison, because a failed QCOMPARE returns from the slot and would
        // leave the path set for the later cases.
        qunsetenv("VARNHOLT_DLL_PATH");
        QCOMPARE(code, 0);
    }
    void closingAsksOnceAndExitsAfterOneShutdown() {
        const int before = shutdownCalls();
        int visibleAfterYes = -1;
        const int code = runOnce([&](QMainWindow& window) {
            QTRY_VERIFY(shell(window));
            // Two close requests in a row must still produce one dialog; the overlay count below
            // checks it.
            window.close();
            window.close();
            QTRY_VERIFY(dialogButton(window, "confirm_cancel"));
            QApplication::processEvents();
            QCOMPARE(openOverlays(window.centralWidget()).size(), 1);
            saveScreenshot(&window, QStringLiteral("host_close_dialog"));
            QTest::mouseClick(dialogButton(window, "confirm_cancel"), Qt::LeftButton);
            QTRY_VERIFY(openOverlays(window.centralWidget()).isEmpty());
            QVERIFY(window.isVisible());
            window.close();
            QTRY_VERIFY(dialogButton(window, "confirm_ok"));
            QCOMPARE(dialogButton(window, "confirm_ok")->text(), QStringLiteral("退出"));
            QTest::mouseClick(dialogButton(window, "confirm_ok"), Qt::LeftButton);
            QTRY_VERIFY(!window.isVisible());
            // Reached only when every check above passed, so the initial -1 surviving would mean
            // that drive stopped early.
            visibleAfterYes = 0;
        });
        QCOMPARE(code, 0);
        QCOMPARE(visibleAfterYes, 0);
        // The count before the run may be -1, for a library not yet loaded, and is then taken as
        // 0: -1 expects 1 afterwards, and 2 would expect 3.
        QCOMPARE(shutdownCalls(), qMax(before, 0) + 1);
    }

    void startsHiddenAndShowsTheBootstrapPageInChineseAndLight() {
        bool bootstrapBuiltAtShow = false;
        bool shownAtEntry = true;
        QString titleAtShow;
        // The filter sees the Show event before the window handles it, so what it finds was built
        // before the window appeared. It returns false to let the event go on to the window.
        struct ShowWatch : QObject {
            std::function<void()> onShow;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Show && onShow) onShow();
                return false;
            }
        } watch;
        HostOptions options;
        // This hook sees the window before the app's entry has run: still hidden, titled with the
        // program name and already at its default geometry. The filter has to be installed here to
        // catch the first show.
        options.beforeEntry = [&](QMainWindow& window) {
            shownAtEntry = window.isVisible();
            QCOMPARE(window.windowTitle(), QStringLiteral("varnholt_desktop"));
            QCOMPARE(window.geometry(), QRect(40, 40, 1920, 1080));
            watch.onShow = [&window, &bootstrapBuiltAtShow, &titleAtShow] {
                auto* title = window.findChild<QLabel*>(QStringLiteral("bootstrap_title"));
                bootstrapBuiltAtShow = title != nullptr;
                if (title) titleAtShow = title->text();
            };
            window.installEventFilter(&watch);
        };
        const int code = runOnce(
            [](QMainWindow& window) {
                QTRY_VERIFY(shell(window));
                QCOMPARE(window.windowTitle(), QStringLiteral("Varnholt V1.7.5"));
                QCOMPARE(window.palette().color(QPalette::Window), QColor(0xFF, 0xFF, 0xFF));
                QVERIFY(!window.windowIcon().isNull());
                QCOMPARE(shell(window)->findChild<QLabel*>(QStringLiteral("home_hint"))->text(),
                         QStringLiteral("请从左侧选择表以查看字段与数据"));
                saveScreenshot(&window, QStringLiteral("host_home"));
                // Code 5 differs from both a plain close (0) and a failed check (99), so getting
                // it back shows that drive reached its last line.
                QCoreApplication::exit(5);
            },
            options);
        QCOMPARE(code, 5);
        QVERIFY(!shownAtEntry);
        QVERIFY(bootstrapBuiltAtShow);
        QCOMPARE(titleAtShow, QStringLiteral("正在初始化..."));
    }

    // The rows fit three quarters of the display on each axis, raised to at least 1024x700. For
    // 1280x1024 that is 960x768, and the width rises to 1024; for 1000x600 it is 750x450, and both
    // axes rise.
    void windowSizeComesFromTheDisplayQuery_data() {
        QTest::addColumn<QSize>("display");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("1000x600") << QSize(1000, 600) << QSize(1024, 700);
        QTest::newRow("2560x1440") << QSize(2560, 1440) << QSize(1920, 1080);
        QTest::newRow("1280x1024") << QSize(1280, 1024) << QSize(1024, 768);
    }
    void windowSizeComesFromTheDisplayQuery() {
        QFETCH(QSize, display);
        QFETCH(QSize, expected);
        HostOptions options;
        // The row's size stands in for the real display query, so the result does not depend on
        // the machine's screen.
        options.displaySize = [display]() -> std::optional<QSize> { return display; };
        QSize seen;
        QSize minimum;
        // The exit code is not needed: had drive not run, both sizes would still be invalid and
        // the comparisons below would fail.
        runOnce(
            [&](QMainWindow& window) {
                seen = window.size();
                minimum = window.minimumSize();
                QCoreApplication::exit(0);
            },
            options);
        QCOMPARE(seen, expected);
        QCOMPARE(minimum, QSize(1024, 700));
    }

    void scaleFactorGivesDevicePixels() {
        // Qt reads the factor while the application object is set up, so it must be in the
        // environment before the run starts.
        qputenv("QT_SCALE_FACTOR", "1.5");
        qreal ratio = 0;
        QSize logical;
        QSize grabbed;
        runOnce([&](QMainWindow& window) {
            QTRY_VERIFY(window.windowHandle() && window.isVisible());
            ratio = window.windowHandle()->devicePixelRatio();
            logical = window.size();
            // A grab is measured in device pixels while size() is logical: at 1.5, a 1920x1080
            // window grabs as 2880x1620.
            grabbed = window.grab().toImage().size();
            QCoreApplication::exit(0);
        });
        qunsetenv("QT_SCALE_FACTOR");
        QCOMPARE(ratio, 1.5);
        QCOMPARE(grabbed, logical * 1.5);
    }

    void aThrowingSlotBecomesANotice() {
        // The error unwinds through Qt's event delivery, which is not exception-safe and leaves
        // the event's objects behind: the case runs in a child without the leak report.
        if (!qEnvironmentVariableIsSet("VARNHOLT_HOST_THROW_CHILD")) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The variable tells the child from the parent. Without it the child would take this
            // branch too and start another child.
            environment.insert(QStringLiteral("VARNHOLT_HOST_THROW_CHILD"), QStringLiteral("1"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                   QStringLiteral(":detect_leaks=0"));
            child.setProcessEnvironment(environment);
            // Naming the slot makes Qt Test run only this case in the child, with initTestCase
            // before it.
            child.start(QStringLiteral(VARNHOLT_HOST_TEST_BIN "/host_test"),
                        {QStringLiteral("aThrowingSlotBecomesANotice")});
            QVERIFY(child.waitForFinished(60000));
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                     child.readAllStandardOutput().constData());
            return;
        }
        runOnce([](QMainWindow& window) {
            QTRY_VERIFY(shell(window));
            auto* button = new QPushButton(QStringLiteral("throw"), shell(window));
            QObject::connect(button, &QPushButton::clicked,
                             [] { throw std::runtime_error("slot failed"); });
            // A widget added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            button->show();
            // The click is delivered synchronously, so the slot throws inside this call. The lines
            // below run only if the exception is stopped on its way back here.
            QTest::mouseClick(button, Qt::LeftButton);
            QLabel* bar = nullptr;
            // The lookup is repeated on each try, since the notice bar may not exist yet when the
            // wait starts.
            QTRY_VERIFY((bar = window.findChild<QLabel*>(QStringLiteral("notice_bar"))) &&
                        bar->isVisible());
            // The expected text is made from an error with another message ("x", not "slot
            // failed"), so the two match only when the notice leaves the message out.
            QCOMPARE(bar->text(), varnholt::ui::errorTextForDisplay(std::runtime_error("x"), true));
            QVERIFY(window.isVisible());
            QCoreApplication::exit(0);
        });
    }

#else
    // Runs against a library whose shutdown fails: the first yes must leave the window open, and
    // the second must end the run with 0.
    void aFailedShutdownKeepsTheWindowAndTheNextYesExits() {
        const int code = runOnce([](QMainWindow& window) {
            QTRY_VERIFY(shell(window));
            window.close();
            QTRY_VERIFY(dialogButton(window, "confirm_ok"));
            QTest::mouseClick(dialogButton(window, "confirm_ok"), Qt::LeftButton);
            QTRY_VERIFY(openOverlays(window.centralWidget()).isEmpty());
            // The swallowed failure: still shown, closing still prevented.
            QTest::qWait(100);
            QVERIFY(window.isVisible());
            window.close();
            // The close is refused at once and a fresh dialog follows, so the failed attempt has
            // not used up the confirmation.
            QVERIFY(window.isVisible());
            QTRY_VERIFY(dialogButton(window, "confirm_ok"));
            QTest::mouseClick(dialogButton(window, "confirm_ok"), Qt::LeftButton);
        });
        QCOMPARE(code, 0);
    }
#endif
};

// No application object is created here; the in-process cases hand their own arguments to runHost
// through runOnce.
int main(int argc, char** argv) {
    HostTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "host_test.moc"
