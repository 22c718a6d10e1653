// The new recovery dialog with a scripted picker and a recording creation callback, its
// log lines and failure dialog; the shell flows after a task dialog and of table structure
// over a recording shell handle.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/errors.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/new_recovery_dialog.h"
#include "ui/screens/recovery/recovery_flows.h"
#include "ui/service/recovery_api.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <qcoro/qcorosignal.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>

using namespace varnholt::ui;
using varnholt::test::answerFileDialog;
using varnholt::test::openOverlays;
using varnholt::test::RecordingTiming;
using varnholt::test::saveScreenshot;
using varnholt::test::shownFileDialog;

namespace {

// Every pick method takes from one shared queue, so answers must be listed in the order of the
// picks, whatever their kind. Once the queue is empty a pick returns an empty list instead of
// failing. Nothing clears leftovers between tests; a test that picks assigns the whole queue
// afresh.
class ScriptedPicker : public FilePicker {
  public:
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

// A bare signal source that holds a creation callback in its co_await until a test emits released.
// An emission with nobody waiting is lost, so it cannot be sent ahead of the request.
class Gate : public QObject {
    Q_OBJECT
  signals:
    void released();
};

// Declared early because ScriptedApi::getTask uses it inside the class body.
TaskListEntry entryOfTables(int tables);

// Answers each facade call from its fields without suspending, and ignores the task id passed in.
// One instance serves the whole run and init() does not reset it, so a test must set the fields it
// depends on and put back those that would disturb others.
class ScriptedApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    std::optional<QJsonObject> pair;
    std::optional<QString> ddl;
    // Takes precedence over ddl: while true, getTableStructures throws whatever ddl holds.
    bool ddlFails = false;
    QStringList created;
    // Every progress query reports this same status; the flow tests rely on it to get a visible
    // progress_close button without scripting any further steps.
    QString progressStatus = QStringLiteral("cancelled");
    QCoro::Task<QString> createRecoveryTask(std::optional<QStringList> paths, QString version,
                                            QString, QString) override {
        // Gives for example "recovery /d/a,/d/b 16". Absent paths are recorded like an empty list.
        created << "recovery " + paths.value_or(QStringList{}).join(',') + " " + version;
        co_return QStringLiteral("9");
    }
    QCoro::Task<QString> createPairTask(QString ddl, QString heap, QString, QString,
                                        QString) override {
        // The SQL path comes first and the version is left out, so a pair reads "pair /d/t.sql
        // /d/1259".
        created << "pair " + ddl + " " + heap;
        // The same id as in entryOfTables(), which is why the shell flows are expected to record
        // "load 9".
        co_return QStringLiteral("9");
    }
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString) override {
        TaskProgressReport report;
        report.status = progressStatus;
        co_return std::optional<TaskProgressReport>(report);
    }
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString, bool) override {
        co_return std::optional<TaskListEntry>(entryOfTables(1));
    }
    QCoro::Task<std::optional<QJsonObject>> getPairReport(QString) override {
        co_return std::optional<QJsonObject>(pair);
    }
    QCoro::Task<std::optional<QString>> getTableStructures(QString) override {
        // Thrown inside the coroutine, so the error reaches the caller at its co_await.
        if (ddlFails) throw TypeError("tables document: \"ddl\" is not text");
        co_return std::optional<QString>(ddl);
    }
};

// Writes each action of a flow into calls in the order it happens. Tests compare the whole list,
// so an extra, missing or reordered action fails them. The queries api(), chinese(), shown() and
// dialogHost() are not recorded.
class RecordingShell : public ShellHandle {
  public:
    // Not owned, and it must be set before a flow runs because api() dereferences it.
    ScriptedApi* scripted = nullptr;
    QWidget* host = nullptr;
    std::optional<TaskListEntry> entry;
    QStringList calls;
    RecoveryApi& api() override { return *scripted; }
    // Fixed, so flows run over this shell are checked against Chinese texts whatever language the
    // AppScope has.
    bool chinese() const override { return true; }
    bool shown() const override { return true; }
    QWidget* dialogHost() const override { return host; }
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString id) override {
        calls << "load " + id;
        co_return std::optional<TaskListEntry>(entry);
    }
    QCoro::Task<> refreshTasks() override {
        calls << "refresh";
        co_return;
    }
    void openPreview(const QString& id) override { calls << "preview " + id; }
    void goHome() override { calls << "home"; }
};

