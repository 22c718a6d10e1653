// The export dialogs and the History dialog over the real task service and the fake engine:
// the export dialog's field, validator and type, the progress dialog's views and log lines
// over scripted exports (held back until the test releases them), the History dialog over
// hand-made task folders (ticks, busy rows, deletions and their messages) and what follows an
// opened task, in both languages.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/fake/fake_engine_access.h"
#include "ui/screens/history/export_dialogs.h"
#include "ui/screens/history/export_flows.h"
#include "ui/screens/history/history_dialog.h"
#include "ui/screens/history/history_tasks_dialog.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <qcoro/qcorosignal.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace varnholt::ui;
using varnholt::test::openOverlays;
using varnholt::test::saveScreenshot;
using varnholt::test::writeFile;

namespace {

// A hand-operated stop for coroutines: they suspend on qCoro(&gate, &Gate::released) and go on
// when the test calls release(). Nothing is remembered, so a release made before anyone waits is
// lost and a later waiter still suspends.
class Gate : public QObject {
    Q_OBJECT
  public:
    // Wakes the coroutines waiting at this moment. cleanup() calls it for both gates whether or
    // not anyone waits, which is harmless because a signal without receivers does nothing.
    void release() { emit released(); }
  signals:
    void released();
};

// The facade over the real service; exports and opens can be scripted and held back.
class ScriptedApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // Export: unset runs the service's own export.
    struct Export {
        QList<double> percents;  // reported in order, before the hold
        // Suspends the export on exportGate after the percents and before `fail` or `result`, so a
        // case can look at the running view for as long as it likes.
        bool hold = false;
        // What the export returns; not reached when `fail` throws.
        QVariantMap result;
        std::function<void()> fail;  // throws
    };
    // Set by a case before it starts an export. It stays set for later exports in the same case
    // until it is assigned again.
    std::optional<Export> scripted;
    Gate exportGate;
    QList<QStringList> exports;  // type, folder, ids...
    // Open: unset runs the service's own.
    std::optional<std::optional<QVariantMap>> openAnswer;
    // Runs after the hold and before openAnswer is looked at, so a throwing openFails wins over a
    // scripted answer.
    std::function<void()> openFails;
    bool holdOpens = false;
    Gate openGate;
    QStringList opened;
    bool listFails = false;
    int cancelCalls = 0;
    // When set, it answers getTask() for whatever id is asked, so the follow-up of an opened task
    // finds its tables without the engine knowing the task.
    std::optional<TaskListEntry> entry;

    QCoro::Task<QVariantMap> exportTables(QString type, ExportProgressCallback onProgress,
                                          QString folder, QStringList ids) override {
        // Recorded before anything can fail or suspend, so a failed or held export counts too. Two
        // tables exported as data_only to /save give one entry {"data_only", "/save", id1, id2}.
        exports.append(QStringList{type, folder} + ids);
        if (!scripted) {
            QCoro::Task<QVariantMap> real =
                RecoveryApi::exportTables(type, std::move(onProgress), folder, ids);
            co_return co_await std::move(real);
        }
        // A copy in the coroutine's frame: assigning `scripted` again while this export is
        // suspended changes only the next export.
        const Export script = *scripted;
        // The callbacks run synchronously, before the first suspension, so by the time a held
        // export waits the dialog has had every percent, in order.
        for (double percent : script.percents) onProgress(percent, QStringLiteral("exporting"));
        if (script.hold) co_await qCoro(&exportGate, &Gate::released);
        // The exception leaves through the coroutine and is rethrown where the caller awaits the
        // task, the same route a failure of the real service takes.
        if (script.fail) script.fail();
        co_return script.result;
    }
    QCoro::Task<QList<HistoryTaskInfo>> listHistoryTasks() override {
        // Thrown inside the coroutine, so the caller meets it at its co_await and not at the call
        // itself.
        if (listFails) throw FileSystemError("Directory listing failed", "/x/tasks", 13);
        QCoro::Task<QList<HistoryTaskInfo>> real = RecoveryApi::listHistoryTasks();
        co_return co_await std::move(real);
    }
    QCoro::Task<std::optional<QVariantMap>> openHistoryTask(QString path) override {
        // Noted before the hold, so that a second open attempted while the first is suspended
        // would show up here. busyWhileOpening relies on that.
        opened.append(path);
        if (holdOpens) co_await qCoro(&openGate, &Gate::released);
        if (openFails) openFails();
        if (!openAnswer) {
            QCoro::Task<std::optional<QVariantMap>> real = RecoveryApi::openHistoryTask(path);
            co_return co_await std::move(real);
        }
        // The outer optional says whether the answer is scripted at all, the inner one is the
        // answer. A case can therefore script "no result" as well, which differs from leaving
        // openAnswer unset.
        co_return std::optional<QVariantMap>(*openAnswer);
    }
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString id, bool all) override {
        if (entry) co_return std::optional<TaskListEntry>(entry);
        QCoro::Task<std::optional<TaskListEntry>> real = RecoveryApi::getTask(id, all);
        co_return co_await std::move(real);
    }
    // Only counts; the request does not reach the service. A case can thus tell whether a dialog
    // asked for a cancel without the task's files being touched by one.
    QCoro::Task<> cancelTask(QString) override {
        ++cancelCalls;
        co_return;
    }
};

// The least of a shell that the flows need: the scripted facade, the language and the widget that
// dialogs are laid over. Both pointers are borrowed, `scripted` from api_ and `host` from window_,
// so the flows must have ended before either goes.
class TestShell : public ShellHandle {
  public:
    ScriptedApi* scripted = nullptr;
    QWidget* host = nullptr;
    bool isChinese = true;
    bool isShown = true;
    RecoveryApi& api() override { return *scripted; }
    bool chinese() const override { return isChinese; }
    bool shown() const override { return isShown; }
    // Null while the shell is not shown, as there is then nothing to lay a dialog over.
    QWidget* dialogHost() const override { return isShown ? host : nullptr; }
    // Knows no task. Entries for the follow-up dialogs come from ScriptedApi::getTask() and its
    // `entry` instead.
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<> refreshTasks() override { co_return; }
    void openPreview(const QString&) override {}
};

// Answers a folder request at once, without a system dialog. An empty list stands for a cancelled
// picker, which is also what the two file requests return.
class ScriptedPicker : public FilePicker {
  public:
    QStringList answer;
    bool fails = false;
    QStringList titles;
    QCoro::Task<QStringList> pickFiles(QWidget*, QString) override { co_return QStringList{}; }
    QCoro::Task<QStringList> pickFile(QWidget*, QString, QStringList) override {
        co_return QStringList{};
    }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString title) override {
        // Noted before the possible throw, so failingPickerChangesNothing can still check which
        // title was asked for.
        titles << title;
        if (fails) throw FileSystemError("picker failed", "/");
        co_return answer;
    }
};

