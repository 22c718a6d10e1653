// The main shell over the real engine: two recovery tasks on copies of fixture clusters,
// followed by the poll until table selection; their databases and tables as the engine's
// tables document lists them; ticks, the table menu's flows, and the delete of a task with its
// folder.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "shell_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/shell/main_shell.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/screens/shell/task_list_panel.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace varnholt::ui;
using varnholt::test::FlowCall;
using varnholt::test::RecordingFlows;

namespace {

// Records the poll's pauses and shortens them to one turn; every other pause (the service's
// retries while the engine closes a task's files) takes its real time.
class PollRecordingTiming : public varnholt::test::RecordingTiming {
  public:
    // Polls are told from other pauses by their length alone, so a pause of exactly kPollMs counts
    // as a poll whoever asks for it. Only that branch goes through RecordingTiming.
    QCoro::Task<> pause(int ms) override {
        if (ms == MainShell::kPollMs) {
            QCoro::Task<> turn = RecordingTiming::pause(ms);
            co_await turn;
            co_return;
        }
        // The qualified call steps over the recording base class, so this wait leaves no entry
        // behind and really lasts ms milliseconds.
        QCoro::Task<> waiting = Timing::pause(ms);
        co_await waiting;
    }
};

// Keeps the text of a failed delete for the test's message.
class DeleteRecordingApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // Stays empty unless a delete throws; deleteRemovesTheTaskAndItsFolder prints it when a notice
    // is showing.
    QString failure;
    // The base call is awaited inside the try because a coroutine's exception surfaces at the
    // co_await. It is rethrown unchanged, so the shell meets the same failure it would without
    // this class.
    QCoro::Task<> deleteTask(QString taskId) override {
        try {
            QCoro::Task<> deleting = RecoveryApi::deleteTask(std::move(taskId));
            co_await deleting;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
            throw;
        }
    }
};

}  // namespace

