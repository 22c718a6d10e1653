// The settings page, run in a copy of this program in a temporary folder (with the real
// engine library beside it), because the page writes <executable folder>/work_root.txt and
// the tree's own folders are read by other tests. The copy runs the cases below with its own
// LOCALAPPDATA, HOME and XDG_CONFIG_HOME; it starts further copies of itself as "restarted
// programs": one initialises the engine on the work root it resolves, one prints the default
// save path a starting app would offer.
//
// Cases: the stored and resolved work directory as the field shows it; "Browse" of the work
// directory writing both places and a restart using it; "Clear" deleting both; the default
// save path chosen, seen at once and after a restart, and cleared; a cancelled picker; an
// executable-folder place that cannot be written; a work_root.txt that is not UTF-8; both
// languages.
#include "ui/screens/settings/settings_page.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/settings_store.h"
#include "ui/bridge/work_root.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/settings/default_save_path.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cstring>
#include <deque>

using namespace varnholt::ui;
using varnholt::test::saveScreenshot;
using varnholt::test::ScopedEnv;
using varnholt::test::writeFile;

namespace {

// Answers each folder request with the next scripted answer (an empty list: cancelled) and
// records the titles.
class ScriptedPicker : public FilePicker {
  public:
    std::deque<QStringList> answers;
    QStringList titles;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString) override { co_return {}; }
    QCoro::Task<QStringList> pickFile(QWidget*, QString, QStringList) override { co_return {}; }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString title) override {
        titles.append(title);
        QStringList answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A restarted program: this copy again, in one of the modes below, with the environment of
// the running one (VARNHOLT_WORK_ROOT removed).
QByteArray runRestarted(const char* mode, int* exitCode) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VARNHOLT_WORK_ROOT");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode)});
    child.waitForFinished(120000);
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return child.readAllStandardOutput() + child.readAllStandardError();
}

// Mode "--init-engine": initialise the service (and the engine) on the work root resolved now.
int initEngineMode(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString root = blockingWait(resolveWorkRoot());
    varnholt::test::requireWorkRootInside(QFileInfo(QCoreApplication::applicationDirPath()).path());
    try {
        blockingWait(RecoveryService::instance().initialize());
        blockingWait(RecoveryApi(RecoveryService::instance()).shutdown());
    } catch (const std::exception& error) {
        std::printf("init failed: %s\n", error.what());
        return 1;
    }
    std::printf("root=%s\n", qPrintable(root));
    return 0;
}

// Mode "--print-save-path": the default save path a starting app offers (the root reads the
// preference into its scope).
int printSavePathMode(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppScope scope(SettingsStore::open().defaultSavePath());
    std::printf("save=%s\n", qPrintable(currentDefaultSavePath().value_or("<none>")));
    return 0;
}

}  // namespace

// The cases, run inside the copy.
class SettingsCopyTest : public QObject {
    Q_OBJECT

    QString base_;  // the copy's temporary folder (parent of its program folder)
    QString local_;
    std::shared_ptr<ScriptedPicker> picker_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QWidget> window_;
    QPointer<SettingsPage> page_;