// Sets *done once `task` has ended normally. If the task throws, the co_await rethrows and *done
// stays false. Both parameters are taken by value and so live in the coroutine's frame, which
// outlasts the helper that started it.
QCoro::Task<> flag(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// A task entry with one database, "shop", and `tables` tables: 3 gives tab0, tab1 and tab2 with UI
// ids made from t0, t1 and t2 and the task id.
TaskListEntry entryOfTables(const QString& id, int tables) {
    TaskListEntry entry;
    entry.id = id;
    DatabaseNode db;
    db.id = makeDatabaseNodeId(1, id);
    db.name = "shop";
    for (int t = 0; t < tables; ++t) {
        db.tables.append({makeUiTableId(QString("t%1").arg(t), id), QString("tab%1").arg(t), 0});
    }
    entry.databases.append(db);
    return entry;
}

}  // namespace

// Each case and each data row gets its own work root, service, facade and window from init() and
// loses them in cleanup(). The cases start a flow as a coroutine, turn the event loop with
// settle(), and then drive the dialogs through their object names, or through coordinates in the
// history list.
class ExportHistoryTest : public QObject {
    Q_OBJECT

  public:
    // The export dialog's default comes from the stored preference, which the cases change.
    static void initMain() { varnholt::test::usePrivateConfigFolder(); }

    // Holds the work roots of all rounds and is removed with them when the test object goes.
    QTemporaryDir temp_;
    QString root_;
    std::unique_ptr<RecoveryService> service_;
    std::unique_ptr<ScriptedApi> api_;
    std::shared_ptr<TestShell> shell_;
    std::shared_ptr<ScriptedPicker> picker_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QMainWindow> window_;
    // How often openHistory() called its change callback in the current case. A failed open leaves
    // it unchanged, and init() sets it back to 0.
    int changes_ = 0;

