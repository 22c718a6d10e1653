// The recovery progress dialog over a scripted facade with recorded timing: the step each
// sequence of progress reports ends in, the scope hand-over and its cancel paths, the Cancel
// button, the pair summary and the waits.
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/errors.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/recovery/table_scope_dialog.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>

#include <qcoro/qcorosignal.h>

#include <memory>

using namespace varnholt::ui;
using varnholt::test::openOverlays;
using varnholt::test::RecordingTiming;
using varnholt::test::saveScreenshot;

namespace {

// The recorded clock counts in microseconds, so a limit can be passed by a single unit: 30 *
// kMinuteUs + 1.
constexpr qint64 kMinuteUs = 60'000'000;

// One scripted answer to a progress poll: a report or none, after moving the clock.
struct Poll {
    // Without a value the poll answers with no report, which the dialog counts towards its limit
    // of 40 empty answers.
    std::optional<TaskProgressReport> report;
    // Added to the clock before the answer is given, so the dialog already sees the later time
    // when it handles this report.
    qint64 advanceUs = 0;
    bool raises = false;  // the facade raises instead of answering
};

// One scan value fills both percentages and turns their display on. Left out, the report carries
// no percentage and asks for none to be shown.
Poll report(const QString& status, const QString& message = {},
            std::optional<double> scan = std::nullopt, qint64 advanceUs = 0) {
    TaskProgressReport r;
    r.status = status;
    r.message = message;
    r.scanPercent = scan;
    r.catalogPercent = scan;
    r.showScanPercent = scan.has_value();
    return {r, advanceUs};
}
Poll none() { return {}; }
Poll raising() { return {std::nullopt, 0, true}; }
// Shared by the facade and the expected text, so the row for a failing poll compares against the
// very message that was raised.
const char* const kPollFailure = "ZedizException(3): task 5 is not open";

// Builds task "5" with one database. With 0 tables the database is still there but empty, which is
// how the facade plays a task whose tables have not appeared yet.
TaskListEntry entryWithTables(int tables) {
    TaskListEntry entry;
    entry.id = "5";
    DatabaseNode db;
    db.id = makeDatabaseNodeId(1, "5");
    db.name = "shop";
    for (int t = 0; t < tables; ++t) {
        db.tables.append({makeUiTableId(QString("t%1").arg(t), "5"), QString("tab%1").arg(t), 0});
    }
    entry.databases.append(db);
    return entry;
}

// Holds back the polls after the script's last one until released.
class Gate : public QObject {
    Q_OBJECT

  signals:
    // Wakes the polls that are waiting at the moment it is emitted. A poll that starts to wait
    // afterwards misses it, which is why ScriptedApi also has releasedAll.
    void released();
};

// The facade with every answer scripted; the service behind it is never reached.
class ScriptedApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // The same object the test installs as the timing, so moving its clock here moves the time the
    // dialog reads.
    std::shared_ptr<RecordingTiming> timing;
    QList<Poll> polls;  // then every poll is held until the gate is released
    // Counts the polls answered from the script and is also the index of the next one. Held polls
    // are not counted here but in held.
    int progressCalls = 0;
    int held = 0;
    bool releasedAll = false;  // set at the end of a test: no poll is held any more
    Gate gate;
    // Reset by a test to make getTask answer that there is no such task, which is different from a
    // task without tables.
    std::optional<TaskListEntry> entry = entryWithTables(2);
    int entryCalls = 0;
    int entryMisses = 0;  // answers without tables before the entry
    std::optional<QJsonObject> pair;
    bool pairFails = false;
    // Stays empty until a start succeeds, so a test can tell "not started" from "started with no
    // targets".
    std::optional<QStringList> started;
    bool startFails = false;
    int cancelTaskCalls = 0;
    int requestCancelCalls = 0;
    // Makes both ways of cancelling fail, each with its own exception type.
    bool cancelFails = false;
    QList<bool> allTablesAsked;