// The done flag is separate from the id because a cancelled dialog also finishes, with an empty
// id; the id alone could not tell "still open" from "cancelled".
struct Outcome {
    bool done = false;
    std::optional<QString> id;
};
// Parameters are taken by value so that the coroutine frame owns them after the caller has
// returned. The id is stored before done is set, so a test that sees done can read the id. If the
// task throws, done stays false and the waiting test times out.
QCoro::Task<> keep(QCoro::Task<std::optional<QString>> task, std::shared_ptr<Outcome> out) {
    out->id = co_await std::move(task);
    out->done = true;
}
// The counterpart of keep() for flows without a result; done turns true only when the flow has run
// to its end.
QCoro::Task<> flag(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// Builds task "9" with one database and tables t0, t1 and so on: 2 gives t0 and t1, 0 gives a
// database with no tables. The ids come from makeUiTableId, so the expected "preview" calls can be
// built with the same function.
TaskListEntry entryOfTables(int tables) {
    TaskListEntry entry;
    entry.id = "9";
    DatabaseNode db;
    db.name = "shop";
    for (int t = 0; t < tables; ++t)
        db.tables.append({makeUiTableId(QString("t%1").arg(t), "9"), "x", 0});
    entry.databases.append(db);
    return entry;
}

}  // namespace

// One window, picker, API and scope are shared by all tests; init() renews only the timing, the
// recorded requests and the failure and hold switches. Each dialog lives as an overlay under the
// central widget, and cleanup() closes what a test leaves open, including after a failed check.
class NewRecoveryTest : public QObject {
    Q_OBJECT

  public:
    // The real file dialog keeps its state (last folder, history) in the user's settings.
    static void initMain() { varnholt::test::usePrivateConfigFolder(); }

    QTemporaryDir temp_;
    // Kept as a member so that languageSwitchWhileOpen can change the app's language under an open
    // dialog.
    std::unique_ptr<AppScope> scope_;
    std::shared_ptr<ScriptedPicker> picker_;
    std::shared_ptr<RecordingTiming> timing_;
    std::unique_ptr<ScriptedApi> api_;
    QMainWindow* window_ = nullptr;
    QList<RecoveryCreateRequest> requests_;
    // When set, the creation callback throws this text after recording the request, in place of
    // returning an id.
    std::optional<QString> failWith_;
    Gate gate_;
    // Read when a request arrives, so it must be set before OK is clicked.
    bool hold_ = false;