    QWidget* content() { return window_->centralWidget(); }
    // Searches the whole tree under the central widget, overlays included, and gives null when
    // nothing matches. When several open dialogs use the same object name it returns just one of
    // them, so names such as dialog_close need a narrower search when dialogs are stacked.
    template <typename W>
    W* find(const QString& name) {
        return content()->findChild<W*>(name);
    }
    // Turns the event loop several times because a coroutine that resumes may post the event that
    // the next one waits for. The deferred deletions are sent by hand: processEvents() does not
    // deliver them here, and a closed dialog would otherwise remain a child that find() still
    // returns.
    void settle() {
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Clicks and lets the consequences run. The enabled check matters because QPushButton::click()
    // does nothing on a disabled button and the case would go on as if it had been pressed. A
    // failed check here returns from this helper only, not from the calling case.
    void click(const QString& name) {
        auto* button = find<QPushButton>(name);
        QVERIFY2(button, qPrintable(name));
        QVERIFY2(button->isEnabled(), qPrintable(name));
        button->click();
        settle();
    }
    // The text of the notice bar, or empty when there is no bar or it is hidden. The bar is
    // searched from the window, not from the central widget as in find().
    QString notice() {
        auto* bar = window_->findChild<NoticeBar*>(QStringLiteral("notice_bar"));
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    // The title of the last overlay in the list, which the cases treat as the topmost dialog;
    // empty when no dialog is open.
    QString dialogTitle() {
        const QList<QWidget*> shown = openOverlays(window_.get());
        if (shown.isEmpty()) return {};
        auto* title = shown.last()->findChild<QLabel*>(QStringLiteral("dialog_title"));
        return title ? title->text() : QString();
    }
    // Sends the key to the last overlay itself, so the result does not depend on which widget has
    // the keyboard focus.
    void pressEscape() {
        const QList<QWidget*> shown = openOverlays(window_.get());
        QVERIFY(!shown.isEmpty());
        QTest::keyClick(shown.last(), Qt::Key_Escape);
        settle();
    }
    // A file that cannot be opened reads as empty, which makes the contains() checks of the cases
    // fail with the log in their message. The cases close the loggers under root_ before they
    // read.
    QString readLog(const QString& folder) {
        QFile file(folder + "/frontend.log");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The metadata shared by hand-written and stored tasks. sourceDbPath points at the task.db
    // inside the task's own folder.
    static TaskSessionFields fieldsOf(const QString& folder, const QString& id, const QString& name,
                                      const QString& status) {
        TaskSessionFields fields;
        fields.id = id;
        fields.name = name;
        fields.type = "recovery";
        fields.pgVersion = "16";
        fields.status = status;
        fields.sourceDbPath = folder + "/task.db";
        return fields;
    }
    // A task folder of an earlier run: task.db and its metadata file with `status`, written
    // by hand (this run's store knows nothing of it).
    QString addPastTask(const QString& id, const QString& name, const QString& status) {
        // The folder name is the id, and the returned task.db path is what the history list uses
        // as the key of the row. The file holds just the text "db", so the cases that open such a
        // task script the answer of openHistoryTask().
        const QString folder = root_ + "/tasks/" + id;
        writeFile(folder + "/task.db", "db");
        writeFile(folder + "/" + kTaskMetaFileName,
                  TaskSession(fieldsOf(folder, id, name, status)).toFileBytes());
        return folder + "/task.db";
    }
    // A task of this run with one table.
    void addRunTask(const QString& id, const QString& table) {
        // Unlike addPastTask(), this goes through the session store, so the service can resolve
        // the table. The id made from table and task differs between tasks: t1 of task 5 and t1 of
        // task 6 are two different tables.
        const QString folder = root_ + "/tasks/" + id;
        writeFile(folder + "/task.db", "db");
        TaskSessionFields fields = fieldsOf(folder, id, "run " + id, "finished");
        fields.nativeTableIds = {{makeUiTableId(table, id), table}};
        blockingWait(service_->sessionStore()->save(TaskSession(fields)));
    }
    // Starts the export flow and returns while its dialog is still open. The QCoro task begins at
    // once, and dropping its handle at the end of this function does not stop it, so the returned
    // flag is the one way for the case to see the end.
    std::shared_ptr<bool> startExport(QStringList ids, QStringList names) {
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(onTaskListExport(shell_, ids, names), done);
        Q_UNUSED(running);
        settle();
        return done;
    }
    // Like startExport(), for the history flow. The callback captures `this` and may run at any
    // later turn of the event loop until the flow has ended.
    std::shared_ptr<bool> startHistory(QStringList openPaths) {
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running =
            flag(openHistory(shell_, std::move(openPaths), [this] { ++changes_; }), done);
        Q_UNUSED(running);
        settle();
        return done;
    }
    // Null once the dialog is closed; several cases use that as their check that it closed or
    // stayed.
    HistoryTasksBody* history() { return find<HistoryTasksBody>("history_dialog"); }
    using Row = HistoryTasksBody::RowView;
    // Empty when the dialog is closed. The cases dereference the result directly, so they first
    // wait until loading has ended and ask for listed paths only.
    std::optional<Row> row(const QString& path) {
        return history() ? history()->rowView(path) : std::nullopt;
    }
    // The task ids in the order the list's rows show them.
    QStringList rowIds() {
        QStringList ids;
        QListView* view = history() ? history()->listView() : nullptr;
        if (!view) return ids;
        for (int i = 0; i < view->model()->rowCount(); ++i) {
            // The model keeps the task.db path under Qt::UserRole. From /r/tasks/7/task.db the
            // inner path() gives /r/tasks/7 and fileName() then gives 7.
            const QString path = view->model()->index(i, 0).data(Qt::UserRole).toString();
            ids << QFileInfo(QFileInfo(path).path()).fileName();
        }
        return ids;
    }
    // A click into the list's viewport.
    void clickAt(const QPoint& point) {
        // The tick box and Open are hit by their place in the viewport, not looked up as widgets.
        // The rectangles asked from the body must therefore be in viewport coordinates, and the
        // row has to be laid out and in view.
        QListView* view = history()->listView();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
        settle();
    }
    void tick(const QString& path) {
        // Asked anew for each click, since a reload or a deletion moves the rows. A null rectangle
        // would turn into a click near the corner of the list, hence the check.
        const QRect box = history()->checkBoxRect(path);
        QVERIFY2(!box.isNull(), qPrintable(path));
        clickAt(box.center());
    }
    void clickOpen(const QString& path) {
        const QRect open = history()->openButtonRect(path);
        QVERIFY2(!open.isNull(), qPrintable(path));
        clickAt(open.center());
    }
    // A click on the row away from its tick box and Open.
    void clickRow(const QString& path) {
        const QRect rect = history()->rowRect(path);
        QVERIFY2(!rect.isNull(), qPrintable(path));
        clickAt(QPoint(rect.center().x(), rect.top() + 10));
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // A library path set in the caller's environment must not take effect in these cases.
        qunsetenv("VARNHOLT_DLL_PATH");
    }
    void init() {
        // Static, because init() runs before every case and every data row: they get /root1,
        // /root2 and so on, and no task folder of one round can be listed in another.
        static int round = 0;
        root_ = temp_.path() + QString("/root%1").arg(++round);
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        // After the variable is set and before the service is built, so that nothing is written
        // unless the work root lies inside the temporary folder.
        varnholt::test::requireWorkRootInside(temp_.path());
        varnholt::test::resetFake();
        // Installed ahead of the service, so that waits begun during its initialisation already go
        // through the recording timing.
        Timing::install(std::make_shared<varnholt::test::RecordingTiming>());
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
        // Refers to *service_ without owning it; cleanup() therefore destroys the facade first.
        api_ = std::make_unique<ScriptedApi>(*service_);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        applyTheme(*qApp, false);
        picker_ = std::make_shared<ScriptedPicker>();
        FilePicker::install(picker_);
        window_ = std::make_unique<QMainWindow>();
        window_->setCentralWidget(new QWidget);
        window_->resize(1100, 760);
        window_->show();
        shell_ = std::make_shared<TestShell>();
        shell_->scripted = api_.get();
        shell_->host = content();
        changes_ = 0;
        // A flag shared by the whole process, not by the window. A case that failed with a
        // progress dialog open would otherwise leave it set for the next one.
        progressDialogOpen() = false;
    }
    // Runs after failed cases too, and the order matters. Flows held at a gate go on first, while
    // the window and the facade they use still exist; percentTextFollowsReports, for one, ends
    // with its export held. Then the window goes, then the service finishes its work and shuts
    // down, and last the objects are destroyed from user to used: shell, facade, service.
    void cleanup() {
        api_->exportGate.release();
        api_->openGate.release();
        settle();
        window_.reset();
        // Lets the coroutines that waited on the destroyed dialogs run to their end, and delivers
        // deletions the window's going has posted, before the service is shut down.
        settle();
        blockingWait(service_->awaitPendingWork());
        blockingWait(service_->shutdownOnce());
        shell_.reset();
        api_.reset();
        service_.reset();
        scope_.reset();
        FilePicker::install(nullptr);
        Timing::install(nullptr);
        progressDialogOpen() = false;
    }

    // ---- export dialog

    void exportDialogTakesTrimmedPathAndType_data() {
        QTest::addColumn<QString>("saved");   // the default save path
        QTest::addColumn<QString>("field");   // what the field starts with
        QTest::addColumn<QString>("typed");   // typed over it; "-" for nothing
        QTest::addColumn<QString>("picked");  // the picker's answer; "-" for not used
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("passed");  // "-": the validator stays
        QTest::newRow("blank default") << "   "
                                       << ""
                                       << "-"
                                       << "-"
                                       << "-"
                                       << "-";
        // The default is trimmed when the dialog opens, so the field itself already shows
        // /save/here.
        QTest::newRow("default trimmed") << "  /save/here  "
                                         << "/save/here"
                                         << "-"
                                         << "-"
                                         << "-"
                                         << "/save/here";
        // Typed blanks may stand in the field; they are cut off when OK hands the path on.
        QTest::newRow("typed with blanks") << ""
                                           << ""
                                           << "  /typed/x "
                                           << "-"
                                           << "data_only"
                                           << "/typed/x";
        // Three blanks are left empty by the trimming, so the validator treats them like an empty
        // field.
        QTest::newRow("typed blanks only") << ""
                                           << ""
                                           << "   "
                                           << "-"
                                           << "-"
                                           << "-";
        QTest::newRow("picked replaces") << "/old"
                                         << "/old"
                                         << "-"
                                         << "/picked"
                                         << "structure_only"
                                         << "/picked";
        // An empty answer must leave the earlier path in place and not clear it.
        QTest::newRow("picker cancelled") << "/old"
                                          << "/old"
                                          << "-"
                                          << ""
                                          << "-"
                                          << "/old";
    }
    void exportDialogTakesTrimmedPathAndType() {
        QFETCH(QString, saved);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, picked);
        QFETCH(QString, segment);
        QFETCH(QString, passed);
        QList<QStringList> started;
        // -1 tells "never started" apart from the expected 0 overlays at the start.
        int overlaysAtStart = -1;
        // Captures by reference, which is sound because the locals outlive the dialog: each branch
        // below closes it before the case returns, and this coroutine never suspends.
        ExportStart onExport = [&](QString folder, QString type) -> QCoro::Task<> {
            overlaysAtStart = int(openOverlays(window_.get()).size());
            started.append({folder, type});
            co_return;
        };
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(
            showExportDialog(content(), saved, true, onExport, {"shop.orders", "客户 表"}), done);
        Q_UNUSED(running);
        settle();
        auto* list = find<QListWidget>("export_tables");
        QVERIFY(list);
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(1)->text(), QString("客户 表"));
        auto* edit = find<QLineEdit>("export_save_path");
        QCOMPARE(edit->text(), field);
        QVERIFY(find<QPushButton>("export_type_structure_and_data")->isChecked());
        if (typed != u"-") {
            // The field may hold the default; without the clear, the typed text would be added to
            // it.
            edit->clear();
            QTest::keyClicks(edit, typed);
        }
        if (picked != u"-") {
            // The empty first entry checks that the dialog passes over blank items: {"",
            // "/picked"} must give /picked. A picked value of "" becomes an empty list, the
            // cancelled picker.
            picker_->answer = picked.isEmpty() ? QStringList{} : QStringList{"", picked};
            click("export_browse");
            QCOMPARE(picker_->titles, QStringList{"保存路径"});
        }
        if (segment != u"-") click("export_type_" + segment);
        click("export_ok");
        // The refused branch: OK leaves the dialog open with the validator's text and starts
        // nothing, and only Cancel ends the flow.
        if (passed == u"-") {
            QVERIFY(!*done);
            QVERIFY(find<QLabel>("export_save_path_error")->isVisible());
            QCOMPARE(find<QLabel>("export_save_path_error")->text(), QString("请选择保存目录"));
            QVERIFY(started.isEmpty());
            click("export_cancel");
            QVERIFY(*done);
            return;
        }
        QVERIFY(*done);
        QCOMPARE(started.size(), 1);
        QCOMPARE(started[0][0], passed);
        QCOMPARE(started[0][1], segment == u"-" ? QString("structure_and_data") : segment);
        QCOMPARE(overlaysAtStart, 0);  // the dialog had closed itself
    }

    void failingPickerChangesNothing() {
        // An exception from the picker must end at the Browse button: the field keeps its path, no
        // notice appears and the dialog still closes normally. The start callback may be null here
        // as OK is never pressed.
        picker_->fails = true;
        QCoro::Task<> running = showExportDialog(content(), "/kept", false, nullptr, {"t"});
        Q_UNUSED(running);
        settle();
        click("export_browse");
        QCOMPARE(find<QLineEdit>("export_save_path")->text(), QString("/kept"));
        QVERIFY(notice().isEmpty());
        QCOMPARE(picker_->titles, QStringList{"Save Path"});
        pressEscape();  // the export dialog closes on Escape
        QVERIFY(openOverlays(window_.get()).isEmpty());
    }

    void defaultSavePathComesFromTheScope() {
        blockingWait(scope_->updateDefaultSavePath(QString("  /from/settings ")));
        // The accessor returns the stored text with its blanks; the trimming is done by the
        // dialog, as the field shows below.
        QCOMPARE(exportDefaultSavePath(), QString("  /from/settings "));
        const QString ids = makeUiTableId("t1", "5");
        auto done = startExport({ids}, {"shop.t1"});
        QCOMPARE(find<QLineEdit>("export_save_path")->text(), QString("/from/settings"));
        click("export_cancel");
        QVERIFY(*done);
        QVERIFY(api_->exports.isEmpty());
        // The preference is stored and would otherwise still be there when the next case builds
        // its AppScope.
        blockingWait(scope_->updateDefaultSavePath(std::nullopt));
        QCOMPARE(exportDefaultSavePath(), QString());
    }

    void noTablesOpensNothing() {
        // Without tables the flow ends at once, so the flag is set although no dialog was ever
        // answered.
        auto done = startExport({}, {});
        QVERIFY(*done);
        QVERIFY(openOverlays(window_.get()).isEmpty());
    }

    // ---- export progress

    void progressDialogEndsInItsView_data() {
        QTest::addColumn<QVariantMap>("result");
        QTest::addColumn<QString>("failure");  // "": success; "api", "state"
        QTest::addColumn<QString>("shownPath");
        QTest::addColumn<QString>("shownError");
        // When both are given, `directory` is shown and `path` is ignored.
        QTest::newRow("directory") << QVariantMap{{"directory", "/s/shop"}, {"path", "/s/p"}} << ""
                                   << "/s/shop"
                                   << "";
        QTest::newRow("path only") << QVariantMap{{"path", "/s/one.sql"}} << ""
                                   << "/s/one.sql"
                                   << "";
        // With neither key in the result, the folder the user chose, /save, is shown.
        QTest::newRow("neither") << QVariantMap{} << ""
                                 << "/save"
                                 << "";
        // The text of a RecoveryApiException is shown as it is, while the StateError of the next
        // row comes with "Bad state: " in front.
        QTest::newRow("service failure") << QVariantMap{} << "api"
                                         << ""
                                         << "部分表未能生成 SQL 文件，导出已取消。";
        QTest::newRow("other failure") << QVariantMap{} << "state"
                                       << ""
                                       << "Bad state: 所选表必须属于同一任务";
    }
    void progressDialogEndsInItsView() {
        QFETCH(QVariantMap, result);
        QFETCH(QString, failure);
        QFETCH(QString, shownPath);
        QFETCH(QString, shownError);
        const QString taskLogs = root_ + "/tasks/5/logs";
        // Opens the log of task 5, the task of both table ids, so that the dialog's lines can be
        // looked for there as well as in the log of the work root.
        TaskLogger::openForTask(root_, "5");
        ScriptedApi::Export script;
        // Two reports, so the label must show the later one. A success then moves the bar on to
        // 100, whereas a failure leaves it at 96.
        script.percents = {37, 96};
        script.hold = true;
        script.result = result;
        if (failure == u"api") {
            script.fail = [] {
                throw RecoveryApiException("部分表未能生成 SQL 文件，导出已取消。");
            };
        } else if (failure == u"state") {
            script.fail = [] { throw StateError("所选表必须属于同一任务"); };
        }
        api_->scripted = script;
        const QStringList ids{makeUiTableId("t1", "5"), makeUiTableId("t2", "5")};
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running =
            flag(showExportProgressDialog(content(), *api_, "data_only", true, "/save", ids), done);
        Q_UNUSED(running);
        settle();
        auto* body = find<ExportProgressBody>("export_progress");
        QVERIFY(body);
        QCOMPARE(dialogTitle(), QString("导出中"));
        QCOMPARE(find<QLabel>("export_percent")->text(), QString("96%  正在生成 SQL 文件…"));
        QVERIFY(!find<QToolButton>("dialog_close")->isVisible());
        QVERIFY(!find<QPushButton>("export_close")->isVisible());
        // Escape and the hidden close buttons are the ways out; while the export runs, none of
        // them may end the dialog.
        pressEscape();  // cannot be closed while running
        QVERIFY(!*done);
        QCOMPARE(openOverlays(window_.get()).size(), 1);
        api_->exportGate.release();
        settle();
        QVERIFY(body->finished());
        QVERIFY(find<QPushButton>("export_close")->isVisible());
        if (failure.isEmpty()) {
            QCOMPARE(dialogTitle(), QString("导出完成"));
            QCOMPARE(find<QLabel>("export_output_path")->text(), shownPath);
            QVERIFY(find<QLabel>("export_output_path")->textInteractionFlags() &
                    Qt::TextSelectableByMouse);
            QCOMPARE(body->percent(), 100.0);
        } else {
            QCOMPARE(dialogTitle(), QString("导出失败"));
            QCOMPARE(find<QLabel>("export_error")->text(), shownError);
            QCOMPARE(body->percent(), 96.0);
        }
        click("export_close");
        QVERIFY(*done);
        blockingWait(TaskLogger::closeLoggersUnder(root_));
        // Both logs must hold the start line and the line of the outcome.
        for (const QString& folder : {root_ + "/logs", taskLogs}) {
            const QString log = readLog(folder);
            QVERIFY2(log.contains("[INFO] ui.export start tables=2 path=/save type=data_only"),
                     qPrintable(folder + ": " + log));
            if (failure.isEmpty()) {
                QVERIFY2(log.contains("[INFO] ui.export done path=" + shownPath), qPrintable(log));
            } else {
                QVERIFY2(log.contains("[ERROR] ui.export failed: " + shownError), qPrintable(log));
            }
        }
        // One call with the arguments unchanged and the ids in the order they were given.
        QCOMPARE(api_->exports.size(), 1);
        QCOMPARE(api_->exports[0], QStringList({"data_only", "/save"}) + ids);
    }

    void percentTextFollowsReports_data() {
        QTest::addColumn<QList<double>>("reports");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("indeterminate");
        QTest::newRow("none yet") << QList<double>{} << "0%" << true;
        QTest::newRow("37") << QList<double>{37} << "37%  正在生成 SQL 文件…" << false;
        // The last report counts and is rounded to the nearest whole number: 41.6 shows as 42%.
        QTest::newRow("rounded") << QList<double>{12.5, 41.6} << "42%  正在生成 SQL 文件…" << false;
        QTest::newRow("clamped high") << QList<double>{140} << "100%  正在生成 SQL 文件…" << false;
        // -3 is raised to 0. The stage text appears because a report did arrive, but the bar stays
        // indeterminate since there is no progress to draw.
        QTest::newRow("clamped low") << QList<double>{-3} << "0%  正在生成 SQL 文件…" << true;
    }
    void percentTextFollowsReports() {
        QFETCH(QList<double>, reports);
        QFETCH(QString, shown);
        QFETCH(bool, indeterminate);
        ScriptedApi::Export script;
        script.percents = reports;
        // Keeps the dialog in its running view for the checks; the case never releases it and
        // leaves that to cleanup().
        script.hold = true;
        api_->scripted = script;
        QCoro::Task<> running = showExportProgressDialog(content(), *api_, "structure_and_data",
                                                         true, "/save", {makeUiTableId("t", "5")});
        Q_UNUSED(running);
        settle();
        QCOMPARE(find<QLabel>("export_percent")->text(), shown);
        auto* bar = find<QProgressBar>("export_bar");
        // A QProgressBar whose minimum and maximum are both 0 draws a busy indicator, so a maximum
        // of 0 marks the indeterminate state.
        QCOMPARE(bar->maximum() == 0, indeterminate);
    }

    void tablesOfTwoTasksFailOnTheService() {
        // No export is scripted here, so the request reaches the service's own exportTables(). The
        // tasks must be in the session store for it to find that the two tables belong to
        // different ones.
        addRunTask("5", "t1");
        addRunTask("6", "t1");
        const QStringList ids{makeUiTableId("t1", "5"), makeUiTableId("t1", "6")};
        auto done = startExport(ids, {"a", "b"});
        find<QLineEdit>("export_save_path")->setText(temp_.path() + "/save");
        click("export_ok");
        // Waits by repeated checks, as the real service may need more turns of the event loop than
        // settle() gives.
        QTRY_VERIFY(find<ExportProgressBody>("export_progress") &&
                    find<ExportProgressBody>("export_progress")->finished());
        QCOMPARE(find<QLabel>("export_error")->text(),
                 QString("Bad state: 所选表必须属于同一任务"));
        QCOMPARE(dialogTitle(), QString("导出失败"));
        click("export_close");
        QVERIFY(*done);
        blockingWait(TaskLogger::closeLoggersUnder(root_));
        QVERIFY(readLog(root_ + "/logs")
                    .contains("[ERROR] ui.export failed: Bad state: 所选表必须属于同一任务"));
    }

    void longErrorKeepsEightLines() {
        ScriptedApi::Export script;
        // One long line without breaks, so every line break in the shown text comes from the
        // dialog.
        script.fail = [] { throw RecoveryApiException(QString(3000, u'错')); };
        api_->scripted = script;
        QCoro::Task<> running =
            showExportProgressDialog(content(), *api_, "data_only", true, "/s", {"zediz::5::t"});
        Q_UNUSED(running);
        settle();
        const QString shown = find<QLabel>("export_error")->text();
        // Seven breaks make eight lines, and the ellipsis at the end marks the cut.
        QCOMPARE(shown.count(u'\n'), 7);
        QVERIFY(shown.endsWith(u'…'));
        QVERIFY(shown.size() < 3000);
    }

    void exportScreenshots_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh") << true;
        QTest::newRow("en") << false;
    }
    void exportScreenshots() {
        QFETCH(bool, chinese);
        const QString lang = chinese ? "zh" : "en";
        shell_->isChinese = chinese;
        blockingWait(scope_->updateDefaultSavePath(QString("/home/user/exports")));
        auto done = startExport({makeUiTableId("t1", "5"), makeUiTableId("t2", "5")},
                                {"shop.orders", "shop.客户资料"});
        saveScreenshot(window_.get(), "export_dialog_" + lang);
        // The empty field is refused first, for the picture of the validator; the same dialog is
        // then filled in and accepted.
        find<QLineEdit>("export_save_path")->clear();
        click("export_ok");
        saveScreenshot(window_.get(), "export_dialog_invalid_" + lang);
        find<QLineEdit>("export_save_path")->setText("/home/user/exports");
        ScriptedApi::Export script;
        script.percents = {37};
        script.hold = true;
        script.result = {{"directory", "/home/user/exports/恢复任务"}};
        api_->scripted = script;
        click("export_ok");
        saveScreenshot(window_.get(), "export_running_" + lang);
        api_->exportGate.release();
        settle();
        saveScreenshot(window_.get(), "export_done_" + lang);
        click("export_close");
        QVERIFY(*done);
        // The same script is used again. Its result is still set but no longer matters, because
        // `fail` throws before it is returned.
        script.hold = false;
        script.fail = [] { throw RecoveryApiException("Bad state: 所选表必须属于同一任务"); };
        api_->scripted = script;
        QCoro::Task<> failing =
            showExportProgressDialog(content(), *api_, "data_only", chinese, "/s", {"zediz::5::t"});
        Q_UNUSED(failing);
        settle();
        saveScreenshot(window_.get(), "export_failed_" + lang);
        blockingWait(scope_->updateDefaultSavePath(std::nullopt));
    }