    // Plays the script one entry per call. Once it has run out, a call waits on the gate and then
    // answers with no report, so the dialog rests in the state the last scripted answer led to.
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString) override {
        if (progressCalls >= polls.size()) {
            if (releasedAll) co_return std::nullopt;
            // Raised before the wait begins, because settle() watches it to learn that the whole
            // script has been handled.
            ++held;
            co_await qCoro(&gate, &Gate::released);
            co_return std::nullopt;
        }
        const Poll poll = polls[progressCalls++];
        // The clock moves even when the poll is about to raise, and the call has been counted by
        // then, so a failing poll uses up its entry like any other.
        timing->clock += poll.advanceUs;
        if (poll.raises) throw RecoveryApiException(kPollFailure);
        co_return poll.report;
    }
    // Records which kind of list was asked for. Misses are used up only by calls that do not ask
    // for all tables; each such call takes one away until the real entry is returned.
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString, bool allTables) override {
        ++entryCalls;
        allTablesAsked << allTables;
        if (!allTables && entryMisses > 0) {
            --entryMisses;
            co_return entryWithTables(0);
        }
        // A copy: the coroutine's co_return moves from what it is given.
        co_return std::optional<TaskListEntry>(entry);
    }
    // Three outcomes: it raises, it answers with no pair report, or it returns the object. An
    // empty object still counts as a report.
    QCoro::Task<std::optional<QJsonObject>> getPairReport(QString) override {
        if (pairFails) throw FormatError("invalid native pair recovery report");
        co_return std::optional<QJsonObject>(pair);
    }
    QCoro::Task<> startRecovery(QString, QStringList targets) override {
        // Raised before the targets are stored, so a refused start leaves started empty.
        if (startFails) throw RecoveryApiException("Bad state: 未找到可恢复的表");
        started = targets;
        co_return;
    }
    QCoro::Task<> cancelTask(QString) override {
        // Counted before the possible failure, so tests can see that a refused cancel was
        // attempted.
        ++cancelTaskCalls;
        if (cancelFails) throw RecoveryApiException("ZedizException(1): busy");
        co_return;
    }
    QCoro::Task<> requestCancel(QString) override {
        ++requestCancelCalls;
        // A bare ZedizException, where cancelTask raises a RecoveryApiException. The dialog shows
        // a different text for each, as cancelButton() checks.
        if (cancelFails) throw ZedizException(1, "busy");
        co_return;
    }
};

// Held through a shared pointer by both the test and the coroutine, so either may finish first.
struct Shown {
    bool closed = false;
};

// Waits for the dialog and then sets the flag. The options and the shared pointer are taken by
// value because the coroutine outlives the call in open() that starts it.
QCoro::Task<> run(QWidget* context, ScriptedApi* api, bool chinese, RecoveryProgressOptions options,
                  std::shared_ptr<Shown> shown) {
    QCoro::Task<> dialog = showRecoveryProgressDialog(context, *api, chinese, "5", options);
    co_await std::move(dialog);
    shown->closed = true;
}

}  // namespace

// Declared outside the unnamed namespace, since the macro specialises a Qt template and has to
// stand at global scope.
Q_DECLARE_METATYPE(QList<Poll>)
Q_DECLARE_METATYPE(ProgressStep)

class RecoveryProgressTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // One scope serves every test in the run, so a language set in one test stays set for the
    // next.
    std::unique_ptr<AppScope> scope_;
    // Shared between the test, the installed timing and the facade, so all three work on one clock
    // and one list of pauses.
    std::shared_ptr<RecordingTiming> timing_;
    // The dialog holds the facade by reference. It must therefore be closed before init() replaces
    // this object, which cleanup() waits for.
    std::unique_ptr<ScriptedApi> api_;
    QMainWindow* window_ = nullptr;

    QWidget* content() { return window_->centralWidget(); }
    // Null when no dialog is open, so callers that may run after it has closed test the result
    // first.
    RecoveryProgressBody* body() {
        return content()->findChild<RecoveryProgressBody*>("recovery_progress");
    }
    // Climbs from the body to its own frame instead of searching the window, because the scope
    // dialog may be open at the same time with a title of its own.
    QString title() {
        auto* frame = body() ? body()->parentWidget() : nullptr;
        while (frame && frame->objectName() != "dialog_frame") frame = frame->parentWidget();
        return frame ? frame->findChild<QLabel*>("dialog_title")->text() : QString();
    }
    // A missing label gives the same empty text as an empty one. pairSummary() relies on this when
    // no counts are shown.
    QString labelText(const char* name) {
        auto* label = body() ? body()->findChild<QLabel*>(name) : nullptr;
        return label ? label->text() : QString();
    }
    // Searches all open dialogs, the scope and the confirmation included. Null means that no such
    // button exists, which tests use to see whether a confirmation is open.
    QPushButton* button(const char* name) { return content()->findChild<QPushButton*>(name); }
    // A hidden bar counts as no notice, since the widget can outlive the message it showed.
    QString noticeText() {
        auto* bar = content()->findChild<NoticeBar*>("notice_bar");
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    // A QCoro task starts at once and runs to its first suspension, so the dialog is already open
    // on return. Dropping the task object does not stop the coroutine; its end is seen through the
    // returned flag.
    std::shared_ptr<Shown> open(RecoveryProgressOptions options = {}, bool chinese = true) {
        auto shown = std::make_shared<Shown>();
        QCoro::Task<> running = run(content(), api_.get(), chinese, options, shown);
        Q_UNUSED(running);
        return shown;
    }
    // Until the script's polls were all answered (the next one is held) or the dialog ended.
    void settle() {
        // body() is tested before its step is read, as the dialog may be gone. Ten seconds are
        // enough because recorded pauses take no real time: 40 polls at 500 ms would otherwise
        // last 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(api_->held > 0 || !body() ||
                                     body()->step() == ProgressStep::error ||
                                     body()->step() == ProgressStep::done,
                                 10000);
    }

  private slots:
    void initTestCase() {
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    // Runs before every test and data row, so each one starts with an unused clock, an empty list
    // of pauses and a facade with default answers.
    void init() {
        // Set and checked before anything can be written, so that logs and other files land in the
        // temporary directory.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        timing_ = std::make_shared<RecordingTiming>();
        Timing::install(timing_);
        api_ = std::make_unique<ScriptedApi>();
        api_->timing = timing_;
    }
    // Ends whatever the test left open. The order matters: waiting polls are let go first, then
    // the overlays are finished, then the end of the dialog is awaited while the facade and the
    // timing are still in place.
    void cleanup() {
        // Set before the signal, because a released poll may be followed at once by another.
        // Without the flag that one would wait for a signal that has already gone.
        api_->releasedAll = true;
        emit api_->gate.released();
        for (QWidget* overlay : openOverlays(content())) {
            if (auto* dialog = qobject_cast<DialogOverlay*>(overlay)) dialog->finish(false);
        }
        // The notice bar is found by visibility, so one left showing would be taken for the next
        // test's notice.
        if (auto* bar = content()->findChild<NoticeBar*>("notice_bar")) bar->hide();
        QTRY_VERIFY(!progressDialogOpen());
        // Widgets queued for deletion are removed now. Otherwise the next test's searches by
        // object name could find the old dialog's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Timing::install(nullptr);
    }
    void cleanupTestCase() { delete window_; }

    void reportSequences_data() {
        QTest::addColumn<QList<Poll>>("polls");
        QTest::addColumn<int>("entryMisses");
        QTest::addColumn<ProgressStep>("step");
        QTest::addColumn<QString>("shown");  // the title, then the error text when failed
        const QString generic = text(Text::GenericError, true);
        QTest::newRow("running stays analyzing") << QList<Poll>{report("running", "读取中 40%", 40)}
                                                 << 0 << ProgressStep::analyzing << "正在扫描文件";
        QTest::newRow("failed maps the message")
            << QList<Poll>{report("running"),
                           report("failed", "ZedizException(2): failed to open task db")}
            << 0 << ProgressStep::error
            << "失败|" + userFacingErrorText("ZedizException(2): failed to open task db", true);
        QTest::newRow("cancelled")
            << QList<Poll>{report("cancelled")} << 0 << ProgressStep::error << "失败|任务已取消";
        QTest::newRow("scan ready")
            << QList<Poll>{report("scan_ready", "done")} << 0 << ProgressStep::done << "扫描已完成";
        // "finished" ends an analysis only if there is a pair report, as in pairSummary(). Here
        // the facade has none, so the dialog stays in its step and goes on polling.
        QTest::newRow("finished while analyzing is ignored")
            << QList<Poll>{report("running"), report("finished")} << 0 << ProgressStep::analyzing
            << "正在扫描文件";
        // The first three answers about the task have no tables and the fourth does, so the dialog
        // has to ask again before it may say the recovery is complete.
        QTest::newRow("finished after recovering")
            << QList<Poll>{report("recovering"), report("finished")} << 3 << ProgressStep::done
            << "恢复完成";
        QTest::newRow("a failing poll")
            << QList<Poll>{report("running"), raising()} << 0 << ProgressStep::error
            << "失败|" + errorTextForDisplay(RecoveryApiException(kPollFailure), true);
        QTest::newRow("exporting is recovering") << QList<Poll>{report("exporting", "导出中")} << 0
                                                 << ProgressStep::recovering << "正在恢复数据";
        QTest::newRow("recovering then awaiting selection is ignored")
            << QList<Poll>{report("recovering"), report("awaiting_selection")} << 0
            << ProgressStep::recovering << "正在恢复数据";
        // 1000 misses are more than the dialog's 120 attempts, so the tables cannot turn up before
        // it gives up.
        QTest::newRow("tables never appear")
            << QList<Poll>{report("recovering"), report("finished")} << 1000 << ProgressStep::error
            << "失败|" + generic;
        // The first report starts the count and the second arrives more than 30 minutes later,
        // which is over the limit.
        QTest::newRow("30 minutes of recovering")
            << QList<Poll>{report("recovering"),
                           report("recovering", {}, std::nullopt, 30 * kMinuteUs + 1)}
            << 0 << ProgressStep::error << "失败|" + text(Text::ProgressTimedOut, true);
        // The jump is 500 ms short of the limit; the pause between the two polls makes up the
        // rest. Reaching 30 minutes exactly must not end the wait.
        QTest::newRow("exactly 30 minutes is not over")
            << QList<Poll>{report("recovering", {}, std::nullopt, 0),
                           report("recovering", {}, std::nullopt, 30 * kMinuteUs - 500'000)}
            << 0 << ProgressStep::recovering << "正在恢复数据";
        // The second "recovering" comes 40 minutes after the first but only begins a new count,
        // because "running" lies between them. Without the restart this row would end in the
        // timeout error.
        QTest::newRow("running restarts the count")
            << QList<Poll>{report("recovering"),
                           report("running", {}, std::nullopt, 20 * kMinuteUs),
                           report("recovering", {}, std::nullopt, 20 * kMinuteUs),
                           report("recovering", {}, std::nullopt, 0)}
            << 0 << ProgressStep::recovering << "正在恢复数据";
        QList<Poll> empties;
        for (int i = 0; i < 39; ++i) empties << none();
        // The list is copied because << changes its left side, and the next row needs the same 39
        // entries. One report after 39 empty answers keeps the dialog going.
        QTest::newRow("39 empty answers then a report")
            << (QList<Poll>(empties) << report("running") << report("running")) << 0
            << ProgressStep::analyzing << "正在扫描文件";
        // The fortieth empty answer in a row is the one that ends the dialog.
        QTest::newRow("40 empty answers")
            << (QList<Poll>(empties) << none()) << 0 << ProgressStep::error
            << "失败|" + text(Text::ProgressUnavailable, true);
    }
    // Loads the row's script, lets it play out and checks the resulting step, title, text and
    // buttons. Rows that end unfinished leave the dialog open for cleanup() to close.
    void reportSequences() {
        QFETCH(QList<Poll>, polls);
        QFETCH(int, entryMisses);
        QFETCH(ProgressStep, step);
        QFETCH(QString, shown);
        api_->polls = polls;
        api_->entryMisses = entryMisses;
        auto dialog = open();
        QVERIFY(progressDialogOpen());
        settle();
        QCOMPARE(body()->step(), step);
        // The part after the bar is the main text and is present only in the failed rows; the
        // others check the title alone.
        const QStringList parts = shown.split('|');
        QCOMPARE(title(), parts[0]);
        if (parts.size() > 1) QCOMPARE(labelText("progress_main_text"), parts[1]);
        // The poll runs every 500 ms of recorded time, nothing else is waited for but the
        // 500 ms between attempts at the tables.
        QVERIFY(timing_->pausesOtherThan(500).empty());
        saveScreenshot(window_, "progress_" + QString(QTest::currentDataTag()).replace(' ', '_'));
        const bool finished = step == ProgressStep::done || step == ProgressStep::error;
        // Close and Cancel exclude each other: one belongs to the two final steps, the other to
        // the steps before them.
        QCOMPARE(button("progress_close")->isVisible(), finished);
        QCOMPARE(button("progress_cancel")->isVisible(), !finished);
        if (QString(QTest::currentDataTag()) == "tables never appear") {
            // 120 attempts with 500 ms between them come to about one minute of recorded time
            // before the dialog gives up.
            QCOMPARE(api_->entryCalls, 120);
        }
        if (QString(QTest::currentDataTag()) == "scan ready") {
            QCOMPARE(labelText("progress_main_text"), text(Text::ProgressScanReady, true));
            // A task that ends with the scan has no recovery steps to go through, so the step bar
            // must be absent and not merely hidden.
            QVERIFY(!body()->findChild<QWidget*>("workflow_step_bar"));
        }
        if (finished) {
            button("progress_close")->click();
            QTRY_VERIFY(dialog->closed);
        }
    }

    // The same report is shown with and without percentages. The option decides about the bar
    // alone; the "40%" is cut from the detail line in both rounds.
    void percentagesOnlyWhenAsked() {
        for (const bool show : {true, false}) {
            api_->polls = {report("running", "读取中 40%", 40)};
            RecoveryProgressOptions options;
            options.showPercentages = show;
            auto dialog = open(options, false);
            settle();
            auto* first = body()->findChild<PercentBar*>("progress_card_first_bar");
            QCOMPARE(!first->isHidden(), show);
            QCOMPARE(body()->findChild<QLabel*>("progress_card_detail")->text(),
                     QStringLiteral("读取中"));
            if (show) saveScreenshot(window_, "progress_analyzing_en");
            // QTest runs these two around the whole function, so the second round has to call them
            // itself to get a closed dialog and an unused facade. The last init() is matched by
            // QTest's own cleanup.
            cleanup();
            init();
        }
    }

    // The scope hand-over: confirmed, then the recovery; each way out of it.
    void scopeConfirmedStartsRecovery() {
        // The second "awaiting_selection" comes after the scope was confirmed, as if the service
        // had not caught up yet. It must not open the scope again; the script then runs on to
        // "finished".
        api_->polls = {report("awaiting_selection"), report("awaiting_selection"),
                       report("recovering", "恢复中"), report("finished")};
        auto dialog = open();
        QTRY_VERIFY(content()->findChild<TableScopeBody*>("table_scope"));
        QCOMPARE(body()->step(), ProgressStep::selecting);
        QCOMPARE(title(), QStringLiteral("选择恢复范围"));
        QCOMPARE(labelText("progress_confirm_scope"), text(Text::ProgressConfirmScope, true));
        saveScreenshot(window_, "progress_selecting_zh");
        const int pollsBefore = api_->progressCalls;
        // Recorded pauses cost no real time, so a loop that was still polling would use up more of
        // the script within these 20 ms.
        QTest::qWait(20);
        QCOMPARE(api_->progressCalls, pollsBefore);  // no poll while selecting
        content()->findChild<QPushButton*>("scope_select_all")->click();
        content()->findChild<QPushButton*>("scope_start")->click();
        QTRY_VERIFY(api_->started.has_value());
        // Both tables of the default entry, since everything was ticked.
        QCOMPARE(api_->started->size(), 2);
        QTRY_VERIFY(body()->step() == ProgressStep::done || body()->step() == ProgressStep::error);
        // Compared as text so that a failure prints the error the dialog ended with.
        QCOMPARE(body()->errorText().value_or("<none>"), QStringLiteral("<none>"));
        QCOMPARE(title(), QStringLiteral("恢复完成"));
        QCOMPARE(labelText("progress_main_text"), text(Text::ProgressDoneSteps, true));
        saveScreenshot(window_, "progress_done_zh");
        // Uses the frame's close button, while reportSequences() closes through the button in the
        // body.
        content()->findChild<QToolButton*>("dialog_close")->click();
        QTRY_VERIFY(dialog->closed);
        QVERIFY(!progressDialogOpen());
    }

    // The result's success mark is drawn in the theme's primary colour.
    void successIconInThePrimaryColour_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void successIconInThePrimaryColour() {
        QFETCH(bool, dark);
        applyTheme(*qApp, dark);
        // Puts the light theme back even when a failed check returns early; the theme belongs to
        // the application and would carry over into later tests.
        const auto light = qScopeGuard([] { applyTheme(*qApp, false); });
        api_->polls = {report("scan_ready", "done")};
        auto dialog = open();
        QTRY_VERIFY(body() && body()->step() == ProgressStep::done);
        auto* icon = body()->findChild<QLabel*>("progress_icon");
        QVERIFY(icon);
        const QImage image = icon->pixmap().toImage();
        // The image is measured in device pixels: at a ratio of 2 the 48-pixel icon is 96 wide.
        QCOMPARE(image.size(), QSize(48, 48) * image.devicePixelRatio());
        const QColor primary = colorsOf(dark).primary;
        // Premultiplied edges round a channel by one.
        const auto near = [&primary](const QColor& pixel) {
            return std::abs(pixel.red() - primary.red()) <= 2 &&
                   std::abs(pixel.green() - primary.green()) <= 2 &&
                   std::abs(pixel.blue() - primary.blue()) <= 2;
        };
        // Without this count an empty or fully transparent image would pass, as the colour check
        // in the loop would never run.
        int marked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Skips the background and the thin edge pixels, where low alpha makes the stored
                // colour too coarse to compare.
                if (pixel.alpha() < 200) continue;
                QVERIFY2(near(pixel), qPrintable(pixel.name()));
                ++marked;
            }
        }
        QVERIFY(marked > 48);  // a mark, not a dot
    }

    // Covers dismissing the scope with and without deleting the task, a failing deletion, and a
    // dialog that starts at the scope instead of polling first.
    void scopeDismissed_data() {
        QTest::addColumn<bool>("discard");
        QTest::addColumn<bool>("cancelFails");
        QTest::addColumn<bool>("startAtScope");
        QTest::newRow("discard") << true << false << false;
        QTest::newRow("discard fails") << true << true << false;
        QTest::newRow("keep") << false << false << false;
        QTest::newRow("edit: at once, keep") << false << false << true;
        // A task reopened from History that was not left running: at once, and dismissing
        // the scope removes it.
        QTest::newRow("reopened: at once, discard") << true << false << true;
        QTest::newRow("reopened: at once, discard fails") << true << true << true;
    }
    void scopeDismissed() {
        QFETCH(bool, discard);
        QFETCH(bool, cancelFails);
        QFETCH(bool, startAtScope);
        api_->polls = {report("awaiting_selection")};
        api_->cancelFails = cancelFails;
        RecoveryProgressOptions options;
        options.discardOnCancel = discard;
        options.startAtScopeSelection = startAtScope;
        auto dialog = open(options);
        QTRY_VERIFY(content()->findChild<TableScopeBody*>("table_scope"));
        // Started at the scope, the progress dialog behind it has no Cancel of its own, asks for
        // all tables at once and makes no poll before the scope is open.
        QCOMPARE(button("progress_cancel")->isVisible(), !startAtScope);
        QCOMPARE(api_->allTablesAsked.last(), startAtScope);
        if (startAtScope) QCOMPARE(api_->progressCalls, 0);
        content()->findChild<QPushButton*>("scope_cancel")->click();
        if (discard) {
            // Deleting the analysed task is asked for first.
            QTRY_VERIFY(button("confirm_ok"));
            button("confirm_ok")->click();
        }
        // A failed deletion keeps the dialog open on its error, so the user learns that the task
        // is still there.
        if (cancelFails) {
            QTRY_COMPARE(body()->step(), ProgressStep::error);
            QVERIFY(!dialog->closed);
            QCOMPARE(labelText("progress_main_text"),
                     userFacingErrorText("ZedizException(1): busy", true));
        } else {
            QTRY_VERIFY(dialog->closed);
        }
        // The attempt is counted even when it fails. Dismissing the scope deletes or leaves the
        // task and does not send the softer cancel request.
        QCOMPARE(api_->cancelTaskCalls, discard ? 1 : 0);
        QCOMPARE(api_->requestCancelCalls, 0);
    }

    // Every way out of the scope dialog: Escape does nothing; "Cancel" and the close button
    // ask first when the dismissal would delete the task, and "no" keeps the dialog and its
    // ticks. Only "Cancel" writes its log line.
    void scopeDismissalAsksBeforeDiscarding_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("discard");
        QTest::addColumn<QString>("answer");  // to the confirmation, when one is asked
        // Three ways, two options and three answers make 18 rows. The answer matters in 6 of them:
        // the close button and Cancel, each with discarding on.
        for (const char* way : {"escape", "close button", "cancel"}) {
            for (bool discard : {true, false}) {
                for (const char* answer : {"yes", "no", "escape"}) {
                    QTest::newRow(qPrintable(QStringLiteral("%1, %2, %3")
                                                 .arg(way, discard ? "discards" : "keeps", answer)))
                        << QString::fromLatin1(way) << discard << QString::fromLatin1(answer);
                }
            }
        }
    }
    void scopeDismissalAsksBeforeDiscarding() {
        QFETCH(QString, way);
        QFETCH(bool, discard);
        QFETCH(QString, answer);
        api_->polls = {report("awaiting_selection")};
        RecoveryProgressOptions options;
        options.discardOnCancel = discard;
        auto dialog = open(options);
        QTRY_VERIFY(content()->findChild<TableScopeBody*>("table_scope"));
        auto* scope = content()->findChild<TableScopeBody*>("table_scope");
        QWidget* scopeFrame = scope->parentWidget();
        QWidget* scopeOverlay = scopeFrame->parentWidget();
        // Clearing and then ticking everything gives a known selection that can be compared after
        // the confirmation was declined.
        button("scope_select_none")->click();
        const QString lastTable = scope->state().entry().databases[0].tables.last().uiTableId;
        QVERIFY(scope->state().selectedTableIds().isEmpty());
        button("scope_select_all")->click();
        const QSet<QString> ticked = scope->state().selectedTableIds();
        QVERIFY(ticked.contains(lastTable));
        const QString logPath = temp_.path() + "/root/logs/frontend.log";
        // The log is shared by all rows, so only the bytes added after this point are searched for
        // the cancel line.
        const QByteArray logBefore = varnholt::test::readFile(logPath);

        if (way == u"escape") {
            QTest::keyClick(scopeOverlay, Qt::Key_Escape);
        } else if (way == u"close button") {
            scopeFrame->findChild<QToolButton*>("dialog_close")->click();
        } else {
            button("scope_cancel")->click();
        }
        // Escape never gets as far as a question, and without discarding there is nothing to
        // confirm.
        const bool asks = discard && way != u"escape";
        if (asks) {
            QTRY_VERIFY(button("confirm_ok"));
            QCOMPARE(openOverlays(content()).size(), 3);  // progress, scope, confirmation
            if (answer == u"yes") {
                button("confirm_ok")->click();
            } else if (answer == u"no") {
                button("confirm_cancel")->click();
            } else {
                QTest::keyClick(openOverlays(content()).last(), Qt::Key_Escape);
            }
        } else {
            // Gives a wrongly opened confirmation the chance to appear before its absence is
            // checked.
            QCoreApplication::processEvents();
            QVERIFY(!button("confirm_ok"));
        }
        // With discarding off the close button closes at once; with it on, the answer must be
        // "yes". For example "cancel, discards, no" stays open and "cancel, keeps, no" closes.
        const bool closes = way != u"escape" && (!discard || answer == u"yes");
        if (closes) {
            QTRY_VERIFY(dialog->closed);
        } else {
            QTRY_VERIFY(!button("confirm_ok"));
            QCoreApplication::processEvents();
            QVERIFY(!dialog->closed);
            // The same object is expected, not just a scope dialog: one that had been rebuilt
            // would have lost the ticks.
            QCOMPARE(content()->findChild<TableScopeBody*>("table_scope"), scope);
            QVERIFY(scopeOverlay->isVisible());
            QCOMPARE(scope->state().selectedTableIds(), ticked);
        }
        QCOMPARE(api_->cancelTaskCalls, closes && discard ? 1 : 0);
        QCOMPARE(api_->requestCancelCalls, 0);
        const QByteArray cancelLine = "cancel taskId=5";
        if (closes && way == u"cancel") {
            // The line may reach the file a little after the dialog has closed, so it is waited
            // for.
            QTRY_VERIFY(
                varnholt::test::readFile(logPath).mid(logBefore.size()).contains(cancelLine));
        } else {
            QVERIFY(!varnholt::test::readFile(logPath).mid(logBefore.size()).contains(cancelLine));
        }
    }

    // The 30 minutes count from the confirmation, not from the first "recovering" report.
    void timeLimitCountsFromConfirmation() {
        // The whole jump happens on the first "recovering" report. A count that began with that
        // report would stand at zero and the dialog would go on waiting.
        api_->polls = {report("awaiting_selection"),
                       report("recovering", {}, std::nullopt, 30 * kMinuteUs + 1)};
        auto dialog = open();
        QTRY_VERIFY(content()->findChild<TableScopeBody*>("table_scope"));
        content()->findChild<QPushButton*>("scope_select_all")->click();
        content()->findChild<QPushButton*>("scope_start")->click();
        QTRY_COMPARE(body()->step(), ProgressStep::error);
        QCOMPARE(api_->progressCalls, 2);
        QCOMPARE(labelText("progress_main_text"), text(Text::ProgressTimedOut, true));
        QVERIFY(api_->cancelTaskCalls == 0 && api_->requestCancelCalls == 0);  // the task goes on
    }

    // A dialog closed while a poll waits drops the late answer.
    void lateAnswerAfterCloseIsDropped() {
        // The script holds one answer, so the second poll is waiting at the gate when the dialog
        // is closed.
        api_->polls = {report("running")};
        auto dialog = open();
        QTRY_VERIFY(api_->held > 0);
        for (QWidget* overlay : openOverlays(content())) {
            if (auto* frame = qobject_cast<DialogOverlay*>(overlay)) frame->finish(false);
        }
        QTRY_VERIFY(dialog->closed);
        QVERIFY(!progressDialogOpen());
        // The answer arrives after the dialog has ended. Its coroutine has to finish without
        // touching the closed dialog or opening a new one.
        emit api_->gate.released();
        QCoreApplication::processEvents();
        QVERIFY(openOverlays(content()).isEmpty());
        QCOMPARE(api_->progressCalls, 1);
    }

    // The scope is confirmed but the service refuses the start, so the dialog goes from selecting
    // to the error without another poll being needed.
    void failedStartShowsError() {
        api_->polls = {report("awaiting_selection")};
        api_->startFails = true;
        auto dialog = open();
        QTRY_VERIFY(content()->findChild<TableScopeBody*>("table_scope"));
        content()->findChild<QPushButton*>("scope_select_all")->click();
        content()->findChild<QPushButton*>("scope_start")->click();
        QTRY_COMPARE(body()->step(), ProgressStep::error);
        QCOMPARE(labelText("progress_main_text"),
                 errorTextForDisplay(RecoveryApiException("Bad state: 未找到可恢复的表"), true));
        saveScreenshot(window_, "progress_error_zh");
    }

    void noEntryFailsToLoad() {
        api_->polls = {report("awaiting_selection")};
        // No task at all, so there is nothing to choose from and the dialog fails to load instead
        // of opening the scope.
        api_->entry.reset();
        auto dialog = open();
        QTRY_COMPARE(body()->step(), ProgressStep::error);
        QCOMPARE(labelText("progress_main_text"), text(Text::ProgressLoadFailed, true));
    }

    void cancelButton_data() {
        QTest::addColumn<bool>("discard");
        QTest::addColumn<bool>("fails");
        QTest::newRow("discard") << true << false;
        QTest::newRow("request") << false << false;
        QTest::newRow("discard refused") << true << true;
        QTest::newRow("request refused") << false << true;
    }
    void cancelButton() {
        QFETCH(bool, discard);
        QFETCH(bool, fails);
        // Enough reports to keep the loop turning through the whole test. A held poll would stop
        // progressCalls from growing, and the check that polling resumes needs it to grow.
        for (int i = 0; i < 2000; ++i) api_->polls << report("running");
        api_->cancelFails = fails;
        RecoveryProgressOptions options;
        options.discardOnCancel = discard;
        auto dialog = open(options);
        QTRY_VERIFY(api_->progressCalls > 2);
        button("progress_cancel")->click();
        // Discarding deletes the task through cancelTask; otherwise the dialog only asks it to
        // stop through requestCancel. The counts are read right after the click, so the call has
        // to start within it.
        QCOMPARE(api_->cancelTaskCalls, discard ? 1 : 0);
        QCOMPARE(api_->requestCancelCalls, discard ? 0 : 1);
        if (!fails) {
            QTRY_VERIFY(dialog->closed);
            return;
        }
        // Refused: the notice, the button enabled again and polling resumed.
        QTRY_VERIFY(!noticeText().isEmpty());
        // The two texts differ because the facade raises different exception types: the first is
        // translated from its message, the second falls back to the general text.
        QCOMPARE(noticeText(), discard ? userFacingErrorText("ZedizException(1): busy", true)
                                       : text(Text::GenericError, true));
        QVERIFY(button("progress_cancel")->isEnabled());
        // Taken after the notice appeared, so growth from here on shows that the refused cancel
        // did not end the polling.
        const int polls = api_->progressCalls;
        QTRY_VERIFY(api_->progressCalls > polls);
        QCOMPARE(body()->step(), ProgressStep::analyzing);
    }

    void pairSummary_data() {
        QTest::addColumn<QJsonObject>("pair");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("counts");
        QTest::newRow("both counts") << QJsonObject{{"mode", "explicit_heap_pair"},
                                                    {"decoded_tuple_versions", 12},
                                                    {"skipped_tuple_versions", 3}}
                                     << false << "已恢复 12 条记录；另有 3 条未能恢复。";
        QTest::newRow("no skipped")
            << QJsonObject{{"mode", "explicit_heap_pair"}, {"decoded_tuple_versions", 4}} << false
            << "已恢复 4 条记录；另有 0 条未能恢复。";
        // Without a decoded count the summary is left out entirely, yet the dialog still ends as
        // done.
        QTest::newRow("no decoded") << QJsonObject{{"mode", "explicit_heap_pair"}} << false << "";
        // The object is not used in this row; the facade raises before returning it.
        QTest::newRow("not an object") << QJsonObject{} << true << "";
    }
    void pairSummary() {
        QFETCH(QJsonObject, pair);
        QFETCH(bool, fails);
        QFETCH(QString, counts);
        // The first report is already "finished". With a pair report present this completes the
        // dialog without any recovering step before it.
        api_->polls = {report("finished")};
        api_->pair = pair;
        api_->pairFails = fails;
        auto dialog = open();
        QTRY_VERIFY(body()->step() == ProgressStep::done || body()->step() == ProgressStep::error);
        if (fails) {
            QCOMPARE(body()->step(), ProgressStep::error);
            QCOMPARE(labelText("progress_main_text"), text(Text::GenericError, true));
            return;
        }
        QCOMPARE(body()->step(), ProgressStep::done);
        QCOMPARE(labelText("progress_pair_counts"), counts);
        // The review hint goes with the counts: both are shown or neither is.
        QCOMPARE(labelText("progress_pair_review").isEmpty(), counts.isEmpty());
        if (!counts.isEmpty()) saveScreenshot(window_, "progress_pair_done_zh");
    }

    // The app's language switched while the dialog is open: every text follows, a failure
    // already shown included; back again, the first language's texts return.
    void languageSwitchWhileOpen_data() {
        QTest::addColumn<QList<Poll>>("polls");
        QTest::addColumn<QStringList>("chinese");  // title, then the main text when finished
        QTest::addColumn<QStringList>("english");
        QTest::newRow("scanning") << QList<Poll>{report("running")} << QStringList{"正在扫描文件"}
                                  << QStringList{"Scanning files"};
        QTest::newRow("cancelled")
            << QList<Poll>{report("cancelled")} << QStringList{"失败", "任务已取消"}
            << QStringList{"Failed", "Task cancelled"};
        QTest::newRow("failed")
            << QList<Poll>{report("failed", "ZedizException(2): failed")}
            << QStringList{"失败", userFacingErrorText("ZedizException(2): failed", true)}
            << QStringList{"Failed", userFacingErrorText("ZedizException(2): failed", false)};
    }
    void languageSwitchWhileOpen() {
        QFETCH(QList<Poll>, polls);
        QFETCH(QStringList, chinese);
        QFETCH(QStringList, english);
        api_->polls = polls;
        auto dialog = open();
        settle();
        // Only the rows that end in an error list a main text, so the length of the list tells
        // which buttons and labels to expect.
        const bool finished = chinese.size() > 1;
        // The dialog opens in Chinese, so English comes first and Chinese second, which also
        // leaves the shared scope in Chinese for later tests.
        for (const bool toChinese : {false, true}) {
            scope_->setChinese(toChinese);
            const QStringList& expected = toChinese ? chinese : english;
            QCOMPARE(title(), expected[0]);
            if (finished) {
                QCOMPARE(labelText("progress_main_text"), expected[1]);
                // The stored error text has to change as well as the label, so the failure must be
                // kept in a form that can be put into words again.
                QCOMPARE(body()->errorText().value_or(QString()), expected[1]);
                QCOMPARE(button("progress_close")->text(), toChinese ? "关闭" : "Close");
            } else {
                QCOMPARE(button("progress_cancel")->text(), toChinese ? "取消" : "Cancel");
                QCOMPARE(body()->findChild<QLabel*>("progress_card_title")->text(),
                         toChinese ? "扫描数据源" : "Scan data source");
            }
            if (!toChinese) {
                QCoreApplication::processEvents();  // the layout takes the new widths
                saveScreenshot(window_, "progress_switched_en_" + QString(QTest::currentDataTag()));
            }
        }
    }

    // The dialog is opened in English from the start, which checks the texts it is built with and
    // not those it is switched to.
    void englishTexts() {
        api_->polls = {report("cancelled")};
        auto dialog = open({}, false);
        QTRY_COMPARE(body()->step(), ProgressStep::error);
        QCOMPARE(title(), QStringLiteral("Failed"));
        QCOMPARE(labelText("progress_main_text"), QStringLiteral("Task cancelled"));
        QCOMPARE(button("progress_close")->text(), QStringLiteral("Close"));
        saveScreenshot(window_, "progress_error_en");
    }
};

QTEST_MAIN(RecoveryProgressTest)
#include "recovery_progress_test.moc"