    QString localPlace() const { return local_ + "/Varnholt/work_root.txt"; }
    QString exePlace() const { return QCoreApplication::applicationDirPath() + "/work_root.txt"; }
    QString resolvedDefault() const { return local_ + "/Varnholt"; }
    void removePlaces() {
        QFile::remove(localPlace());
        QFile::remove(exePlace());
        QDir(exePlace()).removeRecursively();
    }
    SettingsPage* openPage() {
        delete page_.data();
        page_ = new SettingsPage(window_.get());
        window_->layout()->addWidget(page_);
        page_->show();
        return page_;
    }
    QPushButton* button(const char* name) { return page_->findChild<QPushButton*>(name); }
    QString notice() {
        auto* bar = window_->findChild<QLabel*>("notice_bar");
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    void hideNotice() {
        if (auto* bar = window_->findChild<QLabel*>("notice_bar")) bar->hide();
    }
    void press(const char* name) {
        QPushButton* b = button(name);
        QVERIFY2(b && b->isEnabled(), name);
        QTest::mouseClick(b, Qt::LeftButton);
    }

  private slots:
    void initTestCase() {
        base_ = QFileInfo(QCoreApplication::applicationDirPath()).path();
        local_ = qEnvironmentVariable("LOCALAPPDATA");
        QVERIFY(local_.startsWith(base_));
        varnholt::test::requireWorkRootInside(base_);
        picker_ = std::make_shared<ScriptedPicker>();
        FilePicker::install(picker_);
        scope_ = std::make_unique<AppScope>(SettingsStore::open().defaultSavePath());
        applyTheme(*qApp, false);
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        new QVBoxLayout(window_.get());
        window_->show();
    }
    void cleanupTestCase() {
        window_.reset();
        FilePicker::install(nullptr);
    }
    void init() {
        removePlaces();
        hideNotice();
        scope_->setChinese(true);
    }

    void workDirectoryAsShown_data() {
        QTest::addColumn<QString>("env");       // VARNHOLT_WORK_ROOT, empty: unset
        QTest::addColumn<QString>("local");     // work_root.txt in the local place, empty: none
        QTest::addColumn<QString>("exe");       // beside the executable, empty: none
        QTest::addColumn<QString>("expected");  // "<default>": the resolved default
        const QString b = QFileInfo(QCoreApplication::applicationDirPath()).path();
        QTest::newRow("nothing saved: the resolved default") << ""
                                                             << ""
                                                             << ""
                                                             << "<default>";
        QTest::newRow("saved value over the environment") << b + "/from_env" << b + "/from_file"
                                                          << "" << b + "/from_file";
        QTest::newRow("environment without a file") << b + "/from_env"
                                                    << ""
                                                    << "" << b + "/from_env";
        QTest::newRow("executable place when the local one is absent")
            << ""
            << "" << b + "/beside" << b + "/beside";
        QTest::newRow("local place first") << "" << b + "/first" << b + "/second" << b + "/first";
        QTest::newRow("comment line: not a value") << ""
                                                   << "# note"
                                                   << ""
                                                   << "<default>";
    }
    void workDirectoryAsShown() {
        QFETCH(QString, env);
        QFETCH(QString, local);
        QFETCH(QString, exe);
        QFETCH(QString, expected);
        ScopedEnv root("VARNHOLT_WORK_ROOT",
                       env.isEmpty() ? std::nullopt : std::optional<QByteArray>(env.toUtf8()));
        if (!local.isEmpty()) writeFile(localPlace(), local.toUtf8() + "\n");
        if (!exe.isEmpty()) writeFile(exePlace(), exe.toUtf8() + "\n");
        openPage();
        QTRY_VERIFY(!page_->loading());
        QCOMPARE(page_->workRootField()->text(),
                 expected == u"<default>" ? resolvedDefault() : expected);
        QCOMPARE(page_->workRootField()->placeholderText(), QStringLiteral("（使用默认目录）"));
        QVERIFY(page_->workRootField()->isReadOnly());
        QVERIFY(button("settings_work_browse")->isEnabled());
        QVERIFY(button("settings_work_clear")->isEnabled());
    }

    // With no work_root.txt "Clear" deletes nothing, says saved and leaves the field.
    void clearWithoutAFileSaysSaved() {
        openPage();
        QTRY_VERIFY(!page_->loading());
        press("settings_work_clear");
        QTRY_COMPARE(notice(), QStringLiteral("已保存，请重启软件后生效"));
        QCOMPARE(page_->workRootField()->text(), resolvedDefault());
        QVERIFY(!QFile::exists(localPlace()) && !QFile::exists(exePlace()));
    }

    void cancelledPickersChangeNothing() {
        openPage();
        QTRY_VERIFY(!page_->loading());
        const QString shown = page_->workRootField()->text();
        picker_->answers = {QStringList{}, QStringList{QString()}};
        picker_->titles.clear();
        press("settings_work_browse");
        press("settings_save_browse");
        QTRY_COMPARE(picker_->titles, (QStringList{"数据工作目录", "保存路径"}));
        QCoreApplication::processEvents();
        QCOMPARE(notice(), QString());
        QCOMPARE(page_->workRootField()->text(), shown);
        QCOMPARE(page_->savePathField()->text(), QString());
        QVERIFY(!QFile::exists(localPlace()) && !QFile::exists(exePlace()));
        QVERIFY(!currentDefaultSavePath());
        QVERIFY(!button("settings_save_clear")->isEnabled());
    }

    // Qt's own folder dialog behind both "Browse" buttons: the chosen folder is stored.
    void realPickersStoreTheFolder_data() {
        QTest::addColumn<QString>("browse");
        QTest::addColumn<bool>("accept");
        QTest::newRow("default save path") << "settings_save_browse" << true;
        QTest::newRow("work directory") << "settings_work_browse" << true;
        QTest::newRow("default save path, cancelled") << "settings_save_browse" << false;
    }
    void realPickersStoreTheFolder() {
        QFETCH(QString, browse);
        QFETCH(bool, accept);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        FilePicker::install(nullptr);
        const auto restore = qScopeGuard([this] { FilePicker::install(picker_); });
        openPage();
        QTRY_VERIFY(!page_->loading());
        const QString folder = base_ + QStringLiteral("/数据 目录 ü/pg data");
        QVERIFY(QDir().mkpath(folder));
        const bool save = browse == u"settings_save_browse";
        press(qPrintable(browse));
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = varnholt::test::shownFileDialog(window_.get())), 30000);
        varnholt::test::answerFileDialog(dialog, accept ? QStringList{folder} : QStringList());
        if (!accept) {
            QTRY_VERIFY_WITH_TIMEOUT(!varnholt::test::shownFileDialog(window_.get()), 15000);
            QCoreApplication::processEvents();
            QCOMPARE(page_->savePathField()->text(), QString());
            QVERIFY(!currentDefaultSavePath());
            return;
        }
        if (save) {
            QTRY_COMPARE_WITH_TIMEOUT(currentDefaultSavePath().value_or("<none>"), folder, 15000);
            QCOMPARE(page_->savePathField()->text(), folder);
            press("settings_save_clear");
            QTRY_VERIFY(!currentDefaultSavePath());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(readAll(localPlace()), folder.toUtf8() + "\n", 15000);
            QTRY_COMPARE_WITH_TIMEOUT(page_->workRootField()->text(), folder, 15000);
        }
    }

    void browseWorkDirectoryWritesBothAndARestartUsesIt() {
        openPage();
        QTRY_VERIFY(!page_->loading());
        const QString chosen = base_ + "/chosen root";
        QDir().mkpath(chosen);
        picker_->answers = {QStringList{chosen}};
        press("settings_work_browse");
        QTRY_COMPARE(notice(), QStringLiteral("已保存，请重启软件后生效"));
        QCOMPARE(page_->workRootField()->text(), chosen);
        QCOMPARE(readAll(localPlace()), chosen.toUtf8() + "\n");
        QCOMPARE(readAll(exePlace()), chosen.toUtf8() + "\n");
        saveScreenshot(window_.get(), "settings_saved_zh");

        // A new program without VARNHOLT_WORK_ROOT starts its engine there.
        QVERIFY(!QFileInfo::exists(chosen + "/logs"));
        int code = 0;
        const QByteArray output = runRestarted("--init-engine", &code);
        QVERIFY2(code == 0, output.constData());
        QVERIFY2(output.contains("root=" + chosen.toUtf8()), output.constData());
        QVERIFY(QFileInfo(chosen + "/logs").isDir());

        // "Clear" deletes both and shows the work root resolved without them.
        hideNotice();
        press("settings_work_clear");
        QTRY_COMPARE(notice(), QStringLiteral("已保存，请重启软件后生效"));
        QVERIFY(!QFile::exists(localPlace()));
        QVERIFY(!QFile::exists(exePlace()));
        QCOMPARE(page_->workRootField()->text(), resolvedDefault());
    }

    void defaultSavePathAtOnceAndAfterARestart() {
        openPage();
        QVERIFY(!button("settings_save_clear")->isEnabled());
        QCOMPARE(page_->savePathField()->placeholderText(),
                 QStringLiteral("未设置（导出时将要求选择目录）"));
        const QString folder = base_ + "/exports 导出";
        QDir().mkpath(folder);
        picker_->answers = {QStringList{folder}};
        press("settings_save_browse");
        QTRY_COMPARE(notice(), QStringLiteral("已保存默认路径"));
        QCOMPARE(page_->savePathField()->text(), folder);
        QCOMPARE(currentDefaultSavePath().value_or("<none>"), folder);
        QVERIFY(button("settings_save_clear")->isEnabled());
        int code = 0;
        QByteArray output = runRestarted("--print-save-path", &code);
        QCOMPARE(code, 0);
        QVERIFY2(output.contains("save=" + folder.toUtf8()), output.constData());
        // A page opened later mirrors the app-wide value.
        openPage();
        QCOMPARE(page_->savePathField()->text(), folder);

        hideNotice();
        press("settings_save_clear");
        QTRY_COMPARE(notice(), QStringLiteral("已清除默认路径"));
        QCOMPARE(page_->savePathField()->text(), QString());
        QVERIFY(!currentDefaultSavePath());
        QVERIFY(!button("settings_save_clear")->isEnabled());
        output = runRestarted("--print-save-path", &code);
        QVERIFY2(output.contains("save=<none>"), output.constData());
    }

    // The executable's place cannot be written (a folder of that name): the local place holds
    // the new value, which the next start uses, so the page says it is saved.
    void unwritableExecutablePlaceStillSaves() {
        openPage();
        QTRY_VERIFY(!page_->loading());
        QVERIFY(QDir().mkpath(exePlace()));
        const QString chosen = base_ + "/second root";
        picker_->answers = {QStringList{chosen}};
        press("settings_work_browse");
        QTRY_COMPARE(notice(), QStringLiteral("已保存，请重启软件后生效"));
        QCOMPARE(readAll(localPlace()), chosen.toUtf8() + "\n");
        QCOMPARE(page_->workRootField()->text(), chosen);
        QVERIFY(QFileInfo(exePlace()).isDir());
    }

    // A work_root.txt that is not UTF-8 cannot be resolved: the page stays loading.
    void nonUtf8WorkRootStaysLoading() {
        writeFile(localPlace(), QByteArray("/tmp/\xff\xfe\n"));
        openPage();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        QVERIFY(page_->loading());
        QCOMPARE(page_->workRootField()->placeholderText(), QStringLiteral("\u2026"));
        QCOMPARE(page_->workRootField()->text(), QString());
        QVERIFY(!button("settings_work_browse")->isEnabled());
        QVERIFY(!button("settings_work_clear")->isEnabled());
        QVERIFY(button("settings_save_browse")->isEnabled());
    }

    void bothLanguages() {
        openPage();
        QTRY_VERIFY(!page_->loading());
        QCOMPARE(page_->findChild<QLabel*>("settings_title")->text(), QStringLiteral("设置"));
        saveScreenshot(window_.get(), "settings_zh");
        scope_->setChinese(false);
        QCOMPARE(page_->findChild<QLabel*>("settings_title")->text(), QStringLiteral("Settings"));
        QCOMPARE(
            page_->findChild<QLabel*>("settings_work_description")->text(),
            QStringLiteral("Sessions, temp DBs, and port file. Restart the app after changing."));
        QCOMPARE(button("settings_save_browse")->text(), QStringLiteral("Browse"));
        QCOMPARE(page_->workRootField()->placeholderText(), QStringLiteral("(using default)"));
        QCoreApplication::processEvents();
        saveScreenshot(window_.get(), "settings_en");
    }
};