    // ---- history: follow-up

    void followUpOptionsKeepReopenedTasks_data() {
        // The rule behind the rows: an opened task that was not restored goes to the scope
        // selection whatever its status; a restored one gets no dialog when finished, the
        // selection when awaiting it, and polling otherwise. The status is compared without regard
        // to case.
        QTest::addColumn<QVariantMap>("result");  // empty: no result
        QTest::addColumn<QString>("dialog");      // "-" none, else "<start>/<discard>"
        const auto opened = [](const char* status, bool restored) {
            return QVariantMap{{"session_id", "9"}, {"status", status}, {"restored", restored}};
        };
        QTest::newRow("no result") << QVariantMap{} << "-";
        QTest::newRow("empty session")
            << QVariantMap{{"session_id", ""}, {"status", "scan_ready"}} << "-";
        QTest::newRow("restored finished") << opened("finished", true) << "-";
        QTest::newRow("restored FINISHED") << opened("FINISHED", true) << "-";
        QTest::newRow("restored scan_ready") << opened("scan_ready", true) << "poll/keep";
        QTest::newRow("restored recovering") << opened("Recovering", true) << "poll/keep";
        QTest::newRow("restored awaiting") << opened("awaiting_selection", true) << "scope/keep";
        QTest::newRow("not restored finished") << opened("finished", false) << "scope/keep";
        QTest::newRow("not restored scan_ready") << opened("scan_ready", false) << "scope/keep";
        // A missing `restored` counts as false, which leads to the scope selection.
        QTest::newRow("no status, no restored") << QVariantMap{{"session_id", "9"}} << "scope/keep";
    }
    void followUpOptionsKeepReopenedTasks() {
        QFETCH(QVariantMap, result);
        QFETCH(QString, dialog);
        // An empty map in the table is passed on as "no result", not as a result without keys.
        const std::optional<RecoveryProgressOptions> options =
            historyFollowUpOptions(result.isEmpty() ? std::nullopt : std::optional(result));
        if (dialog == u"-") {
            QVERIFY(!options);
            return;
        }
        QVERIFY(options);
        // Only the part before the slash is read here. "keep" is the same in every row with a
        // dialog, and the next line checks it for all of them: a reopened task must never be
        // discarded on cancel.
        QCOMPARE(options->startAtScopeSelection, dialog.startsWith("scope"));
        QVERIFY(!options->discardOnCancel);
        QVERIFY(options->showPercentages);
    }