// Qt Test runs the slots in the order they are declared, and they build on each other: the first
// lets both tasks settle, the second fetches and opens their tables, the last deletes one of them.
// The two later slots skip themselves when the tasks have not settled.
class MainShellRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // The work root, a folder inside temp_. The delete test looks below it for tasks/<id>.
    QString root_;
    std::shared_ptr<PollRecordingTiming> timing_;
    // RecordingFlows writes here through a plain pointer, so the vector has to outlive the shell;
    // it is declared before window_ and is therefore destroyed after it.
    std::vector<FlowCall> calls_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QWidget> window_;
    // The window owns the shell as its child; this pointer turns null once the window is gone.
    QPointer<MainShell> shell_;
    // Engine task ids in creation order: ids_[0] is heap_types, ids_[1] is main_road.
    QStringList ids_;
    std::shared_ptr<DeleteRecordingApi> api_;

    RecoveryService& service() { return RecoveryService::instance(); }
    // Searches the shell again on every call, so a card that has been removed is reported as
    // nullptr and not as a stale pointer. The delete test waits on exactly that.
    QWidget* card(const QString& task) {
        for (QWidget* found : shell_->findChildren<QWidget*>(QStringLiteral("task_card"))) {
            if (found->property("taskId").toString() == task) return found;
        }
        return nullptr;
    }
    // An unknown task gives an empty list, for which value(0) in the tests is nullptr.
    QList<QWidget*> databaseRows(const QString& task) {
        return card(task) ? card(task)->findChildren<QWidget*>(QStringLiteral("database_row"))
                          : QList<QWidget*>();
    }
    // Sends press and release to the widget's centre, then runs the pending events once, so that
    // queued reactions have happened before the caller's next check.
    void press(QWidget* widget, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(widget, button, {}, QPoint(widget->width() / 2, widget->height() / 2));
        QTest::mouseRelease(widget, button, {}, QPoint(widget->width() / 2, widget->height() / 2));
        QCoreApplication::processEvents();
    }
    // Triggers an entry of the popup that is open now, so callers first wait for
    // activePopupWidget(). A failed check here returns from this helper only; the calling slot
    // carries on with the failure recorded.
    void choose(const QString& action) {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(menu);
        for (QAction* each : menu->actions()) {
            if (each->objectName() == action) {
                // The menu is hidden first, so whatever the action opens does not compete with it
                // as the active popup.
                menu->hide();
                each->trigger();
                return;
            }
        }
        QFAIL(qPrintable(action));
    }
    // The listable tables of each database of a task, in document order.
    QMap<QString, QList<TableRecord>> listable(const QString& task) {
        QMap<QString, QList<TableRecord>> byDatabase;
        const QJsonObject document = service().loadTablesJson(task.toLongLong());
        for (const TableRecord& record : RecoveryService::tableRecords(document))
            byDatabase[record.databaseName].append(record);
        return byDatabase;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        // The work root is set and checked before the service is initialized, so that the engine's
        // files land inside the temporary folder.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        timing_ = std::make_shared<PollRecordingTiming>();
        // Installed before the shell exists, so that the shell's first poll pause is already
        // recorded.
        Timing::install(timing_);
        blockingWait(service().initialize());
        scope_ = std::make_unique<AppScope>(std::nullopt);
        applyTheme(*qApp, false);
        for (const char* cluster : {"heap_types", "main_road"}) {
            const QString copy = temp_.path() + "/" + cluster;
            QVERIFY2(varnholt::test::copyCluster(cluster, copy), cluster);
            // Both tasks are in the session store before MainShell is built. An empty id means the
            // creation failed, and the engine's last error becomes the message.
            const QString id = varnholt::test::createRecoveryTask(
                *service().sessionStore(), QString::fromLatin1(cluster), {copy});
            QVERIFY2(!id.isEmpty(), qPrintable(varnholt::test::directLastError()));
            ids_.append(id);
        }
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // Shared between the shell and the test, so the failure text can still be read after the
        // shell has made the call.
        api_ = std::make_shared<DeleteRecordingApi>(service());
        shell_ = new MainShell(api_, std::make_unique<RecordingFlows>(&calls_), window_.get());
        layout->addWidget(shell_);
        window_->show();
    }
    void cleanupTestCase() {
        // The order matters: the window goes first, then the deletions it deferred are carried out
        // by hand, since no event loop runs here. Only then is pending work awaited and the engine
        // shut down. The timing is put back last because the service's retries may still pause
        // through it.
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        blockingWait(service().awaitPendingWork());
        blockingWait(RecoveryApi(service()).shutdown());
        Timing::install(nullptr);
    }

    void pollFollowsBothTasksToSelection() {
        // Both conditions are needed: an empty list with no poll running could also be the state
        // before the tasks are loaded.
        QTRY_VERIFY_WITH_TIMEOUT(shell_->entries().size() == 2 && !shell_->pollRunning(), 240000);
        for (const TaskListEntry& entry : shell_->entries()) {
            // Only this exact engine message leads to a skip; a task that failed for another
            // reason reaches the comparison below and fails the test.
            if (entry.status == u"failed" && service().bridge().lastError().message() ==
                                                 u"catalog rebuild is not available yet") {
                QSKIP("the engine's catalog rebuild is still the placeholder");
            }
            QCOMPARE(entry.status, QStringLiteral("awaiting_selection"));
        }
        // A poll pause takes a single turn here, so a poll still running would add entries during
        // the 50 ms of event loop. An unchanged count shows that it has stopped.
        const size_t pauses = timing_->pausesOf(MainShell::kPollMs).size();
        QTest::qWait(50);
        QCOMPARE(timing_->pausesOf(MainShell::kPollMs).size(), pauses);
    }

    void databasesAndTablesAsTheDocumentLists() {
        if (shell_->entries().size() != 2 || shell_->pollRunning()) QSKIP("no settled tasks");
        int total = 0;
        for (const QString& task : ids_) {
            const auto byDatabase = listable(task);
            press(card(task)->findChild<QWidget*>("task_header"));
            // Pressing the header starts the fetch; the rows are compared only after the task has
            // left loadingTaskIds.
            QTRY_VERIFY(!shell_->taskList()->loadingTaskIds().contains(task));
            for (QWidget* row : databaseRows(task)) {
                const QString name = row->findChild<QLabel*>("database_name")->text();
                QVERIFY2(byDatabase.contains(name), qPrintable(name));
                const QList<TableRecord>& records = byDatabase[name];
                // Summed over both tasks, because "select all" below is expected to tick the
                // tables of both.
                total += int(records.size());
                press(row->findChild<QWidget*>("database_line"));
                auto* list = row->findChild<TableListView*>("table_list");
                QVERIFY(list->isVisible());
                QCOMPARE(list->model()->rowCount(), int(records.size()));
                for (int i = 0; i < records.size(); ++i) {
                    QCOMPARE(
                        list->model()->index(i, 0).data(TableListModel::RawNameRole).toString(),
                        records[i].tableName);
                }
            }
        }
        // Before the fetch every database showed "（0/m）"; the fetched list holds them all.
        for (const TaskListEntry& entry : shell_->entries()) {
            // A missing count becomes -1, which no list size can equal, so it fails even for a
            // database without tables.
            for (const DatabaseNode& database : entry.databases)
                QCOMPARE(database.tableCount.value_or(-1), qint64(database.tables.size()));
        }
        press(shell_->findChild<QWidget*>("link_select_all"));
        QCOMPARE(shell_->selectedTableIds().size(), total);
        QCOMPARE(shell_->findChild<QLabel*>("status_selection")->text(),
                 QString("已选 %1 张表").arg(total));
        varnholt::test::saveScreenshot(window_.get(), "shell_real_expanded");
        // Inverting a complete selection has to leave nothing ticked.
        press(shell_->findChild<QWidget*>("link_invert"));
        QVERIFY(shell_->selectedTableIds().isEmpty());

        // The table menu hands the flows the id with the display name, and the raw name.
        QWidget* row = databaseRows(ids_[0]).value(0);
        QVERIFY(row);
        auto* list = row->findChild<TableListView*>("table_list");
        const QModelIndex first = list->model()->index(0, 0);
        const QString id = first.data(TableListModel::UiTableIdRole).toString();
        const QString raw = first.data(TableListModel::RawNameRole).toString();
        // The press goes to the viewport, which is where an item view receives its mouse events
        // and whose coordinates visualRect uses.
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, list->visualRect(first).center());
        QTRY_VERIFY(QApplication::activePopupWidget());
        choose("menu_export_sql");
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, list->visualRect(first).center());
        QTRY_VERIFY(QApplication::activePopupWidget());
        choose("menu_table_structure");
        QCoreApplication::processEvents();
        // Looks at the last two calls from the end, so calls recorded earlier do not matter. In
        // the recorded arguments "|" stands between the table id and the name.
        QVERIFY(calls_.size() >= 2);
        QCOMPARE(calls_[calls_.size() - 2].name, QString("onTaskListExport"));
        QCOMPARE(calls_[calls_.size() - 2].args, (QStringList{id, "|", displayTableName(raw)}));
        QCOMPARE(calls_.back().name, QString("showTableStructure"));
        QCOMPARE(calls_.back().args, (QStringList{id, raw}));
    }

    void deleteRemovesTheTaskAndItsFolder() {
        if (shell_->entries().size() != 2 || shell_->pollRunning()) QSKIP("no settled tasks");
        const QString task = ids_[0];
        QWidget* row = databaseRows(task).value(0);
        auto* list = row->findChild<TableListView*>("table_list");
        const QModelIndex first = list->model()->index(0, 0);
        // With a preview of the doomed task open, the delete must also lead the shell back to "/".
        shell_->openPreview(first.data(TableListModel::UiTableIdRole).toString());
        QVERIFY(shell_->location().startsWith("/preview/"));
        QTest::mousePress(card(task)->findChild<QWidget*>("task_header"), Qt::RightButton);
        QTRY_VERIFY(QApplication::activePopupWidget());
        choose("menu_delete_task");
        QTRY_VERIFY(!varnholt::test::openOverlays(window_.get()).isEmpty());
        varnholt::test::saveScreenshot(window_.get(), "shell_real_delete_confirm");
        varnholt::test::openOverlays(window_.get())
            .first()
            ->findChild<QPushButton*>("confirm_ok")
            ->click();
        QTRY_VERIFY(!card(task));
        QCOMPARE(shell_->location(), QString("/"));
        // The card vanishes at once, but the id stays in hiddenTaskIds while the delete is under
        // way. The long limit leaves room for retries, which pause in real time.
        QTRY_VERIFY_WITH_TIMEOUT(!shell_->hiddenTaskIds().contains(task), 60000);
        auto* notice = window_->findChild<QLabel*>(QStringLiteral("notice_bar"));
        QVERIFY2(!notice || !notice->isVisible(), qPrintable(api_->failure));
        // On failure the message lists what is left in the task's folder.
        QVERIFY2(!QFileInfo::exists(root_ + "/tasks/" + task),
                 qPrintable(QDir(root_ + "/tasks/" + task)
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                                .join(',')));
        QTRY_COMPARE(shell_->entries().size(), 1);
        QCOMPARE(shell_->entries().first().id, ids_[1]);
    }
};

QTEST_MAIN(MainShellRealTest)
#include "main_shell_real_test.moc"
