// The new recovery dialog on the real engine: a pair whose SQL file holds two CREATE TABLEs is
// refused with the engine's text in the failure dialog, inputs kept; with the table's own
// pg_dump text the pair task is made. The input files stay byte for byte.
#include "../screens_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/app_scope.h"
#include "ui/screens/dialog_frame.h"
#include "ui/screens/file_picker.h"
#include "ui/screens/new_recovery_dialog.h"
#include "ui/screens/theme.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>

using namespace varnholt::ui;
using varnholt::test::openOverlays;
using varnholt::test::readFile;
using varnholt::test::saveScreenshot;
using varnholt::test::writeFile;

namespace {

class ScriptedPicker : public FilePicker {
  public:
    QList<QStringList> answers;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString) override { co_return next(); }
    QCoro::Task<QStringList> pickFile(QWidget*, QString, QStringList) override { co_return next(); }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString) override { co_return next(); }

  private:
    QStringList next() { return answers.isEmpty() ? QStringList{} : answers.takeFirst(); }
};

struct Outcome {
    bool done = false;
    std::optional<QString> id;
};
QCoro::Task<> keep(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Outcome> out) {
    out->id = co_await std::move(task);
    out->done = true;
}

// Column 1 of the oracle's files.tsv row for the relation: its path below the data folder.
QString relationPath(const QString& cluster, const QString& relname) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    const QByteArray tsv = readFile(QFileInfo(data).path() + "/oracle/files.tsv");
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        if (cells.size() >= 2 && cells[0] == relname.toUtf8()) {
            return data + "/" + QString::fromUtf8(cells[1]);
        }
    }
    return {};
}

}  // namespace

class NewRecoveryRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    std::unique_ptr<AppScope> scope_;
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    QMainWindow* window_ = nullptr;

    QWidget* content() { return window_->centralWidget(); }
    void click(const char* name) {
        auto* button = content()->findChild<QPushButton*>(name);
        QVERIFY2(button, name);
        button->click();
        QCoreApplication::processEvents();
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        blockingWait(RecoveryService::instance().initialize());
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        FilePicker::install(picker_);
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    void cleanupTestCase() {
        delete window_;
        FilePicker::install(nullptr);
        blockingWait(RecoveryApi(RecoveryService::instance()).shutdown());
    }

    void pairRefusedThenMade() {
        const QString heapSource = relationPath("pair_road", "typed");
        QVERIFY2(!heapSource.isEmpty(), "no pair_road relation file for typed");
        const QString folder = temp_.path() + "/pair";
        QVERIFY(QDir().mkpath(folder));
        const QString heap = folder + "/typed_heap";
        QVERIFY(QFile::copy(heapSource, heap));
        const QString dump = folder + "/typed.sql";
        QVERIFY(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            dump));
        const QString two = folder + "/two.sql";
        writeFile(two, "CREATE TABLE a (id int);\nCREATE TABLE b (id int);\n");
        const auto before = varnholt::test::fingerprint(folder);

        RecoveryApi api(RecoveryService::instance());
        auto out = std::make_shared<Outcome>();
        RecoveryCreateCallback create = [&api](RecoveryCreateRequest request) {
            return createFromRecoveryDialog(api, std::move(request));
        };
        QCoro::Task<> running = keep(showNewRecoveryDialog(content(), api, true, create), out);
        picker_->answers = {{heap}, {two}};
        click("new_recovery_add_files");
        content()->findChild<QAction*>("new_recovery_pick_sql")->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(content()->findChild<QLabel*>("failure_text"), 20000);
        QCOMPARE(content()->findChild<QLabel*>("failure_text")->text(),
                 QStringLiteral("ZedizException(8): PAIR_DDL_COUNT_INVALID"));
        saveScreenshot(window_, "new_recovery_pair_refused_zh");
        click("failure_close");
        QTRY_VERIFY(!content()->findChild<QLabel*>("failure_text"));
        QVERIFY(!out->done);

        // The same heap with the table's own text: the dialog closes with the new task.
        picker_->answers = {{dump}};
        content()->findChild<QAction*>("new_recovery_pick_sql")->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 20000);
        QVERIFY(out->id && !out->id->isEmpty());
        const std::optional<TaskSession> session =
            RecoveryService::instance().sessionStore()->find(*out->id);
        QVERIFY(session);
        QCOMPARE(session->mode(), QStringLiteral("explicit_heap_pair"));
        QCOMPARE(session->sourcePaths(), (QStringList{dump, heap}));
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }
};

QTEST_MAIN(NewRecoveryRealTest)
#include "new_recovery_real_test.moc"