    // A reopened task waiting for its selection: the scope dialog at once over every table,
    // without Cancel; dismissed, the progress dialog closes and the task stays as it was.
    void dismissedScopeKeepsReopenedTask() {
        const QString path = addPastTask("12", "waiting one", "awaiting_selection");
        api_->openAnswer = QVariantMap{{"id", "12"},
                                       {"session_id", "12"},
                                       {"status", "awaiting_selection"},
                                       {"restored", true}};
        // Reaches the dialog through ScriptedApi::getTask() and gives the scope dialog three
        // tables to offer.
        api_->entry = entryOfTables("12", 3);
        auto done = startHistory({});
        QTRY_VERIFY(row(path));
        clickOpen(path);
        settle();
        QTRY_VERIFY(find<QWidget>("table_scope") && find<QWidget>("table_scope")->isVisible());
        QVERIFY(!history());
        QCOMPARE(api_->opened, QStringList{path});
        // Either form will do: the button may be left out or merely hidden.
        QVERIFY(!find<QPushButton>("progress_cancel") ||
                !find<QPushButton>("progress_cancel")->isVisible());
        saveScreenshot(window_.get(), "history_reopened_scope_zh");
        // Escape leaves the scope dialog alone; its close button dismisses it, unasked.
        pressEscape();
        QCoreApplication::processEvents();
        QVERIFY(find<QWidget>("table_scope") && find<QWidget>("table_scope")->isVisible());
        // The progress dialog beneath has a close button of the same name, so the search starts
        // from the scope dialog's own frame instead of using find().
        find<QWidget>("table_scope")
            ->parentWidget()
            ->findChild<QToolButton*>("dialog_close")
            ->click();
        QTRY_VERIFY(*done);
        QVERIFY(openOverlays(window_.get()).isEmpty());
        QCOMPARE(api_->cancelCalls, 0);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(QFileInfo::exists(root_ + "/tasks/12/tessivo_meta.json"));
        // One opened task whose selection was dismissed still gives two change calls, the same
        // number as for a finished one in busyWhileOpening.
        QCOMPARE(changes_, 2);
    }

