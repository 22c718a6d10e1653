// The bootstrap gate on the real engine (this program lies beside libvarnholt_core.so), and
// its failure view in a copy of this program in a folder without the library.
#include "../screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/shell/bootstrap_screen.h"
#include "ui/service/recovery_service.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

using namespace varnholt::ui;

// Drives a BootstrapScreen to each of its two ends, the app widget or an error text, and the
// library's presence in the program's own folder decides which one can be reached. The slots share
// one temporary folder, which initTestCase names as the work root before a case touches the
// process-wide RecoveryService. The success case skips without the library. The failure case,
// finding the library there, runs itself alone in a copied program and takes over that run's
// result.
class BootstrapTest : public QObject {
    Q_OBJECT
    QTemporaryDir temp_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // Only the path is set; no code in this class creates the folder, so the later check of
        // root/logs looks for something made on the way to the app.
        qputenv("VARNHOLT_WORK_ROOT", temp_.filePath(QStringLiteral("root")).toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
    }

    void realEngineLoadsThenShowsTheApp() {
        if (!QFile::exists(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so")) {
            QSKIP("runs beside the engine library only");
        }
        QWidget window;
        window.resize(1024, 700);
        auto* screen = new BootstrapScreen(
            RecoveryService::instance(),
            [] {
                auto* app = new QLabel(QStringLiteral("app"));
                app->setObjectName(QStringLiteral("main_app"));
                return app;
            },
            &window);
        screen->resize(window.size());
        window.show();
        // Read before startCore(), so the loading title must be there without any engine work.
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("bootstrap_title"))->text(),
                 QStringLiteral("正在初始化..."));
        varnholt::test::saveScreenshot(&window, QStringLiteral("bootstrap_loading"));
        screen->startCore();
        QTRY_VERIFY_WITH_TIMEOUT(screen->ready(), 30000);
        QCOMPARE(screen->currentWidget()->objectName(), QStringLiteral("main_app"));
        QVERIFY(QFileInfo(temp_.filePath(QStringLiteral("root/logs"))).isDir());
        QVERIFY(!screen->errorText());
    }

    void missingLibraryShowsTheLoaderText() {
        if (QFile::exists(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so")) {
            // Run this case in a copy of the program without the library beside it.
            QTemporaryDir folder;
            const QString copy = folder.filePath(QStringLiteral("bootstrap_test"));
            QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
            QProcess child;
            // The slot name as argument makes Qt Test run that slot alone, after initTestCase. The
            // copy finds no library beside itself, so it takes the branch below and starts no
            // further child.
            child.start(copy, {QStringLiteral("missingLibraryShowsTheLoaderText")});
            QVERIFY(child.waitForFinished(60000));
            QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
            return;
        }
        QWidget window;
        window.resize(1024, 700);
        auto* screen = new BootstrapScreen(
            RecoveryService::instance(), [] { return new QWidget(); }, &window);
        screen->resize(window.size());
        window.show();
        screen->startCore();
        // On a timeout this returns from the slot, so the dereference below never meets an empty
        // value.
        QTRY_VERIFY(screen->errorText());
        QCOMPARE(*screen->errorText(),
                 QStringLiteral("核心库加载失败：Bad state: The packaged core library is missing.\n"
                                "请确认 libvarnholt_core.so 已就位。"));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("bootstrap_error"))->text(),
                 *screen->errorText());
        QVERIFY(!screen->ready());
        varnholt::test::saveScreenshot(&window, QStringLiteral("bootstrap_failure"));
    }
};

QTEST_MAIN(BootstrapTest)
#include "bootstrap_test.moc"
