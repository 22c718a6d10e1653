// The recovery screens on the real engine, over copies of fixture clusters whose every file
// stays byte for byte: a pair whose SQL file holds two CREATE TABLEs is refused with the
// engine's text, inputs kept, and the table's own pg_dump text makes the pair task; a whole
// new recovery from the data folder through the scope dialog to the result; the structure
// dialog of every table against the engine's document; editing the finished task; a custom
// SQL file for one database; a pair recovered to its counts and its preview.
#include "../screens_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/new_recovery_dialog.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/recovery_flows.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/recovery/table_scope_dialog.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolButton>

using namespace varnholt::ui;
using varnholt::test::openOverlays;
using varnholt::test::readFile;
using varnholt::test::saveScreenshot;
using varnholt::test::writeFile;

namespace {

// Stands in for the system's file dialogs. All three kinds of pick draw from one queue, so answers
// must be listed in the order in which the screens will ask, whatever kind of pick each is.
class ScriptedPicker : public FilePicker {
  public:
    // One inner list per pick, used up from the front. Once the queue is empty a pick returns no
    // paths.
    QList<QStringList> answers;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString) override { co_return next(); }
    QCoro::Task<QStringList> pickFile(QWidget*, QString, QStringList) override { co_return next(); }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString) override { co_return next(); }

  private:
    QStringList next() { return answers.isEmpty() ? QStringList{} : answers.takeFirst(); }
};

// done is separate from id because a dialog may end without a task: then done is true and id is
// empty.
struct Outcome {
    bool done = false;
    std::optional<QString> id;
};
// Both parameters are taken by value and so live in the coroutine's frame, however long the dialog
// stays open. id is written before done, so a test that has seen done may read id. If the task
// throws, done stays false and the waiting test times out.
QCoro::Task<> keep(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Outcome> out) {
    out->id = co_await std::move(task);
    out->done = true;
}

// Column 1 of the oracle's files.tsv row for the relation: its path below the data folder.
QString relationPath(const QString& cluster, const QString& relname) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    // The oracle folder lies beside the data folder, hence the parent path. A row "typed", tab,
    // "base/5/16384" would give the data folder followed by /base/5/16384. The first matching row
    // wins; rows with fewer than two cells, such as the empty piece after a final newline, are
    // passed over.
    const QByteArray tsv = readFile(QFileInfo(data).path() + "/oracle/files.tsv");
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        if (cells.size() >= 2 && cells[0] == relname.toUtf8()) {
            return data + "/" + QString::fromUtf8(cells[1]);
        }
    }
    // Empty when the relation is not listed; callers check for that before copying.
    return {};
}

// The engine's tables document of a task, read directly: engine table id -> the table's object.
QMap<QString, QJsonObject> directTables(const QString& taskId) {
    // Goes to the engine's exported functions and not through RecoveryService, which gives the
    // tests a yardstick independent of the code they check. A missing export or a null answer
    // yields an empty map.
    QMap<QString, QJsonObject> tables;
    auto get = varnholt::test::loadedExport<decltype(&zediz_task_get_tables_json)>(
        "zediz_task_get_tables_json");
    auto release = varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
    if (!get || !release) return tables;
    char* text = get(taskId.toLongLong());
    if (!text) return tables;
    // QByteArray takes its own copy of the text, and parsing is over before the string is handed
    // back. The string belongs to the engine, so it is released with the engine's function.
    const QJsonObject document = QJsonDocument::fromJson(QByteArray(text)).object();
    release(text);
    // A key that is absent reads as an empty array, so an incomplete document only yields fewer
    // tables.
    for (const QJsonValue& database : document.value("databases").toArray()) {
        for (const QJsonValue& schema : database.toObject().value("schemas").toArray()) {
            for (const QJsonValue& table : schema.toObject().value("tables").toArray()) {
                tables.insert(table.toObject().value("table_id").toString(), table.toObject());
            }
        }
    }
    return tables;
}