    // ---- history: the dialog

    void listShowsStatesAndCounts() {
        const QString a = addPastTask("3", "older", "finished");
        const QString b = addPastTask("7", "newer", "finished");
        const QString c = addPastTask("9", "cancelled one", "cancelled");
        // Given in upper case, the path must still mark task 3 as open in the tree.
        auto done = startHistory({a.toUpper()});
        QTRY_VERIFY(history() && !history()->loading());
        // The last added task is on top: 9, 7, 3.
        QCOMPARE(rowIds(), QStringList({"9", "7", "3"}));
        QVERIFY(row(a)->openInTree);
        QVERIFY(!row(b)->openInTree);
        QVERIFY(row(c)->cannotLoad && !row(a)->cannotLoad);
        QVERIFY(!row(c)->openEnabled);
        QVERIFY(row(a)->openEnabled);
        QCOMPARE(row(b)->title, QString("newer"));
        // The place of the Open button still takes the click, but it must neither open the task
        // nor fall through to the row and tick it.
        clickOpen(c);  // not loadable: the Open area does nothing
        QVERIFY(api_->opened.isEmpty());
        QVERIFY(!row(c)->ticked);
        QCOMPARE(find<QLabel>("history_count")->text(), QString("已选 0 / 3"));
        QVERIFY(!find<QPushButton>("history_delete")->isEnabled());
        QVERIFY(!find<QPushButton>("history_load")->isEnabled());
        // A cancelled task can be ticked for deletion, but alone it leaves Load disabled.
        tick(c);  // not loadable: delete only
        QVERIFY(find<QPushButton>("history_delete")->isEnabled());
        QVERIFY(!find<QPushButton>("history_load")->isEnabled());
        click("history_invert");
        // The selection comes in the order of the list, not in the order of ticking: with only 9
        // ticked, inverting gives 7 and then 3.
        QCOMPARE(history()->selectedPaths(), QStringList({b, a}));
        QVERIFY(find<QPushButton>("history_load")->isEnabled());
        click("history_invert");
        QCOMPARE(history()->selectedPaths(), QStringList({c}));
        click("history_select_all");
        QCOMPARE(find<QLabel>("history_count")->text(), QString("已选 3 / 3"));
        click("history_invert");
        QVERIFY(history()->selectedPaths().isEmpty());
        // A click on the row itself ticks it.
        clickRow(b);
        QCOMPARE(history()->selectedPaths(), QStringList({b}));
        QVERIFY(row(b)->ticked);
        click("history_select_none");
        QVERIFY(history()->selectedPaths().isEmpty());
        saveScreenshot(window_.get(), "history_list_zh");
        click("history_close");
        QVERIFY(*done);
    }