// In the tree: copies this program and the real engine into a temporary folder and runs the
// cases there.
class SettingsPageTest : public QObject {
    Q_OBJECT

  private slots:
    void runsInAnExecutableCopy() {
#ifndef VARNHOLT_REAL_ENGINE
        QSKIP("this tree builds no engine library");
#else
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString bin = temp.path() + "/program";
        QVERIFY(QDir().mkpath(bin));
        const QString copy =
            bin + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QVERIFY(QFile::copy(QStringLiteral(VARNHOLT_REAL_ENGINE), bin + "/libvarnholt_core.so"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("VARNHOLT_WORK_ROOT");
        env.remove("VARNHOLT_DLL_PATH");
        env.insert("LOCALAPPDATA", temp.path() + "/local");
        env.insert("HOME", temp.path() + "/home");
        env.insert("XDG_CONFIG_HOME", temp.path() + "/config");
        env.insert("XDG_DATA_HOME", temp.path() + "/data");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(copy, {"--cases"});
        QVERIFY(child.waitForFinished(600000));
        const QByteArray output = child.readAll();
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(output.contains("Totals:"));
#endif
    }
};

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--init-engine") == 0) return initEngineMode(1, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--print-save-path") == 0)
        return printSavePathMode(1, argv);
    QApplication app(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--cases") == 0) {
        SettingsCopyTest cases;
        return QTest::qExec(&cases, 1, argv);
    }
    SettingsPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "settings_page_test.moc"