// Items with lp_flags 1 (LP_NORMAL) of one relation file in the oracle's line-pointer listing
// of its database; -1 when the file is not listed.
qint64 normalItems(const QString& cluster, const QString& relationFile) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    // Cuts the data folder and its slash off the path, then takes the second part as the
    // database's folder name: "base/5/16384" gives "5", and the listing is read from
    // oracle/5/heap_items.tsv.
    const QString relative = relationFile.mid(data.size() + 1);
    const QString dbOid = relative.section('/', 1, 1);
    const QByteArray tsv =
        readFile(QFileInfo(data).path() + "/oracle/" + dbOid + "/heap_items.tsv");
    // Starts at -1 and moves to 0 at the file's first row, so a file listed without any normal
    // item gives 0 and can be told from one that is not listed at all.
    qint64 count = -1;
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        // Short rows are dropped before cells[4], the flags, is read. The path is compared whole,
        // so a file whose name merely begins the same does not count.
        if (cells.size() < 6 || cells[0] != relative.toUtf8()) continue;
        if (count < 0) count = 0;
        if (cells[4] == "1") ++count;
    }
    return count;
}

// A set, so two entries compare equal whatever the order of their databases and tables.
QSet<QString> tableIdsOf(const TaskListEntry& entry) {
    QSet<QString> ids;
    for (const DatabaseNode& database : entry.databases) {
        for (const TableNode& table : database.tables) ids.insert(table.uiTableId);
    }
    return ids;
}

// The shell the flows run over: the service's facade, the test's window, a record of the
// previews it was asked to open.
class WindowShell : public ShellHandle {
  public:
    // Neither pointer is owned. Both are set in initTestCase before a flow runs, and api()
    // dereferences facade without a check.
    RecoveryApi* facade = nullptr;
    QWidget* host = nullptr;
    QStringList previews;
    RecoveryApi& api() override { return *facade; }
    // Fixes the language of the flows; the expected texts in the tests are the Chinese ones.
    bool chinese() const override { return true; }
    bool shown() const override { return true; }
    QWidget* dialogHost() const override { return host; }
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString taskId) override {
        QCoro::Task<std::optional<TaskListEntry>> loading = facade->getTask(taskId, false);
        co_return co_await std::move(loading);
    }
    // There is no task list to refresh here, so this finishes at once and the flows go on.
    QCoro::Task<> refreshTasks() override { co_return; }
    void openPreview(const QString& uiTableId) override { previews << uiTableId; }
};

// Like keep, for flows without a result. done is set only on a normal end; after an exception it
// stays false and the caller's wait runs out.
QCoro::Task<> flag(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

}  // namespace