    void openInTreeIsRecognised_data() {
        QTest::addColumn<QString>("given");  // %1: the real path
        QTest::addColumn<bool>("open");
        QTest::newRow("same") << "%1" << true;
        QTest::newRow("other case") << "%U" << true;
        QTest::newRow("doubled slashes") << "%S" << true;
        QTest::newRow("dot segment") << "%D" << true;
        QTest::newRow("other task") << "/elsewhere/task.db" << false;
        QTest::newRow("empty") << "" << false;
    }
    void openInTreeIsRecognised() {
        QFETCH(QString, given);
        QFETCH(bool, open);
        const QString path = addPastTask("4", "t", "finished");
        QString shown = given;
        // The markers stand for forms of the real path, which is not known until the case runs.
        // For /r/tasks/4/task.db, %S becomes /r//tasks//4/task.db and %D becomes
        // /r/tasks/./4/task.db.
        shown.replace("%1", path).replace("%U", path.toUpper());
        shown.replace("%S", QString(path).replace("/tasks/", "//tasks//"));
        shown.replace("%D", QString(path).replace("/tasks/", "/tasks/./"));
        auto done = startHistory({shown});
        QTRY_VERIFY(history() && !history()->loading());
        QCOMPARE(history()->isOpenInTaskTree(path), open);
        QCOMPARE(row(path)->openInTree, open);
        // An empty path never counts as open, not even in the row where the list of open paths
        // holds an empty one.
        QVERIFY(!history()->isOpenInTaskTree(""));
    }

    void deleteSkipsTasksInTheTree_data() {
        QTest::addColumn<QStringList>("ticked");  // task ids
        QTest::addColumn<QStringList>("inTree");
        QTest::addColumn<bool>("english");
        QTest::addColumn<QString>("confirmation");  // "" for none
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("left");  // listed afterwards
        QTest::addColumn<QStringList>("stillTicked");
        // Tasks 1 and 2 are ticked and 1 is open in the tree. The question counts just the one
        // that will go, task 2 is deleted, and 1 stays listed and ticked.
        QTest::newRow("one of two in tree, en")
            << QStringList{"1", "2"} << QStringList{"1"} << true
            << "Delete 1 selected recovery database(s)?\nThis cannot be undone."
            << "Deleted（1 item(s) open in task tree were skipped）" << QStringList{"3", "1"}
            << QStringList{"1"};
        QTest::newRow("one of two in tree, zh")
            << QStringList{"1", "2"} << QStringList{"1"} << false
            << "确定删除所选的 1 个历史恢复库？\n删除后无法恢复。"
            << "已删除（有 1 项已在任务树中打开，已跳过）" << QStringList{"3", "1"}
            << QStringList{"1"};
        QTest::newRow("none in tree") << QStringList{"3", "2"} << QStringList{} << false
                                      << "确定删除所选的 2 个历史恢复库？\n删除后无法恢复。"
                                      << "已删除" << QStringList{"1"} << QStringList{};
        // With nothing left to delete, no question is asked; the notice alone explains why.
        QTest::newRow("all in tree") << QStringList{"1"} << QStringList{"1"} << false << ""
                                     << "所选恢复库均在任务树中打开，无法删除"
                                     << QStringList{"3", "2", "1"} << QStringList{"1"};
        QTest::newRow("nothing ticked")
            << QStringList{} << QStringList{} << true << ""
            << "Select at least one task" << QStringList{"3", "2", "1"} << QStringList{};
    }
    void deleteSkipsTasksInTheTree() {
        QFETCH(QStringList, ticked);
        QFETCH(QStringList, inTree);
        QFETCH(bool, english);
        QFETCH(QString, confirmation);
        QFETCH(QString, message);
        QFETCH(QStringList, left);
        QFETCH(QStringList, stillTicked);
        QHash<QString, QString> paths;
        for (const char* id : {"1", "2", "3"}) {
            paths[id] = addPastTask(id, QString("task %1").arg(id), "finished");
        }
        QStringList openPaths;
        for (const QString& id : inTree) openPaths << paths[id];
        shell_->isChinese = !english;
        auto done = startHistory(openPaths);
        QTRY_VERIFY(history() && !history()->loading());
        if (ticked.isEmpty()) {
            QVERIFY(!find<QPushButton>("history_delete")->isEnabled());
            // The button is disabled without a tick, so the method is called directly to reach its
            // own check for an empty selection.
            QCoro::Task<> deleting = history()->deleteSelected();
            Q_UNUSED(deleting);
            settle();
        } else {
            for (const QString& id : ticked) tick(paths[id]);
            click("history_delete");
        }
        if (!confirmation.isEmpty()) {
            // The history dialog and the question above it. The text is then looked for among the
            // labels of the upper one and must match completely, line break included.
            QCOMPARE(openOverlays(window_.get()).size(), 2);
            bool found = false;
            for (QLabel* label : openOverlays(window_.get()).last()->findChildren<QLabel*>()) {
                if (label->text() == confirmation) found = true;
            }
            QVERIFY2(found, qPrintable(confirmation));
            if (english) saveScreenshot(window_.get(), "history_delete_confirm_en");
            QPushButton* confirm = nullptr;
            for (QPushButton* button :
                 openOverlays(window_.get()).last()->findChildren<QPushButton*>()) {
                if (button->text() == (english ? "Delete" : "删除")) confirm = button;
            }
            QVERIFY(confirm);
            confirm->click();
            settle();
        } else {
            QCOMPARE(openOverlays(window_.get()).size(), 1);
        }
        QCOMPARE(notice(), message);
        QCOMPARE(rowIds(), left);
        QStringList tickedNow;
        // A lookup from value to key: the selected path is turned back into the task id used in
        // the table.
        for (const QString& path : history()->selectedPaths()) tickedNow << paths.key(path);
        QCOMPARE(tickedNow, stillTicked);
        for (const char* id : {"1", "2", "3"}) {
            // Folders may disappear a little after the notice, hence the repeated check. For the
            // skipped and unticked tasks it makes sure that their folders are still there.
            QTRY_COMPARE(QFileInfo::exists(root_ + "/tasks/" + id), left.contains(id));
        }
        Q_UNUSED(done);
    }

    void failedDeletionReloadsOnce() {
        const QString a = addPastTask("1", "a", "finished");
        const QString b = addPastTask("2", "b", "finished");
        auto done = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        tick(a);
        tick(b);
        // Removed after the ticks and without a reload, so the dialog still lists task 2 when the
        // deletion starts. Task 1 can be deleted; one failure is enough for the failure notice.
        QVERIFY(QDir(root_ + "/tasks/2").removeRecursively());  // gone already: answers false
        click("history_delete");
        QPushButton* confirm = nullptr;
        for (QPushButton* button : openOverlays(window_.get()).last()->findChildren<QPushButton*>())
            if (button->text() == "删除") confirm = button;
        QVERIFY(confirm);
        // Taken just before the confirmation, so that only the calls of the deletion are counted.
        const int before = changes_;
        confirm->click();
        QTRY_COMPARE(notice(), QString("删除失败"));
        // The reload after the failure drops both rows, the deleted one and the one that was
        // already gone.
        QVERIFY(rowIds().isEmpty());
        QVERIFY(find<QLabel>("history_empty"));
        QCOMPARE(changes_, before + 2);
        saveScreenshot(window_.get(), "history_empty_zh");
        Q_UNUSED(done);
    }