    QWidget* content() { return window_->centralWidget(); }
    template <typename W>
    W* find(const QString& name) {
        // Searches the whole tree below the central widget, hidden widgets included, and gives
        // null when nothing matches. Where a name repeats, as with the remove buttons, only the
        // first match is returned.
        return content()->findChild<W*>(name);
    }
    // Reads the whole file afresh on each call, and a log that does not exist yet reads as empty.
    // Lines of earlier tests are still in it, so a check for new lines must skip the old part.
    QString log() {
        QFile file(temp_.path() + "/root/logs/frontend.log");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Starts the dialog and returns while it is still open; the test follows it through the
    // returned Outcome. The callback stands in for task creation and can succeed, wait on the gate
    // or throw.
    std::shared_ptr<Outcome> open(bool chinese = true) {
        auto out = std::make_shared<Outcome>();
        RecoveryCreateCallback create =
            [this](RecoveryCreateRequest request) -> QCoro::Task<std::optional<QString>> {
            // Recorded before the wait and the throw, so a test can see the request while creation
            // is still pending and after it has failed.
            requests_ << request;
            if (hold_) co_await qCoro(&gate_, &Gate::released);
            // Comes after the gate, so with both switches set the dialog is first busy and then
            // fails.
            if (failWith_) throw RecoveryApiException(*failWith_);
            co_return std::optional<QString>(QStringLiteral("77"));
        };
        // A QCoro task starts at once and goes on running when its Task object is destroyed, so
        // dropping this local does not cancel the dialog.
        QCoro::Task<> running = keep(showNewRecoveryDialog(content(), *api_, chinese, create), out);
        Q_UNUSED(running);
        return out;
    }
    void click(const char* name) {
        auto* button = find<QPushButton>(name);
        // On a missing button this returns from click() only: the failure is recorded but the
        // calling test goes on with its next line.
        QVERIFY2(button, name);
        button->click();
        // Coroutines may resume through queued events, and one round can queue work for another,
        // so two are run before the caller looks at the result.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    QStringList shownInputs() {
        QStringList paths;
        for (QWidget* row : content()->findChildren<QWidget*>("new_recovery_input")) {
            // A trailing slash marks a folder row: the path /d/pg added as a folder is listed as
            // "/d/pg/", as a file it would be "/d/pg".
            paths << row->property("path").toString() +
                         (row->property("folder").toBool() ? "/" : "");
        }
        return paths;
    }
    QString message(const char* name) {
        auto* label = find<QLabel>(name);
        // isHidden() asks about the label's own state, not whether its parents are on screen. A
        // missing label, a hidden one and an empty text all give an empty string.
        return label && !label->isHidden() ? label->text() : QString();
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // Set before the guard runs and before AppScope is built, so both see the temporary root.
        // log() reads from this same folder.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        picker_ = std::make_shared<ScriptedPicker>();
        FilePicker::install(picker_);
        api_ = std::make_unique<ScriptedApi>();
        window_ = new QMainWindow();
        // content() returns this widget, so it must exist before any test opens a dialog.
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        window_->show();
        // The focus and visibility checks need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    void init() {
        // A new object for each test, so a clock set by one test does not carry over to the next.
        timing_ = std::make_shared<RecordingTiming>();
        Timing::install(timing_);
        requests_.clear();
        failWith_.reset();
        hold_ = false;
    }
    void cleanup() {
        // Goes first: a creation still waiting on the gate would otherwise keep its coroutine
        // suspended, and its dialog might never go away.
        emit gate_.released();
        for (QWidget* overlay : openOverlays(content())) {
            // Closes dialogs as refused; overlays of another class are skipped by the cast.
            if (auto* dialog = qobject_cast<DialogOverlay*>(overlay)) dialog->finish(false);
        }
        // The dialogs' coroutines resume and let their overlays go before the next test.
        QTRY_VERIFY(content()->findChildren<DialogOverlay*>().isEmpty());
        Timing::install(nullptr);
    }
    void cleanupTestCase() {
        // The window has no parent, so nothing else deletes it.
        delete window_;
        FilePicker::install(nullptr);
    }

    void defaultNameHasKindAndLocalTime() {
        // The clock counts microseconds, hence milliseconds times 1000. The QDateTime is built in
        // local time and the name is formatted in local time, so the expected text holds in every
        // time zone.
        timing_->clock = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)).toMSecsSinceEpoch() * 1000;
        QCOMPARE(defaultTaskName(false, true), QStringLiteral("恢复任务 2024-03-05 07:08:09"));
        QCOMPARE(defaultTaskName(true, false), QStringLiteral("Scan Task 2024-03-05 07:08:09"));
    }

    // Each row: picker answers for a script of actions ("files", "folder", "sql", "remove:<p>"),
    // then OK; the inputs shown, the messages and the request made (or none).
    void inputsAndRequests_data() {
        QTest::addColumn<QStringList>("actions");
        // One inner list per picker call, in the order of the actions. "files", "folder" and "sql"
        // each use one up; "remove:" uses none.
        QTest::addColumn<QList<QStringList>>("answers");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("inputsMessage");
        QTest::addColumn<QString>("sqlMessage");
        QTest::addColumn<QString>("request");  // "pair ddl heap" or "recovery p1,p2", "" none
        using L = QList<QStringList>;
        QTest::newRow("nothing") << QStringList{} << L{} << QStringList{} << "请选择路径"
                                 << ""
                                 << "";
        // The spaces around the path are trimmed, in the list as well as in the request. A single
        // folder needs no SQL file.
        QTest::newRow("one folder")
            << QStringList{"folder"} << L{{" /d/pg "}} << QStringList{"/d/pg/"} << ""
            << ""
            << "recovery /d/pg";
        QTest::newRow("one file without sql")
            << QStringList{"files"} << L{{"/d/1259"}} << QStringList{"/d/1259"} << ""
            << "请选择对应的表结构 SQL 文件"
            << "";
        QTest::newRow("one file with sql")
            << QStringList{"files", "sql"} << L{{"/d/1259"}, {"/d/t.sql"}} << QStringList{"/d/1259"}
            << ""
            << ""
            << "pair /d/t.sql /d/1259";
        // The empty and blank entries are dropped and the second /d/a is ignored, which leaves two
        // inputs in the order they were added. With two inputs no SQL is asked for and the request
        // is a plain recovery.
        QTest::newRow("two files, one twice, entries without a path")
            << QStringList{"files", "files"} << L{{"/d/a", "", " "}, {"/d/b", "/d/a"}}
            << QStringList{"/d/a", "/d/b"} << ""
            << ""
            << "recovery /d/a,/d/b";
        // Adding the same path as a folder turns the file row into a folder row instead of adding
        // a second one, and with it the demand for SQL goes away.
        QTest::newRow("file then the same as folder")
            << QStringList{"files", "folder"} << L{{"/d/a"}, {"/d/a"}} << QStringList{"/d/a/"} << ""
            << ""
            << "recovery /d/a";
        // Adding /d/b makes two inputs and drops the SQL chosen before. Back at one file, OK asks
        // for SQL again, which shows that /d/t.sql was not kept.
        QTest::newRow("removing the second brings the sql field back, empty")
            << QStringList{"files", "sql", "files", "remove:/d/b"}
            << L{{"/d/a"}, {"/d/t.sql"}, {"/d/b"}} << QStringList{"/d/a"} << ""
            << "请选择对应的表结构 SQL 文件"
            << "";
        // The image is still listed beside /d/a; the refusal comes at OK and covers the whole
        // request.
        QTest::newRow("an image is for the scan")
            << QStringList{"files"} << L{{"/d/a", "/d/disk.img"}}
            << QStringList{"/d/a", "/d/disk.img"} << "磁盘和镜像文件请使用“新建扫描”。"
            << ""
            << "";
        // An empty answer and an answer holding one empty path both add no row, so OK complains
        // just as with no action at all.
        QTest::newRow("a picker answering nothing")
            << QStringList{"files", "folder"} << L{{}, {""}} << QStringList{} << "请选择路径"
            << ""
            << "";
    }
    void inputsAndRequests() {
        QFETCH(QStringList, actions);
        QFETCH(QList<QStringList>, answers);
        QFETCH(QStringList, shown);
        QFETCH(QString, inputsMessage);
        QFETCH(QString, sqlMessage);
        QFETCH(QString, request);
        auto out = open();
        picker_->answers = answers;
        for (const QString& action : actions) {
            if (action == "files") click("new_recovery_add_files");
            if (action == "folder") click("new_recovery_add_folder");
            if (action == "sql") {
                // The SQL picker is an action inside the line edit and not a button, so click()
                // cannot reach it.
                find<QLineEdit>("new_recovery_sql")
                    ->findChild<QAction*>("new_recovery_pick_sql")
                    ->trigger();
                QCoreApplication::processEvents();
            }
            if (action.startsWith("remove:")) {
                for (QWidget* row : content()->findChildren<QWidget*>("new_recovery_input")) {
                    // mid(7) cuts off "remove:", so "remove:/d/b" matches the row whose path is
                    // /d/b.
                    if (row->property("path") == action.mid(7))
                        row->findChild<QToolButton*>("new_recovery_remove")->click();
                }
                QCoreApplication::processEvents();
            }
        }
        QCOMPARE(shownInputs(), shown);
        click("dialog_ok");
        // Waits for whichever outcome comes first: a finished dialog, a request or either message.
        // The exact checks below then tell which one it was.
        QTRY_VERIFY(out->done || !requests_.isEmpty() ||
                    !message("new_recovery_inputs_error").isEmpty() ||
                    !message("new_recovery_sql_error").isEmpty());
        QCOMPARE(message("new_recovery_inputs_error"), inputsMessage);
        QCOMPARE(message("new_recovery_sql_error"), sqlMessage);
        // A refused OK must neither create anything nor close the dialog; cleanup() closes it
        // afterwards.
        if (request.isEmpty()) {
            QVERIFY(requests_.isEmpty());
            QVERIFY(!out->done);
            return;
        }
        QTRY_VERIFY(out->done);
        QCOMPARE(out->id, std::optional<QString>("77"));
        QCOMPARE(requests_.size(), 1);
        const RecoveryCreateRequest& made = requests_.first();
        const QString got = made.isPair
                                ? "pair " + made.ddlPath + " " + made.heapPath
                                : "recovery " + made.paths.value_or(QStringList{}).join(',');
        QCOMPARE(got, request);
        // No row touches the version or encoding, so these are the dialog's defaults.
        QCOMPARE(made.pgVersion, QStringLiteral("16"));
        QCOMPARE(made.encoding, QStringLiteral("UTF-8"));
        // Only the prefix is compared, as the rest of the name is the time at which the dialog was
        // opened.
        QVERIFY(made.name.startsWith("恢复任务 "));
    }

    // The English dialog: its texts, the one-file SQL field and its refusal, the request.
    void englishDialog() {
        auto out = open(false);
        QVERIFY(find<QLineEdit>("new_recovery_name")->text().startsWith("Recovery Task "));
        QCOMPARE(find<QPushButton>("new_recovery_add_folder")->text(),
                 QStringLiteral("Add folder"));
        QCOMPARE(find<QPushButton>("new_recovery_add_files")->text(), QStringLiteral("Add files"));
        QCOMPARE(find<QLabel>("new_recovery_no_input")->text(), QStringLiteral("No input added"));
        QCOMPARE(find<QPushButton>("dialog_cancel")->text(), QStringLiteral("Cancel"));
        QCOMPARE(find<QPushButton>("dialog_ok")->text(), QStringLiteral("OK"));
        click("dialog_ok");
        QTRY_COMPARE(message("new_recovery_inputs_error"), QStringLiteral("Pick a path"));
        saveScreenshot(window_, "new_recovery_empty_en");
        picker_->answers = {{"/d/16384"}};
        click("new_recovery_add_files");
        QCOMPARE(find<QLabel>("new_recovery_sql_hint")->text(),
                 QStringLiteral("A single data file requires its matching table structure SQL."));
        click("dialog_ok");
        QTRY_COMPARE(message("new_recovery_sql_error"),
                     QStringLiteral("Select the matching table structure SQL file"));
        // The earlier complaint about missing inputs must be gone once a file has been added; only
        // the SQL message remains.
        QCOMPARE(message("new_recovery_inputs_error"), QString());
        saveScreenshot(window_, "new_recovery_en");
        QVERIFY(requests_.isEmpty());
        click("dialog_cancel");
        QTRY_VERIFY(out->done);
        // Cancelling finishes the dialog with no id, unlike a refused OK, which leaves it open.
        QVERIFY(!out->id);
    }

    // The app's language switched while the dialog is open: labels, buttons, tooltips, the
    // messages shown and a default name follow; a name of the user's own stays.
    void languageSwitchWhileOpen() {
        auto out = open();
        // Takes the last two space-separated parts, so "恢复任务 2024-03-05 07:08:09" gives
        // "2024-03-05 07:08:09". The same stamp is expected after each switch: only the words of
        // the name change, not its time.
        const QString stamp = find<QLineEdit>("new_recovery_name")->text().section(' ', -2);
        picker_->answers = {{"/d/16384"}};
        click("new_recovery_add_files");
        // Pressed without SQL on purpose, so that a message is showing when the language changes.
        click("dialog_ok");
        QTRY_VERIFY(!message("new_recovery_sql_error").isEmpty());
        // The dialog was opened in Chinese, so the first step is a real change and the second
        // checks the way back.
        for (const bool chinese : {false, true}) {
            scope_->setChinese(chinese);
            QCOMPARE(find<QLineEdit>("new_recovery_name")->text(),
                     (chinese ? "恢复任务 " : "Recovery Task ") + stamp);
            QCOMPARE(find<QPushButton>("new_recovery_add_folder")->text(),
                     chinese ? "添加文件夹" : "Add folder");
            QCOMPARE(find<QLabel>("new_recovery_sql_hint")->text(),
                     chinese ? "单个数据文件需要提供对应的表结构 SQL。"
                             : "A single data file requires its matching table structure SQL.");
            QCOMPARE(message("new_recovery_sql_error"),
                     chinese ? "请选择对应的表结构 SQL 文件"
                             : "Select the matching table structure SQL file");
            QCOMPARE(find<QToolButton>("new_recovery_remove")->toolTip(),
                     chinese ? "移除" : "Remove");
            QCOMPARE(find<QLineEdit>("new_recovery_sql")
                         ->findChild<QAction*>("new_recovery_pick_sql")
                         ->toolTip(),
                     chinese ? "选择 SQL 文件" : "Select SQL file");
            QCOMPARE(find<QPushButton>("dialog_ok")->text(), chinese ? "确定" : "OK");
            if (!chinese) {
                QTest::qWait(20);  // the nested layouts take the new widths
                saveScreenshot(window_, "new_recovery_switched_en");
            }
        }
        find<QLineEdit>("new_recovery_name")->setText("mine");
        scope_->setChinese(false);
        QCOMPARE(find<QLineEdit>("new_recovery_name")->text(), QStringLiteral("mine"));
        // The scope is shared, so the language is put back for the tests that follow.
        scope_->setChinese(true);
        click("dialog_cancel");
        QTRY_VERIFY(out->done);
    }

    void nameFocusAndVersion() {
        auto out = open();
        auto* name = find<QLineEdit>("new_recovery_name");
        const QString original = name->text();
        // Focusing an untouched default name clears it for typing; leaving the field empty brings
        // the same default back.
        name->setFocus();
        QTRY_VERIFY(name->text().isEmpty());
        find<QPushButton>("new_recovery_add_files")->setFocus();
        QTRY_COMPARE(name->text(), original);
        // The surrounding spaces must be gone from the request, which carries "mine".
        name->setText("  mine ");
        // Index 1 is version 15; without this step the request would carry 16.
        find<QComboBox>("new_recovery_version")->setCurrentIndex(1);
        picker_->answers = {{"/d/pg"}};
        click("new_recovery_add_folder");
        click("dialog_ok");
        QTRY_VERIFY(out->done);
        QCOMPARE(requests_.first().name, QStringLiteral("mine"));
        QCOMPARE(requests_.first().pgVersion, QStringLiteral("15"));
    }

    // Busy: nothing closes the dialog; a refused creation shows the failure, inputs kept; the
    // four log lines.
    void busyFailureAndLogs() {
        hold_ = true;
        failWith_ = "ZedizException(2): failed to open task db";
        auto out = open();
        picker_->answers = {{"/d/a", "/d/b"}, {"/d/pg"}};
        click("new_recovery_add_files");
        click("new_recovery_add_folder");
        click("dialog_ok");
        // The callback has recorded the request and now waits on the gate, so the checks below see
        // the busy state for as long as they need.
        QTRY_COMPARE(requests_.size(), 1);
        QVERIFY(!find<QPushButton>("dialog_ok")->isEnabled());
        QVERIFY(!find<QPushButton>("dialog_cancel")->isEnabled());
        QVERIFY(find<QToolButton>("dialog_close")->isHidden());
        for (const char* control : {"new_recovery_add_files", "new_recovery_add_folder"}) {
            QVERIFY(!find<QPushButton>(control)->isEnabled());
        }
        QVERIFY(!find<QToolButton>("new_recovery_remove")->isEnabled());
        // The name is the exception: it stays editable while the other controls are locked.
        QVERIFY(find<QLineEdit>("new_recovery_name")->isEnabled());
        saveScreenshot(window_, "new_recovery_busy_zh");
        auto* overlay = qobject_cast<DialogOverlay*>(openOverlays(content()).first());
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Sent straight to the overlay, so the result does not depend on which widget has the
        // focus. The short wait after it gives a wrongly accepted Escape time to close the dialog.
        QApplication::sendEvent(overlay, &escape);
        QTest::qWait(20);
        QVERIFY(!out->done);
        // Lets the callback go on to its throw, which ends the busy state and opens the failure
        // dialog.
        emit gate_.released();
        QTRY_VERIFY(find<QLabel>("failure_text"));
        QCOMPARE(find<QLabel>("failure_text")->text(), *failWith_);
        saveScreenshot(window_, "new_recovery_failure_zh");
        click("failure_close");
        QTRY_VERIFY(!find<QLabel>("failure_text"));
        // Closing the failure returns to the creation dialog, which is still open and can be tried
        // again.
        QVERIFY(!out->done);
        QCOMPARE(shownInputs(), (QStringList{"/d/a", "/d/b", "/d/pg/"}));
        QVERIFY(find<QPushButton>("dialog_ok")->isEnabled());
        // The two files and the folder count as three sources. This line is waited for; the picker
        // lines belong to steps that came before it.
        QTRY_VERIFY(log().contains("ui.startRecovery sources=3 pg=16"));
        QVERIFY(log().contains("ui.pathSelect files selected=2"));
        QVERIFY(log().contains("ui.pathSelect folder selected"));
        click("dialog_cancel");
        QTRY_VERIFY(out->done);
        // A creation that failed leaves no id behind, so cancelling afterwards gives the same
        // result as cancelling at once.
        QCOMPARE(out->id, std::nullopt);
    }

    // Qt's own file dialog behind both buttons: what is chosen there is listed and logged.
    void realPickersFillTheList_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("logged");
        QTest::newRow("folder") << "new_recovery_add_folder" << true
                                << "ui.pathSelect folder selected";
        QTest::newRow("files") << "new_recovery_add_files" << true
                               << "ui.pathSelect files selected=2";
        QTest::newRow("folder cancelled") << "new_recovery_add_folder" << false << "";
    }
    void realPickersFillTheList() {
        QFETCH(QString, button);
        QFETCH(bool, accept);
        QFETCH(QString, logged);
        // A native dialog would be out of reach of the helpers, which look for a QFileDialog among
        // the widgets.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        // With no picker installed the default one is used, which opens the real dialog. The scope
        // guard puts the scripted picker back even when a failed check returns early.
        FilePicker::install(nullptr);
        const auto restore = qScopeGuard([this] { FilePicker::install(picker_); });
        QTemporaryDir dir;
        // Spaces and non-ASCII letters in the path check that it comes through the dialog and into
        // the list unchanged.
        const QString folder = dir.path() + QStringLiteral("/数据 目录 ü/pg data");
        const QStringList files{folder + "/16384", folder + "/16384_fsm"};
        for (const QString& path : files) varnholt::test::writeFile(path, "x");
        const QStringList chosen = button.endsWith("folder") ? QStringList{folder} : files;
        // Remembers where the log ends now, so that a line left by an earlier test cannot satisfy
        // or break the checks below.
        const qsizetype logSize = log().size();

        auto out = open();
        click(qPrintable(button));
        QFileDialog* dialog = nullptr;
        // The assignment sits inside the polled condition, so dialog is set on the try that finds
        // it.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = shownFileDialog(window_)) != nullptr, 30000);
        // An empty list makes the helper cancel the dialog.
        answerFileDialog(dialog, accept ? chosen : QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(!shownFileDialog(window_), 15000);
        if (accept) {
            const QStringList expected =
                button.endsWith("folder") ? QStringList{folder + "/"} : files;
            QTRY_COMPARE_WITH_TIMEOUT(shownInputs(), expected, 15000);
            QTRY_VERIFY_WITH_TIMEOUT(log().mid(logSize).contains(logged), 15000);
            QVERIFY(!find<QLabel>("new_recovery_no_input")->isVisible());
        } else {
            // Cancelling must leave no trace: no row, and no path selection in the log.
            QCoreApplication::processEvents();
            QCOMPARE(shownInputs(), QStringList());
            QVERIFY(!log().mid(logSize).contains("ui.pathSelect"));
        }
        click("dialog_cancel");
        QTRY_VERIFY(out->done);
    }

    void afterTaskDialogOpensOnlyTableOfPair_data() {
        QTest::addColumn<bool>("pair");
        QTest::addColumn<int>("tables");
        QTest::addColumn<bool>("preview");
        // A preview needs both conditions, a pair report and exactly one table; each of the other
        // rows breaks one of them.
        QTest::newRow("pair, one table") << true << 1 << true;
        QTest::newRow("pair, two tables") << true << 2 << false;
        QTest::newRow("not a pair") << false << 1 << false;
    }
    void afterTaskDialogOpensOnlyTableOfPair() {
        QFETCH(bool, pair);
        QFETCH(int, tables);
        QFETCH(bool, preview);
        auto shell = std::make_shared<RecordingShell>();
        shell->scripted = api_.get();
        shell->host = content();
        shell->entry = entryOfTables(tables);
        api_->pair =
            pair ? QJsonObject{{"mode", "explicit_heap_pair"}} : QJsonObject{{"mode", "standard"}};
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(afterTaskDialog(shell, "9"), done);
        QTRY_VERIFY(*done);
        QStringList expected{"load 9", "refresh"};
        if (preview) expected << "preview " + makeUiTableId("t0", "9");
        // The entry is loaded and the list refreshed in every row; the preview comes last or not
        // at all.
        QCOMPARE(shell->calls, expected);
    }

    // Toolbar "New Recovery": the dialog, the task made through the facade, its progress
    // dialog without percent bars, then the entry, the list and the preview of a pair's table.
    void newRecoveryFlow_data() {
        QTest::addColumn<bool>("page");
        QTest::newRow("toolbar") << false;
        QTest::newRow("page") << true;
    }
    void newRecoveryFlow() {
        QFETCH(bool, page);
        auto shell = std::make_shared<RecordingShell>();
        shell->scripted = api_.get();
        shell->host = content();
        shell->entry = entryOfTables(1);
        api_->pair = QJsonObject{{"mode", "explicit_heap_pair"}};
        // The API object outlives each test, so tasks recorded by earlier ones must go before the
        // exact comparison below.
        api_->created.clear();
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(page ? onNewRecoveryPage(shell) : onNewRecovery(shell), done);
        QTRY_VERIFY(find<QPushButton>("new_recovery_add_files"));
        // Used in click order: the data file first, then the SQL file for the picker inside the
        // line edit.
        picker_->answers = {{"/d/1259"}, {"/d/t.sql"}};
        click("new_recovery_add_files");
        find<QLineEdit>("new_recovery_sql")
            ->findChild<QAction*>("new_recovery_pick_sql")
            ->trigger();
        QCoreApplication::processEvents();
        click("dialog_ok");
        // The button may exist before it is shown, so both are awaited; clicking it too early
        // would skip the finished state.
        QTRY_VERIFY(find<QPushButton>("progress_close") &&
                    find<QPushButton>("progress_close")->isVisible());
        QCOMPARE(api_->created, QStringList{"pair /d/t.sql /d/1259"});
        QVERIFY(progressDialogOpen());
        click("progress_close");
        QTRY_VERIFY(*done);
        QVERIFY(!progressDialogOpen());
        const QString preview = "preview " + makeUiTableId("t0", "9");
        // The toolbar flow loads the entry and refreshes the list before the preview; the page
        // flow goes straight to the preview and records nothing else.
        QCOMPARE(shell->calls,
                 page ? QStringList{preview} : (QStringList{"load 9", "refresh", preview}));
        if (page) QTRY_VERIFY(log().contains("ui.newRecovery open dialog"));
    }

    // The page's flow ends at home unless it opened a pair's only table: after a cancelled
    // dialog, and after a task whose report is not a pair's.
    void pageFlowEndsAtHome_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled dialog") << true;
        QTest::newRow("standard report") << false;
    }
    void pageFlowEndsAtHome() {
        QFETCH(bool, cancel);
        auto shell = std::make_shared<RecordingShell>();
        shell->scripted = api_.get();
        shell->host = content();
        shell->entry = entryOfTables(1);
        // Makes the second row end without a preview: the task is created from a file and its SQL,
        // but its report does not say it is a pair.
        api_->pair = QJsonObject{{"mode", "standard"}};
        api_->created.clear();
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onNewRecoveryPage(shell), done);
        QTRY_VERIFY(find<QPushButton>("new_recovery_add_files"));
        if (cancel) {
            click("dialog_cancel");
        } else {
            picker_->answers = {{"/d/1259"}, {"/d/t.sql"}};
            click("new_recovery_add_files");
            find<QLineEdit>("new_recovery_sql")
                ->findChild<QAction*>("new_recovery_pick_sql")
                ->trigger();
            QCoreApplication::processEvents();
            click("dialog_ok");
            QTRY_VERIFY(find<QPushButton>("progress_close") &&
                        find<QPushButton>("progress_close")->isVisible());
            click("progress_close");
        }
        QTRY_VERIFY(*done);
        // In both rows going home is the only shell action, with no load and no refresh before it.
        QCOMPARE(shell->calls, QStringList{"home"});
        // A task was created exactly when the dialog was not cancelled, which proves that the
        // second row really went through creation.
        QCOMPARE(api_->created.isEmpty(), cancel);
    }

    void editKeepsTheTask() {
        auto shell = std::make_shared<RecordingShell>();
        shell->scripted = api_.get();
        shell->host = content();
        // A standard report keeps a preview out of the recorded calls.
        api_->pair = QJsonObject{{"mode", "standard"}};
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onEditTask(shell, "9"), done);
        QTRY_VERIFY(find<QPushButton>("scope_cancel"));
        // While the scope is being edited the progress dialog's own cancel button is out of reach,
        // so the only cancel here is the one of the scope.
        QVERIFY(find<QPushButton>("progress_cancel")->isHidden());
        click("scope_cancel");
        QTRY_VERIFY(*done);
        // Giving up the edit still reloads the entry and refreshes the list, just as after a
        // finished task dialog.
        QCOMPARE(shell->calls, (QStringList{"load 9", "refresh"}));
    }

    void tableStructure() {
        auto shell = std::make_shared<RecordingShell>();
        shell->scripted = api_.get();
        shell->host = content();
        // An absent structure and an empty one must be treated alike: a notice and no dialog.
        for (const std::optional<QString>& none :
             {std::optional<QString>(), std::optional<QString>("")}) {
            api_->ddl = none;
            auto done = std::make_shared<bool>(false);
            QCoro::Task<> running = flag(showTableStructure(shell, "zediz::9::t0", "orders"), done);
            QTRY_VERIFY(*done);
            auto* bar = content()->findChild<NoticeBar*>("notice_bar");
            QVERIFY(bar && bar->isVisible());
            QCOMPARE(bar->text(), QStringLiteral("无法获取表结构"));
            // Hidden by hand so that the next round has to show it again, and so that the failure
            // case below can check that it stays hidden.
            bar->hide();
        }
        api_->ddlFails = true;
        auto failed = std::make_shared<bool>(false);
        QCoro::Task<> quiet = flag(showTableStructure(shell, "zediz::9::t0", "orders"), failed);
        QTRY_VERIFY(*failed);
        // A thrown error is handled differently from a missing structure: the flow ends quietly,
        // with neither a dialog nor a notice.
        QVERIFY(openOverlays(content()).isEmpty());
        QVERIFY(!content()->findChild<NoticeBar*>("notice_bar")->isVisible());
        // Put back because the API object is shared; left on, it would make the next call throw as
        // well.
        api_->ddlFails = false;

        // A quoted name with a space and several lines of text: the dialog and the clipboard must
        // both carry it unchanged.
        api_->ddl = "CREATE TABLE public.\"my orders\" (\n    id integer\n);";
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(showTableStructure(shell, "zediz::9::t0", "my orders"), done);
        QTRY_VERIFY(find<QPlainTextEdit>("structure_text"));
        QCOMPARE(find<QPlainTextEdit>("structure_text")->toPlainText(), *api_->ddl);
        // Only the displayed name is altered, from "my orders" to "my_orders"; the SQL text keeps
        // the space.
        QCOMPARE(find<QLabel>("structure_name")->text(), QStringLiteral("my_orders"));
        click("structure_copy");
        QCOMPARE(QApplication::clipboard()->text(), *api_->ddl);
        QCOMPARE(content()->findChild<NoticeBar*>("notice_bar")->text(),
                 QStringLiteral("已复制到剪贴板"));
        saveScreenshot(window_, "table_structure_zh");
        click("structure_close");
        QTRY_VERIFY(*done);
    }
};

// Provides main() with a QApplication and calls initMain() before that application is created, so
// the private settings folder is in place from the start.
QTEST_MAIN(NewRecoveryTest)
#include "new_recovery_test.moc"