// Slots run in declaration order. mainRoadThroughTheScreens leaves mainTask_ and mainTicked_
// behind, and structureOfEveryTable and editFinishedTaskKeepsIt rely on them. Every dialog opens
// inside the one window's central widget and is found there by object name, so each slot has to
// close its dialogs before the next one begins.
class NewRecoveryRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    std::unique_ptr<AppScope> scope_;
    // The test keeps its own share of the picker installed in initTestCase, so it can queue
    // answers just before a click.
    std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
    QMainWindow* window_ = nullptr;

    std::unique_ptr<RecoveryApi> api_;
    std::shared_ptr<WindowShell> shell_;
    QString mainTask_;          // the main_road task recovered through the screens
    QSet<QString> mainTicked_;  // the tables confirmed for it

    QWidget* content() { return window_->centralWidget(); }
    // Fails when no such button exists. QPushButton::click() does nothing on a disabled button,
    // though, so that case shows only in the caller's next wait.
    void click(const char* name) {
        auto* button = content()->findChild<QPushButton*>(name);
        QVERIFY2(button, name);
        button->click();
        QCoreApplication::processEvents();
    }
    // Null while no progress dialog is open, which lets the waits below use it as their condition.
    // It is looked up on each call because every flow opens a dialog of its own.
    RecoveryProgressBody* progress() {
        return content()->findChild<RecoveryProgressBody*>("recovery_progress");
    }
    TableScopeBody* scope() { return content()->findChild<TableScopeBody*>("table_scope"); }
    // The title of the frame around a dialog body.
    static QString titleOf(QWidget* body) {
        // Climbs from the body to the nearest ancestor named dialog_frame. A missing body, frame
        // or label gives an empty string, so a comparison fails with readable text and no null is
        // followed.
        QWidget* frame = body ? body->parentWidget() : nullptr;
        while (frame && frame->objectName() != "dialog_frame") frame = frame->parentWidget();
        auto* title = frame ? frame->findChild<QLabel*>("dialog_title") : nullptr;
        return title ? title->text() : QString();
    }
    QString progressText(const char* name) {
        auto* label = progress() ? progress()->findChild<QLabel*>(name) : nullptr;
        return label ? label->text() : QString();
    }
    // A hidden bar counts as no notice. Tests therefore call hideNotice after reading one, or the
    // next check could be met by the old text.
    QString noticeText() {
        auto* bar = content()->findChild<NoticeBar*>("notice_bar");
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    void hideNotice() {
        if (auto* bar = content()->findChild<NoticeBar*>("notice_bar")) bar->hide();
    }
    QList<QWidget*> sections() {
        // Anchored at both ends, so only names made of the prefix and a number match, and no inner
        // widget whose name merely begins like that.
        return scope()->findChildren<QWidget*>(QRegularExpression("^scope_section_\\d+$"));
    }
    // findChildren also returns widgets that are not visible, so an empty result means that the
    // section holds no chips at all, not just that they are out of sight.
    QSet<QString> chipIds(QWidget* in) {
        QSet<QString> ids;
        for (QWidget* chip : in->findChildren<QWidget*>("scope_chip")) {
            ids.insert(chip->property("uiTableId").toString());
        }
        return ids;
    }
    // Starts the toolbar's new recovery over a data folder and waits for the scope dialog;
    // the progress dialog's first sight is checked on the way.
    void startRecoveryOf(const QString& data, std::shared_ptr<bool> done, const QString& shot) {
        // The flow runs on after this helper returns and its task handle is gone. The shared done
        // flag is what tells the caller, later on, that the flow has ended.
        QCoro::Task<> running = flag(onNewRecovery(shell_), done);
        QTRY_VERIFY_WITH_TIMEOUT(content()->findChild<QPushButton*>("new_recovery_add_folder"),
                                 60000);
        // The answer has to be queued before the click, since the pick may be taken while the
        // click is handled.
        picker_->answers = {{data}};
        click("new_recovery_add_folder");
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(progress(), 60000);
        // An empty shot name skips the checks of the analyzing step as well as the picture;
        // customSqlForOneDatabase starts its recovery that way.
        if (!shot.isEmpty()) {
            QCOMPARE(progress()->step(), ProgressStep::analyzing);
            QCOMPARE(titleOf(progress()), QStringLiteral("正在扫描文件"));
            QVERIFY(progress()->findChild<ProgressCard*>());
            for (PercentBar* bar : progress()->findChildren<PercentBar*>()) {
                QVERIFY(bar->isHidden());
            }
            saveScreenshot(window_, shot);
        }
        // The analysis may take minutes. The progress dialog stays open beneath the scope dialog,
        // so its step and title can still be read here.
        QTRY_VERIFY_WITH_TIMEOUT(scope(), 240000);
        QCOMPARE(progress()->step(), ProgressStep::selecting);
        QCOMPARE(titleOf(progress()), QStringLiteral("选择恢复范围"));
    }
    // Confirms the scope and waits for the result, then closes the progress dialog.
    void recoverAndClose(std::shared_ptr<bool> done, const QString& shot) {
        click("scope_start");
        // Error also ends the wait, so a failed recovery is reported at once, with its text in the
        // comparison below, and not as a timeout after five minutes.
        QTRY_VERIFY_WITH_TIMEOUT(progress() && (progress()->step() == ProgressStep::done ||
                                                progress()->step() == ProgressStep::error),
                                 300000);
        QCOMPARE(progress()->errorText().value_or("<none>"), QStringLiteral("<none>"));
        QCOMPARE(titleOf(progress()), QStringLiteral("恢复完成"));
        QCOMPARE(progressText("progress_main_text"), text(Text::ProgressDoneSteps, true));
        if (!shot.isEmpty()) saveScreenshot(window_, shot);
        click("progress_close");
        // The flow ends only after its progress dialog has been closed, hence the wait for done
        // after the click.
        QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // Has to come before initialize(), so that the service starts with its work root inside
        // the temporary folder.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        blockingWait(RecoveryService::instance().initialize());
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        FilePicker::install(picker_);
        api_ = std::make_unique<RecoveryApi>(RecoveryService::instance());
        shell_ = std::make_shared<WindowShell>();
        shell_->facade = api_.get();
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        window_->show();
        // Notices are read through isVisible(), which needs a window that is really shown; the
        // screenshots are taken from it too.
        QVERIFY(QTest::qWaitForWindowExposed(window_));
        // Comes after setCentralWidget, because content() is null before that.
        shell_->host = content();
    }
    // Qt Test calls this after each slot, so a notice left by one cannot satisfy a check in the
    // next.
    void cleanup() { hideNotice(); }
    void cleanupTestCase() {
        // The window goes first, with whatever is open in it, while the picker and the engine it
        // may use are still there.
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
        // The heap file comes from pair_road but the dump from pair_road_pg15, so the two fixtures
        // must keep describing the same table.
        QVERIFY(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            dump));
        const QString two = folder + "/two.sql";
        // Two statements where a pair allows one: this is what makes the engine refuse.
        writeFile(two, "CREATE TABLE a (id int);\nCREATE TABLE b (id int);\n");
        // Taken once all three inputs are written, so the comparison at the end covers both the
        // refused and the accepted attempt.
        const auto before = varnholt::test::fingerprint(folder);

        RecoveryApi api(RecoveryService::instance());
        auto out = std::make_shared<Outcome>();
        // The callback holds api by reference; api is a local declared ahead of it and lasts until
        // the slot ends.
        RecoveryCreateCallback create = [&api](RecoveryCreateRequest request) {
            return createFromRecoveryDialog(api, std::move(request));
        };
        QCoro::Task<> running = keep(showNewRecoveryDialog(content(), api, true, create), out);
        // The first answer serves the file button, the second the SQL action. The action is
        // triggered directly, without opening its menu.
        picker_->answers = {{heap}, {two}};
        click("new_recovery_add_files");
        content()->findChild<QAction*>("new_recovery_pick_sql")->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(content()->findChild<QLabel*>("failure_text"), 60000);
        QCOMPARE(content()->findChild<QLabel*>("failure_text")->text(),
                 QStringLiteral("ZedizException(8): PAIR_DDL_COUNT_INVALID"));
        saveScreenshot(window_, "new_recovery_pair_refused_zh");
        click("failure_close");
        QTRY_VERIFY_WITH_TIMEOUT(!content()->findChild<QLabel*>("failure_text"), 60000);
        // Closing the failure only returns to the form: the dialog's coroutine has not finished.
        QVERIFY(!out->done);

        // The same heap with the table's own text: the dialog closes with the new task.
        picker_->answers = {{dump}};
        // Only the SQL file is picked again. That the heap was kept from the first attempt shows
        // in sourcePaths below.
        content()->findChild<QAction*>("new_recovery_pick_sql")->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 60000);
        QVERIFY(out->id && !out->id->isEmpty());
        const std::optional<TaskSession> session =
            RecoveryService::instance().sessionStore()->find(*out->id);
        QVERIFY(session);
        QCOMPARE(session->mode(), QStringLiteral("explicit_heap_pair"));
        // The SQL file comes first in the stored paths, although the heap was picked first.
        QCOMPARE(session->sourcePaths(), (QStringList{dump, heap}));
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }

    // The whole road of a new recovery: every table of the task offered, nothing ticked; all
    // ticked, one database cleared; exactly the ticked tables recovered.
    void mainRoadThroughTheScreens() {
        const QString data = temp_.path() + "/main_road";
        QVERIFY(varnholt::test::copyCluster("main_road", data));
        const auto before = varnholt::test::fingerprint(data);
        auto done = std::make_shared<bool>(false);
        startRecoveryOf(data, done, "real_progress_scanning_zh");
        // Read from the open scope dialog, since the flow itself returns no id. Later slots use it
        // too.
        mainTask_ = scope()->state().entry().id;
        const std::optional<TaskListEntry> all = blockingWait(api_->getTask(mainTask_, true));
        QVERIFY(all);
        int withTables = 0;
        qsizetype total = 0;
        for (const DatabaseNode& database : all->databases) {
            if (!database.tables.isEmpty()) ++withTables;
            total += database.tables.size();
        }
        // At least two databases with tables are needed: one is cleared below, and the other must
        // leave something ticked to recover.
        QVERIFY(withTables >= 2 && withTables <= 3);
        const QList<QWidget*> shown = sections();
        QCOMPARE(shown.size(), withTables);
        for (QWidget* section : shown) {
            QVERIFY(section->findChild<QWidget*>("scope_expand")->property("expanded").toBool());
        }
        // Three views of the same tables have to agree: the dialog's state, the chips drawn from
        // it and a separate read through the facade.
        QCOMPARE(tableIdsOf(scope()->state().entry()), tableIdsOf(*all));
        QCOMPARE(chipIds(scope()), tableIdsOf(*all));
        QVERIFY(scope()->state().selectedTableIds().isEmpty());
        QCOMPARE(scope()->findChild<QLabel*>("scope_counter")->text(),
                 QStringLiteral("已选 0 / %1").arg(total));
        saveScreenshot(window_, "real_scope_main_road_zh");

        click("scope_select_all");
        QCOMPARE(scope()->state().selectedTableIds(), tableIdsOf(*all));
        QWidget* cleared = shown.first();
        const QSet<QString> clearedIds = chipIds(cleared);
        QVERIFY(!clearedIds.isEmpty());
        // All tables are ticked at this point, so one click on the database's box clears exactly
        // its own. With 10 tables in all and 4 in this section, the counter must read 6 / 10.
        cleared->findChild<QCheckBox*>("scope_database_box")->click();
        QCoreApplication::processEvents();
        mainTicked_ = tableIdsOf(*all) - clearedIds;
        QCOMPARE(scope()->state().selectedTableIds(), mainTicked_);
        QCOMPARE(scope()->findChild<QLabel*>("scope_counter")->text(),
                 QStringLiteral("已选 %1 / %2").arg(mainTicked_.size()).arg(total));
        recoverAndClose(done, "real_progress_main_road_done_zh");

        const std::optional<TaskSession> session =
            RecoveryService::instance().sessionStore()->find(mainTask_);
        QVERIFY(session);
        QSet<QString> engineIds;
        // A UI table id carries the task id first and the engine's table id second. The session
        // stores engine ids, so the second part is compared.
        for (const QString& id : mainTicked_) engineIds.insert(parseUiTableId(id)->second);
        const QStringList targets = session->selectedTargets();
        QCOMPARE(QSet<QString>(targets.begin(), targets.end()), engineIds);
        int withRows = 0;
        for (const DatabaseNode& database : all->databases) {
            for (const TableNode& table : database.tables) {
                PreviewPage page;
                // A table left unticked may either refuse its preview or return an empty page, and
                // both are accepted. For a ticked table an exception is a failure, while an empty
                // page is allowed, since a table can be empty; at least one must show rows.
                try {
                    page = blockingWait(api_->previewPage(table.uiTableId, table.name));
                } catch (const std::exception&) {
                    QVERIFY2(!mainTicked_.contains(table.uiTableId), qPrintable(table.name));
                    continue;
                }
                if (!mainTicked_.contains(table.uiTableId)) {
                    QVERIFY2(page.rows.isEmpty(), qPrintable(table.name));
                } else if (!page.rows.isEmpty()) {
                    ++withRows;
                }
            }
        }
        QVERIFY(withRows > 0);
        QCOMPARE(varnholt::test::fingerprint(data), before);
    }

    // "View Table Structure" of every table: the engine's text byte for byte; "Copy".
    void structureOfEveryTable() {
        QVERIFY(!mainTask_.isEmpty());
        const std::optional<TaskListEntry> all = blockingWait(api_->getTask(mainTask_, true));
        QVERIFY(all);
        // The expected texts come straight from the engine, so a change made to them on the way to
        // the dialog would show.
        const QMap<QString, QJsonObject> direct = directTables(mainTask_);
        QVERIFY(!direct.isEmpty());
        bool copied = false;
        for (const DatabaseNode& database : all->databases) {
            for (const TableNode& table : database.tables) {
                const QString ddl =
                    direct.value(parseUiTableId(table.uiTableId)->second).value("ddl").toString();
                auto done = std::make_shared<bool>(false);
                QCoro::Task<> running =
                    flag(showTableStructure(shell_, table.uiTableId, table.name), done);
                // Without a text the flow opens no dialog: it shows a notice and ends by itself.
                // The notice is hidden before the next table, so each one has to raise its own.
                if (ddl.isEmpty()) {
                    QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
                    QCOMPARE(noticeText(), QStringLiteral("无法获取表结构"));
                    hideNotice();
                    continue;
                }
                QTRY_VERIFY_WITH_TIMEOUT(content()->findChild<QPlainTextEdit*>("structure_text"),
                                         60000);
                QCOMPARE(content()->findChild<QPlainTextEdit*>("structure_text")->toPlainText(),
                         ddl);
                QCOMPARE(content()->findChild<QLabel*>("structure_name")->text(),
                         displayTableName(table.name));
                // Copying is tried once, on the first table that has a text; the check after the
                // loops makes sure there was one.
                if (!copied) {
                    click("structure_copy");
                    QCOMPARE(QApplication::clipboard()->text(), ddl);
                    QCOMPARE(noticeText(), QStringLiteral("已复制到剪贴板"));
                    saveScreenshot(window_, "real_table_structure_zh");
                    hideNotice();
                    copied = true;
                }
                click("structure_close");
                QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
                // The next table's dialog uses the same object names, so this one must be gone
                // first or the next search could find it.
                QTRY_VERIFY_WITH_TIMEOUT(!content()->findChild<QPlainTextEdit*>("structure_text"),
                                         60000);
            }
        }
        QVERIFY(copied);
    }

    // "Edit" of the finished task: every table offered, the confirmed ones ticked, no Cancel;
    // dismissed, the task is kept as it was.
    void editFinishedTaskKeepsIt() {
        QVERIFY(!mainTask_.isEmpty());
        // The stored session before the edit, to be compared with a fresh read after the dialog is
        // dismissed.
        const std::optional<TaskSession> before =
            RecoveryService::instance().sessionStore()->find(mainTask_);
        QVERIFY(before);
        const std::optional<TaskListEntry> all = blockingWait(api_->getTask(mainTask_, true));
        QVERIFY(all);
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onEditTask(shell_, mainTask_), done);
        QTRY_VERIFY_WITH_TIMEOUT(scope(), 60000);
        // Passes whether the button is absent or merely hidden.
        QVERIFY(!content()->findChild<QPushButton*>("progress_cancel") ||
                content()->findChild<QPushButton*>("progress_cancel")->isHidden());
        QCOMPARE(tableIdsOf(scope()->state().entry()), tableIdsOf(*all));
        QCOMPARE(scope()->state().selectedTableIds(), mainTicked_);
        saveScreenshot(window_, "real_scope_edit_zh");
        click("scope_cancel");
        QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
        // Dismissing the edit must not discard the task's data: its source database file has to be
        // there still.
        QVERIFY(QFileInfo(before->sourceDbPath()).isFile());
        const std::optional<TaskSession> after =
            RecoveryService::instance().sessionStore()->find(mainTask_);
        QVERIFY(after);
        QCOMPARE(after->status(), before->status());
        QCOMPARE(after->selectedTargets(), before->selectedTargets());
    }

    // A CREATE TABLE file of one's own for a database, given when the recovered task is
    // edited: refused when it names no table of it; the table's own text with one column
    // renamed finds that table only, which is recovered again with the new name. Back to the
    // recovered structure, the stored file is gone.
    void customSqlForOneDatabase() {
        const QString data = temp_.path() + "/heap_types";
        QVERIFY(varnholt::test::copyCluster("heap_types", data));
        const auto before = varnholt::test::fingerprint(data);
        auto done = std::make_shared<bool>(false);
        startRecoveryOf(data, done, QString());
        // A copy, because the dialog that owns the state is closed by recoverAndClose and the
        // entry is needed to the end of the slot.
        const TaskListEntry entry = scope()->state().entry();
        click("scope_select_all");
        recoverAndClose(done, QString());
        const QMap<QString, QJsonObject> direct = directTables(entry.id);
        int databaseIndex = -1;
        TableNode chosen;
        // Finds the database that holds the table "hot". The outer loop stops once it is found,
        // and the index is used again below, because the sections are numbered by a database's
        // place in this list.
        for (int d = 0; d < entry.databases.size() && databaseIndex < 0; ++d) {
            for (const TableNode& table : entry.databases[d].tables) {
                if (table.name == "hot") {
                    databaseIndex = d;
                    chosen = table;
                }
            }
        }
        QVERIFY2(databaseIndex >= 0, "no table hot offered");
        const QString ddl =
            direct.value(parseUiTableId(chosen.uiTableId)->second).value("ddl").toString();
        QString renamed = ddl;
        renamed.replace(QStringLiteral("\"id\" INTEGER"), QStringLiteral("\"renamed_id\" INTEGER"));
        // Guards the test itself: if the engine wrote the column differently, nothing would be
        // replaced and the renamed column could not appear later.
        QVERIFY2(renamed != ddl, qPrintable(ddl));
        const QString folder = temp_.path() + "/custom";
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + "/nothing.sql", "CREATE TABLE public.no_such_table (id int);\n");
        writeFile(folder + "/hot.sql", renamed.toUtf8());
        const auto inputs = varnholt::test::fingerprint(folder);

        auto edited = std::make_shared<bool>(false);
        QCoro::Task<> editing = flag(onEditTask(shell_, entry.id), edited);
        QTRY_VERIFY_WITH_TIMEOUT(scope(), 60000);
        QWidget* section =
            scope()->findChild<QWidget*>(QStringLiteral("scope_section_%1").arg(databaseIndex));
        QVERIFY(section);
        section->findChild<QPushButton*>("structure_custom")->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            !scope()->state().scopeOf(entry.databases[databaseIndex].name).busy, 60000);
        // chipIds sees invisible chips as well, so this asks for the section to hold none.
        QVERIFY(chipIds(section).isEmpty());  // custom without a file: its tables hidden

        picker_->answers = {{folder + "/nothing.sql"}};
        section->findChild<QPushButton*>("structure_pick")->click();
        // The notice marks the refusal. After it the scope must be idle again, with no match and
        // no file name, just as before the pick.
        QTRY_VERIFY_WITH_TIMEOUT(!noticeText().isEmpty(), 60000);
        const DatabaseScopeSelection refused =
            scope()->state().scopeOf(entry.databases[databaseIndex].name);
        QVERIFY(!refused.busy);
        QVERIFY(refused.matchedTableIds.isEmpty());
        QVERIFY(!refused.sqlFileName);
        saveScreenshot(window_, "real_scope_custom_refused_zh");
        hideNotice();

        picker_->answers = {{folder + "/hot.sql"}};
        section->findChild<QPushButton*>("structure_pick")->click();
        // sqlFileName is an optional, so the wait ends as soon as a file has been accepted,
        // whatever its name.
        QTRY_VERIFY_WITH_TIMEOUT(
            scope()->state().scopeOf(entry.databases[databaseIndex].name).sqlFileName, 60000);
        QCOMPARE(section->findChild<QLabel*>("scope_sql_status_text")->property("fullText"),
                 QVariant(QStringLiteral("hot.sql · 已找到 1 张可恢复表")));
        QCOMPARE(chipIds(section), QSet<QString>{chosen.uiTableId});
        saveScreenshot(window_, "real_scope_custom_found_zh");
        // Accepted files are stored beside the task's source database. One file there shows that
        // the refused nothing.sql left nothing behind. The path is kept for the check after the
        // second edit.
        const QString stored =
            QFileInfo(RecoveryService::instance().sessionStore()->find(entry.id)->sourceDbPath())
                .path() +
            "/ZeDIZ_schema_ddl";
        QCOMPARE(QDir(stored).entryList(QDir::Files).size(), 1);

        click("scope_select_all");
        QVERIFY(scope()->state().collectSelectedTableIds().contains(chosen.uiTableId));
        recoverAndClose(edited, "real_progress_custom_done_zh");
        // The new column name in the preview, with the old one gone, shows that the recovery used
        // the supplied text; the rows show that the data was still decoded.
        const PreviewPage page = blockingWait(api_->previewPage(chosen.uiTableId, chosen.name));
        QStringList columns;
        for (const PreviewColumn& column : page.columns) columns << column.name;
        QVERIFY2(columns.contains("renamed_id") && !columns.contains("id"),
                 qPrintable(columns.join(',')));
        QVERIFY(!page.rows.isEmpty());

        // Back to the recovered structure in the task's edit: the stored file is removed,
        // even though the dialog is then dismissed.
        auto again = std::make_shared<bool>(false);
        QCoro::Task<> reopening = flag(onEditTask(shell_, entry.id), again);
        QTRY_VERIFY_WITH_TIMEOUT(scope(), 60000);
        // The second edit builds a new dialog, so the section is looked up again; the old pointer
        // belongs to the closed one.
        section =
            scope()->findChild<QWidget*>(QStringLiteral("scope_section_%1").arg(databaseIndex));
        // Switches to custom and then back to the system structure, waiting out busy after each
        // click so that the second does not meet a running change.
        section->findChild<QPushButton*>("structure_custom")->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            !scope()->state().scopeOf(entry.databases[databaseIndex].name).busy, 60000);
        section->findChild<QPushButton*>("structure_system")->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            !scope()->state().scopeOf(entry.databases[databaseIndex].name).busy, 60000);
        // Checked while the dialog is still open, so the removal comes from the switch and not
        // from closing. It is waited for, as the file may go a little after the click.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(stored).entryList(QDir::Files).size(), 0, 60000);
        click("scope_cancel");
        QTRY_VERIFY_WITH_TIMEOUT(*again, 60000);
        QCOMPARE(varnholt::test::fingerprint(data), before);
        QCOMPARE(varnholt::test::fingerprint(folder), inputs);
    }

    // A pair task from the new-recovery page: the pair report's counts, which together are the
    // relation file's LP_NORMAL items, then the preview of its only table.
    void pairRecoveredToItsCounts() {
        const QString heapSource = relationPath("pair_road", "typed");
        QVERIFY(!heapSource.isEmpty());
        const qint64 items = normalItems("pair_road", heapSource);
        // Rejects both 0 and the -1 that normalItems gives for a file the oracle does not list.
        QVERIFY(items > 0);
        const QString folder = temp_.path() + "/pair_counts";
        QVERIFY(QDir().mkpath(folder));
        const QString heap = folder + "/typed_heap";
        QVERIFY(QFile::copy(heapSource, heap));
        const QString dump = folder + "/typed.sql";
        QVERIFY(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            dump));
        const auto before = varnholt::test::fingerprint(folder);
        // Earlier slots may have left entries, and exactly one is expected at the end.
        shell_->previews.clear();
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onNewRecoveryPage(shell_), done);
        QTRY_VERIFY_WITH_TIMEOUT(content()->findChild<QPushButton*>("new_recovery_add_files"),
                                 60000);
        picker_->answers = {{heap}, {dump}};
        click("new_recovery_add_files");
        content()->findChild<QAction*>("new_recovery_pick_sql")->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        // No scope dialog is handled here: a pair has a single table, and the flow runs from the
        // form to its result.
        QTRY_VERIFY_WITH_TIMEOUT(progress() && (progress()->step() == ProgressStep::done ||
                                                progress()->step() == ProgressStep::error),
                                 240000);
        QCOMPARE(progress()->errorText().value_or("<none>"), QStringLiteral("<none>"));
        QCOMPARE(titleOf(progress()), QStringLiteral("恢复完成"));
        // Read before the dialog is closed, because progress() is null afterwards.
        const QString taskId = progress()->taskId();
        const std::optional<QJsonObject> report = blockingWait(api_->getPairReport(taskId));
        QVERIFY(report);
        // The defaults differ on purpose: a missing decoded count becomes -1 and fails the check
        // below, while a missing skipped count means none. With 120 normal items, 118 decoded and
        // 2 skipped would add up.
        const qint64 decoded = report->value("decoded_tuple_versions").toInteger(-1);
        const qint64 skipped = report->value("skipped_tuple_versions").toInteger(0);
        QVERIFY(decoded > 0);
        QCOMPARE(decoded + skipped, items);
        QCOMPARE(
            progressText("progress_pair_counts"),
            QStringLiteral("已恢复 %1 条记录；另有 %2 条未能恢复。").arg(decoded).arg(skipped));
        QCOMPARE(progressText("progress_pair_review"), text(Text::ProgressPairReview, true));
        saveScreenshot(window_, "real_progress_pair_done_zh");
        click("progress_close");
        QTRY_VERIFY_WITH_TIMEOUT(*done, 60000);
        // Closing the finished pair opens its preview: one request, for a table of this very task.
        QCOMPARE(shell_->previews.size(), 1);
        QCOMPARE(parseUiTableId(shell_->previews.first())->first, taskId);
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }
};

QTEST_MAIN(NewRecoveryRealTest)
#include "new_recovery_real_test.moc"