    void reloadDropsTicksOfGoneTasks() {
        const QString a = addPastTask("1", "a", "finished");
        const QString b = addPastTask("2", "b", "finished");
        auto done = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        tick(a);
        tick(b);
        QCOMPARE(find<QLabel>("history_count")->text(), QString("已选 2 / 2"));
        // The folder goes behind the dialog's back. A tick left on it would keep the count at 2
        // and offer a missing task for deletion.
        QVERIFY(QDir(root_ + "/tasks/1").removeRecursively());
        QCoro::Task<> loading = history()->loadHistory();
        Q_UNUSED(loading);
        QTRY_VERIFY(!history()->loading());
        QCOMPARE(history()->selectedPaths(), QStringList{b});
        QCOMPARE(find<QLabel>("history_count")->text(), QString("已选 1 / 1"));
        Q_UNUSED(done);
    }

    void busyWhileOpening_data() {
        QTest::addColumn<QString>("outcome");  // "fail" or "close"
        QTest::newRow("open fails") << "fail";
        QTest::newRow("finished task") << "close";
    }
    void busyWhileOpening() {
        QFETCH(QString, outcome);
        const QString a = addPastTask("1", "a", "finished");
        const QString b = addPastTask("2", "b", "finished");
        // Keeps the open suspended so that the busy state can be examined; the outcome set below
        // takes effect after the release.
        api_->holdOpens = true;
        if (outcome == u"fail") {
            api_->openFails = [] { throw RecoveryApiException("task_version_mismatch: 15"); };
        } else {
            api_->openAnswer =
                QVariantMap{{"session_id", "2"}, {"status", "finished"}, {"restored", true}};
        }
        auto done = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        tick(a);
        click("history_select_all");
        // b is now held at openGate and the whole dialog is busy, though only b's row shows that
        // it is being opened.
        clickOpen(b);
        QVERIFY(history()->busy());
        QVERIFY(row(b)->opening);
        QVERIFY(!row(a)->opening);
        QVERIFY(!row(a)->openEnabled && !row(b)->openEnabled);
        QVERIFY(!row(a)->tickEnabled && !row(b)->tickEnabled);
        for (const char* name : {"history_select_all", "history_invert", "history_select_none",
                                 "history_delete", "history_close", "history_load"}) {
            QVERIFY2(!find<QPushButton>(name)->isEnabled(), name);
        }
        QVERIFY(!find<QToolButton>("dialog_close")->isEnabled());
        saveScreenshot(window_.get(), "history_busy_zh");
        pressEscape();
        QVERIFY(history());
        clickRow(a);
        tick(a);
        clickOpen(a);
        QCOMPARE(history()->selectedPaths().size(), 2);
        // The click on a's Open while b was held must not have started a second open.
        QCOMPARE(api_->opened, QStringList{b});
        api_->openGate.release();
        settle();
        if (outcome == u"fail") {
            QVERIFY(history());
            QVERIFY(!history()->busy());
            // The notice holds the display form of the error, made by the same function as in the
            // dialogs, and not the raw exception text.
            QCOMPARE(notice(),
                     errorTextForDisplay(RecoveryApiException("task_version_mismatch: 15"), true));
            QVERIFY(row(a)->openEnabled && !row(b)->opening);
            // A failed open keeps the ticks, so the user can try again or delete.
            QCOMPARE(history()->selectedPaths().size(), 2);
            pressEscape();  // not busy: Escape closes
        }
        QTRY_VERIFY(*done);
        QVERIFY(openOverlays(window_.get()).isEmpty());
        QCOMPARE(api_->opened, QStringList{b});
        // Nothing was opened in the failing row, so the shell is not told of a change.
        QCOMPARE(changes_, outcome == u"fail" ? 0 : 2);
    }

    void loadSelectedOpensEachInTurn() {
        const QString a = addPastTask("1", "a", "finished");
        const QString b = addPastTask("2", "b", "finished");
        const QString c = addPastTask("3", "c", "cancelled");
        // Both opens get this answer. A restored and finished task has no follow-up dialog, so the
        // second open follows without any input.
        api_->openAnswer =
            QVariantMap{{"session_id", "2"}, {"status", "finished"}, {"restored", true}};
        auto done = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        tick(c);
        tick(b);
        tick(a);
        // The cancelled task is ticked but left out, and the rest follow the order of the list
        // although b was ticked before a only by chance of this case.
        QCOMPARE(history()->loadableSelection(), QStringList({b, a}));
        click("history_load");
        QTRY_VERIFY(*done);
        QCOMPARE(api_->opened, QStringList({b, a}));
        QCOMPARE(changes_, 2);
    }

    void loadFailureShowsItsText() {
        // Makes the listing throw. Loading must still end, with the error's display text in place
        // of the rows and nothing to delete.
        api_->listFails = true;
        auto done = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        QVERIFY(find<QLabel>("history_error"));
        QCOMPARE(
            find<QLabel>("history_error")->text(),
            errorTextForDisplay(FileSystemError("Directory listing failed", "/x/tasks", 13), true));
        QVERIFY(!find<QPushButton>("history_delete")->isEnabled());
        saveScreenshot(window_.get(), "history_error_zh");
        Q_UNUSED(done);
    }

    void historyScreenshots_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh") << true;
        QTest::newRow("en") << false;
    }
    void historyScreenshots() {
        QFETCH(bool, chinese);
        const QString lang = chinese ? "zh" : "en";
        shell_->isChinese = chinese;
        const QString a = addPastTask("11", "订单库恢复", "finished");
        addPastTask("12",
                    "A task with a rather long name that does not fit in one line of the "
                    "History dialog at all",
                    "awaiting_selection");
        addPastTask("13", "cancelled", "cancelled");
        auto done = startHistory({a});
        QTRY_VERIFY(history() && !history()->loading());
        tick(a);
        saveScreenshot(window_.get(), "history_" + lang);
        click("history_close");
        QVERIFY(*done);
        // The first dialog is closed by now; with the folders gone, the second one shows the empty
        // list in the same language.
        for (const char* id : {"11", "12", "13"}) QDir(root_ + "/tasks/" + id).removeRecursively();
        auto again = startHistory({});
        QTRY_VERIFY(history() && !history()->loading());
        saveScreenshot(window_.get(), "history_empty_" + lang);
        Q_UNUSED(again);
    }
};

// QTEST_MAIN creates the QApplication that widgets need and calls initMain() before it, so the
// private configuration folder is in place before any setting is read.
QTEST_MAIN(ExportHistoryTest)
#include "export_history_test.moc"
