// The preview page on the real engine: a recovery task on a copy of the main_road fixture
// cluster, recovered whole; in the main shell with the app's flows, a click on each table of
// the task list opens "/preview/" + its percent-encoded UI table id, and the grid shows the
// columns and cells of previewPage for that id, in order (NULL empty, TOASTed values over
// 2,048 characters cut with "…"). The input's files stay byte for byte as they were.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/preview/preview_grid.h"
#include "ui/screens/preview/preview_pane.h"
#include "ui/screens/preview/preview_values.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/main_shell.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/screens/shell/task_list_panel.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <QApplication>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>

using namespace varnholt::ui;

namespace {

// Shortens the shell's poll pauses to one turn; every other pause takes its real time.
class PollTiming : public varnholt::test::RecordingTiming {
  public:
    // Only the poll pause goes through the recording base class. The other branch names
    // Timing::pause outright, which steps over RecordingTiming's own version and really waits.
    QCoro::Task<> pause(int ms) override {
        if (ms == MainShell::kPollMs) {
            QCoro::Task<> turn = RecordingTiming::pause(ms);
            co_await turn;
            co_return;
        }
        QCoro::Task<> waiting = Timing::pause(ms);
        co_await waiting;
    }
};

// Polls for up to 2400 times 50 ms, two minutes, and stops at state 2 or at 5 and above; 3 and 4
// keep it waiting. On a timeout the last state is returned, so the caller's comparison shows where
// the task stuck. After startRecovery it relies on the task having left state 2 already, since a 2
// would end the loop at once.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        // Blocks the thread without handling events, which is fine only because both calls come
        // before the window is created.
        QThread::msleep(50);
    }
    return state;
}

// Takes the result of findChild directly: a missing widget fails the check here instead of being
// dereferenced.
void press(QWidget* widget) {
    QVERIFY(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {},
                      QPoint(widget->width() / 2, widget->height() / 2));
    QCoreApplication::processEvents();
}

}  // namespace

class PreviewRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QWidget> window_;
    QPointer<MainShell> shell_;
    QString taskId_;
    // Fingerprint of the copied cluster, taken before a task has read it.
    QMap<QString, QString> before_;
    QString data_;

    RecoveryService& service() { return RecoveryService::instance(); }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        Timing::install(std::make_shared<PollTiming>());
        blockingWait(service().initialize());
        scope_ = std::make_unique<AppScope>(std::nullopt);
        applyTheme(*qApp, false);
        // The task gets a copy inside the temporary directory, so the shared fixture is not its
        // input.
        data_ = temp_.path() + "/main_road";
        QVERIFY(varnholt::test::copyCluster("main_road", data_));
        before_ = varnholt::test::fingerprint(data_);
    }
    void cleanupTestCase() {
        // The window and its deferred deletions go before the service is drained and shut down, so
        // that no page is left to call it.
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        blockingWait(service().awaitPendingWork());
        blockingWait(RecoveryApi(service()).shutdown());
        Timing::install(nullptr);
    }

    void everyTableOfAFinishedTask() {
        RecoveryApi api(service());
        taskId_ = blockingWait(api.createRecoveryTask(QStringList{data_}, "16", data_, "main"));
        QCOMPARE(settle(service().bridge(), taskId_.toLongLong()), 2);
        const std::optional<TaskListEntry> entry = blockingWait(api.getTask(taskId_, true));
        QVERIFY(entry);
        // Ids from every database of the task; their number is also what the count of opened
        // previews must reach at the end.
        QStringList uiIds;
        for (const DatabaseNode& database : entry->databases) {
            for (const TableNode& table : database.tables) uiIds.append(table.uiTableId);
        }
        QVERIFY(!uiIds.isEmpty());
        blockingWait(api.startRecovery(taskId_, uiIds));
        QCOMPARE(settle(service().bridge(), taskId_.toLongLong()), 5);

        // Built only now, so the shell's first listing already holds the finished task and the
        // test need not follow its progress in the window.
        window_ = std::make_unique<QWidget>();
        window_->resize(1600, 900);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        shell_ =
            new MainShell(std::make_shared<RecoveryApi>(service()), makeAppFlows(), window_.get());
        layout->addWidget(shell_);
        window_->show();
        // The work root is new, so exactly one task is expected. Waiting for the poll to end as
        // well keeps the lookup of the card from running in the middle of a refresh.
        QTRY_VERIFY_WITH_TIMEOUT(shell_->entries().size() == 1 && !shell_->pollRunning(), 60000);
        QWidget* card = nullptr;
        for (QWidget* found : shell_->findChildren<QWidget*>("task_card")) {
            if (found->property("taskId").toString() == taskId_) card = found;
        }
        QVERIFY(card);
        press(card->findChild<QWidget*>("task_header"));
        // The database rows are searched for only after the task's tree has loaded.
        QTRY_VERIFY(!shell_->taskList()->loadingTaskIds().contains(taskId_));

        int opened = 0;
        bool sawLongValue = false;
        bool sawNull = false;
        for (QWidget* row : card->findChildren<QWidget*>("database_row")) {
            press(row->findChild<QWidget*>("database_line"));
            auto* list = row->findChild<TableListView*>("table_list");
            // Opening a database line shows its list first and may fill it later; the row count
            // below is meaningful only once the model is ready.
            QTRY_VERIFY(list->isVisible() && list->tableModel()->ready());
            for (int i = 0; i < list->model()->rowCount(); ++i) {
                const TableNode table = list->tableModel()->tables().at(i);
                const QRect rect = list->visualRect(list->model()->index(i, 0));
                list->scrollTo(list->model()->index(i, 0));
                const QPoint at(rect.right() - 8, rect.center().y());
                // An item view receives mouse events on its viewport, so the press and release go
                // there and not to the list itself.
                QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
                QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
                QCOMPARE(shell_->location(), "/preview/" + encodeUriComponent(table.uiTableId));
                auto* pane = shell_->currentPage()->findChild<TablePreviewPane*>("preview_pane");
                QVERIFY(pane);
                // Both conditions are needed: a pane that has stopped loading without a page has
                // nothing to compare.
                QTRY_VERIFY_WITH_TIMEOUT(!pane->loading() && pane->page(), 60000);
                QCOMPARE(*pane->tableName(), displayTableName(table.name));
                // Fetched again, apart from the pane, so the comparison covers what the pane and
                // the grid make of the engine's page.
                const PreviewPage expected =
                    blockingWait(RecoveryApi(service()).previewPage(table.uiTableId, table.name));
                const QAbstractItemModel* model = pane->grid()->model();
                // The counts are compared before the cells, so the loops stay within the model.
                QCOMPARE(model->columnCount(), int(expected.columns.size()));
                for (int c = 0; c < expected.columns.size(); ++c) {
                    QCOMPARE(model->headerData(c, Qt::Horizontal).toString(),
                             expected.columns[c].name);
                }
                if (expected.rows.isEmpty()) {
                    QTRY_VERIFY(pane->findChild<QLabel*>("preview_empty")->isVisible());
                }
                QCOMPARE(model->rowCount(), int(expected.rows.size()));
                for (int r = 0; r < expected.rows.size(); ++r) {
                    for (int c = 0; c < expected.columns.size(); ++c) {
                        // Cells are looked up by column name, not position. A row without that key
                        // yields an undefined value and is treated like NULL: the grid must show
                        // an empty string.
                        const QJsonValue value = expected.rows[r].value(expected.columns[c].name);
                        const QString shown = model->index(r, c).data().toString();
                        if (value.isNull() || value.isUndefined()) {
                            QCOMPARE(shown, QString());
                            sawNull = true;
                            continue;
                        }
                        const QString whole = jsonTextForm(value);
                        // Only values above the limit are cut; one of exactly 2,048 characters
                        // must appear whole. A text of 3,000 is shown as its first 2,048 plus the
                        // ellipsis, 2,049 in all, and chopped(1) takes the ellipsis off again for
                        // the prefix check.
                        if (whole.size() > kPreviewCellLimit) {
                            QCOMPARE(shown.size(), kPreviewCellLimit + 1);
                            QVERIFY(shown.endsWith(QChar(0x2026)));
                            QVERIFY(whole.startsWith(shown.chopped(1)));
                            sawLongValue = true;
                        } else {
                            QCOMPARE(shown, whole);
                        }
                    }
                }
                if (table.name == u"toasty") {
                    // A screenshot taken during the fade would show a half-transparent page.
                    QTRY_VERIFY(!shell_->currentPage()->graphicsEffect());  // fade-in ended
                    varnholt::test::saveScreenshot(window_.get(), "preview_real_toasty_zh");
                }
                ++opened;
            }
        }
        // Equal counts show that no table of the recovery was missing from the task list.
        QCOMPARE(opened, int(uiIds.size()));
        // Without these two checks the test would still pass on data that has no long value or no
        // NULL, leaving those branches untried.
        QVERIFY(sawLongValue);
        QVERIFY(sawNull);
        QCOMPARE(varnholt::test::fingerprint(data_), before_);
    }
};

QTEST_MAIN(PreviewRealTest)
#include "preview_real_test.moc"
