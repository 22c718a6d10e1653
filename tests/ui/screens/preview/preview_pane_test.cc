// The preview pane and its grid over hand-made pages, in both languages: the read-only model
// (checked by QAbstractItemModelTester), cells of 3,000 characters, CJK, line breaks and
// NULLs, header and row heights, the even-row tint, column drags clamped to 72..640 and widths
// kept for equal column names; the Filter and Sort dialogs (defaults, Cancel, filter and sort
// together, "Back to table"); the empty-rows message for empty pages, failed loads and filters
// that match nothing; answers that arrive late; and the route page inside the main shell,
// whose table name comes from the shell's entries or from the id.
#include "ui/screens/preview/preview_pane.h"
#include "recording_timing.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/preview/preview_grid.h"
#include "ui/screens/preview/preview_page.h"
#include "ui/screens/preview/preview_values.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/main_shell.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <qcoro/qcorosignal.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QHeaderView>
#include <QJsonArray>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace varnholt::ui;
using varnholt::test::openOverlays;
using varnholt::test::saveScreenshot;

namespace {

// Holds back coroutines that await the released signal. One release wakes those waiting at that
// moment; a release with nobody waiting is lost, so a call has to be suspended before its gate is
// opened.
class Gate : public QObject {
    Q_OBJECT
  public:
    void release() { emit released(); }
  signals:
    void released();
};

// Answers previews and the task list from hand-made values; a held id waits for its gate.
class ScriptedApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // An id without an entry here is answered with an empty page, not with an error.
    QHash<QString, PreviewPage> pages;
    QSet<QString> failing;
    // Looked up once, when a call comes in. Taking an id out later lets new calls through but does
    // not wake a call already waiting; only the gate does that.
    QSet<QString> held;
    Gate gate;
    QList<QPair<QString, QString>> calls;
    QList<TaskListEntry> entries;

    // The order is record, hold, fail, answer. A held call is therefore visible in calls at once,
    // while failing and pages are read after the release and may be changed in between. The
    // parameters are taken by value because they must outlive the suspension inside the coroutine.
    QCoro::Task<PreviewPage> previewPage(QString uiTableId, QString tableName) override {
        calls.append({uiTableId, tableName});
        if (held.contains(uiTableId)) {
            auto released = qCoro(&gate, &Gate::released);
            co_await released;
        }
        if (failing.contains(uiTableId)) throw RecoveryApiException("no such table");
        PreviewPage page = pages.value(uiTableId, PreviewPage::empty(tableName));
        // The name asked for replaces the stored one, so one page can serve under different names.
        page.tableName = tableName;
        co_return page;
    }
    QCoro::Task<QList<TaskListEntry>> listTasks() override { co_return entries; }
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString taskId, bool) override {
        for (const TaskListEntry& entry : entries) {
            if (entry.id == taskId) co_return entry;
        }
        co_return std::nullopt;
    }
};

// Builds rows keyed by column name, as objects. Values beyond the last column are dropped, a short
// row simply lacks the later keys, and of two equal column names the later value would win. With
// columns a and b, the values 1, 2 become a = 1 and b = 2.
PreviewPage makePage(const QStringList& columns, const QList<QJsonArray>& rows) {
    PreviewPage page;
    for (const QString& c : columns) page.columns.append({c});
    for (const QJsonArray& values : rows) {
        QJsonObject row;
        for (qsizetype j = 0; j < values.size() && j < columns.size(); ++j)
            row.insert(columns[j], values[j]);
        page.rows.append(row);
    }
    return page;
}

// Reads what the model displays, in the model's row order, so a result also shows the effect of a
// filter or a sort.
QStringList shownColumn(TableDataGrid* grid, int column) {
    QStringList out;
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        out.append(grid->model()->index(r, column).data().toString());
    return out;
}

// A failed QVERIFY returns from this helper only. A null widget is recorded as a failure and not
// clicked, but the calling test goes on to its next line.
void click(QWidget* widget) {
    QVERIFY(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// A drag of the header's resize handle at the right edge of a section.
void dragSectionEdge(QHeaderView* header, int section, int dx, int offset = -1) {
    // The events go straight to the header's viewport, since that is where a header view receives
    // its mouse input. The default offset of -1 presses on the last pixel inside the section.
    QWidget* port = header->viewport();
    const int edge =
        header->sectionViewportPosition(section) + header->sectionSize(section) + offset;
    const QPoint from(edge, header->height() / 2);
    const QPoint to = from + QPoint(dx, 0);
    QMouseEvent press(QEvent::MouseButtonPress, from, port->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, {});
    QApplication::sendEvent(port, &press);
    // The way is split into four moves with integer steps, so that the header sees a drag and not
    // one jump. For dx = -150 the pointer stands at -37, -75, -112 and -150 from the start; the
    // last step equals the release point.
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = from + QPoint(dx * step / 4, 0);
        QMouseEvent move(QEvent::MouseMove, at, port->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         {});
        QApplication::sendEvent(port, &move);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, to, port->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, {});
    QApplication::sendEvent(port, &release);
}

// Gives null while no overlay is open, which lets the tests poll it: QTRY_VERIFY repeats the
// assignment until a dialog is there. With several overlays the last one of the list is taken.
QWidget* openDialog(QWidget* window) {
    const QList<QWidget*> shown = openOverlays(window);
    return shown.isEmpty() ? nullptr : shown.last();
}

}  // namespace

// The slots run in the order they are written and share one window, one scripted api and one
// language scope. Most tests start with freshPane and load a page with showTable; the last two
// build a MainShell in a window of their own. What a test changes on the shared api has to be put
// back for the tests after it.
class PreviewPaneTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QWidget> window_;
    std::shared_ptr<ScriptedApi> api_;
    // The window owns the pane as its parent. The guarded pointer turns null when the pane is
    // deleted, whichever side deletes it, so freshPane can delete it without asking.
    QPointer<TablePreviewPane> pane_;

    QStringList names_ = {"id", "名称", "note", "nothing"};
    // Four rows with the numeric ids 1 to 4. Row 3 has 3,000 characters in the third column and
    // row 4 in the second, two rows carry a line break, and the last column is null throughout.
    // The expected lists in the tests below are written against exactly these rows.
    PreviewPage cjkPage() {
        QJsonArray big{4, QString(3000, QChar(0x8868)), QStringLiteral("第一行\n第二行"),
                       QJsonValue()};
        return makePage(
            names_,
            {QJsonArray{1, QStringLiteral("张三"), QStringLiteral("备注 one"), QJsonValue()},
             QJsonArray{2, QStringLiteral("李四"), QStringLiteral("line1\nline2"), QJsonValue()},
             QJsonArray{3, QStringLiteral("Wang Wu"), QString(3000, u'x'), QJsonValue()}, big});
    }
    TablePreviewPane* freshPane() {
        // Deleting a null pointer is harmless, so the first call works as well. The old pane
        // leaves the window before the new one enters the layout.
        delete pane_.data();
        // The lambda holds its own share of the api, so the api lives at least as long as the
        // lambda the pane was given.
        pane_ = new TablePreviewPane([api = api_]() -> RecoveryApi* { return api.get(); },
                                     window_.get());
        window_->layout()->addWidget(pane_);
        return pane_;
    }
    // Returns once the answer has been taken in. It must not be used for an id that is held,
    // because loading would then last until the time limit and fail the check.
    void showTable(const QString& id, const QString& name = "t") {
        pane_->setTable(id, name, std::nullopt);
        QTRY_VERIFY(!pane_->loading());
    }
    QPushButton* button(const char* name) { return pane_->findChild<QPushButton*>(name); }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // The variable has to be set before the scope and the panes are made, so that whatever
        // looks up the work root finds the temporary directory. The next line checks that this is
        // so.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        scope_ = std::make_unique<AppScope>(std::nullopt);
        applyTheme(*qApp, false);
        Timing::install(std::make_shared<varnholt::test::RecordingTiming>());
        api_ = std::make_shared<ScriptedApi>();
        // Ids 10 and 11 share their column names and 12 has others; the tests of the column widths
        // depend on this.
        api_->pages.insert("zediz::1::10", cjkPage());
        api_->pages.insert("zediz::1::11", cjkPage());
        api_->pages.insert("zediz::1::12", makePage({"a", "b"}, {QJsonArray{1, 2}}));
        // One page has a column but no rows, the other has neither. Both lead to the same message,
        // but only the first leaves Filter and Sort something to work on.
        api_->pages.insert("zediz::1::empty_rows", makePage({"a"}, {}));
        api_->pages.insert("zediz::1::no_columns", makePage({}, {}));
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        new QVBoxLayout(window_.get());
        window_->show();
    }
    void cleanupTestCase() {
        // The window goes first and takes the last pane with it, so the pane is gone before the
        // installed timing is removed.
        window_.reset();
        Timing::install(nullptr);
    }
    // Runs before each test function and each data row, which undoes the switch to English that
    // many tests end with.
    void init() { scope_->setChinese(true); }

    void placeholderWithoutTable() {
        // Without an id there is nothing to load. The pane shows the hint instead.
        freshPane()->setTable(std::nullopt, std::nullopt, std::nullopt);
        auto* label = pane_->findChild<QLabel*>("preview_placeholder");
        QTRY_VERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("请从左侧选择表以查看字段与数据"));
        scope_->setChinese(false);
        // Compared without waiting: the label must have its new text by the time setChinese
        // returns.
        QCOMPARE(label->text(),
                 QStringLiteral("Select a table from the left to view fields and data"));
        // Nothing has cleared the list so far, so this also rests on the test being the first to
        // run.
        QVERIFY(api_->calls.isEmpty());
    }

    void gridShowsThePageReadOnly() {
        freshPane();
        // The tester is attached while the model is still empty, so it also watches the change
        // that brings the page in. In fatal mode a broken model rule ends the run at the spot.
        QAbstractItemModelTester tester(pane_->grid()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        api_->calls.clear();
        showTable("zediz::1::10", "用户表");
        // Exactly one request, with the id and name as given: showing a table must not load it
        // twice.
        QCOMPARE(api_->calls, (QList<QPair<QString, QString>>{{"zediz::1::10", "用户表"}}));
        TableDataGrid* grid = pane_->grid();
        QTRY_VERIFY(grid->isVisible());
        QCOMPARE(pane_->findChild<QLabel*>("preview_table_name")->text(), QStringLiteral("用户表"));
        QCOMPARE(grid->model()->columnCount(), 4);
        for (int c = 0; c < 4; ++c)
            QCOMPARE(grid->model()->headerData(c, Qt::Horizontal).toString(), names_[c]);
        QCOMPARE(shownColumn(grid, 0), (QStringList{"1", "2", "3", "4"}));
        // Long values are cut for display: of 3,000 characters the first 2,048 stay and an
        // ellipsis follows, 2,049 in all. Shorter values stay whole.
        QCOMPARE(shownColumn(grid, 1), (QStringList{"张三", "李四", "Wang Wu",
                                                    QString(2048, QChar(0x8868)) + QChar(0x2026)}));
        QCOMPARE(shownColumn(grid, 2).at(2), QString(2048, u'x') + QChar(0x2026));
        // A null is shown as empty text, not as a word.
        QCOMPARE(shownColumn(grid, 3), (QStringList{"", "", "", ""}));
        // Read-only, no row header, fixed heights, even rows tinted through the model.
        QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
        QVERIFY(!(grid->model()->flags(grid->model()->index(0, 0)) & Qt::ItemIsEditable));
        QVERIFY(!grid->verticalHeader()->isVisible());
        QVERIFY(!grid->alternatingRowColors());
        QVERIFY(!grid->isSortingEnabled());
        QCOMPARE(grid->horizontalHeader()->height(), 52);
        for (int r = 0; r < 4; ++r) QCOMPARE(grid->rowHeight(r), 48);
        for (int c = 0; c < 4; ++c) QCOMPARE(grid->columnWidth(c), 160);
        // Even is counted from zero: rows 0 and 2 carry a background, row 1 carries none. The
        // view's own alternating colours are off, so the tint comes from this role.
        QVERIFY(grid->model()->index(0, 0).data(Qt::BackgroundRole).isValid());
        QVERIFY(!grid->model()->index(1, 0).data(Qt::BackgroundRole).isValid());
        QVERIFY(grid->model()->index(2, 1).data(Qt::BackgroundRole).isValid());
        // A value's line break never starts a second line: the delegate shows one line.
        QStyleOptionViewItem option;
        option.initFrom(grid);
        option.font = grid->font();
        // Row 0 has a plain note and row 1 one with a line break; equal heights mean the break
        // adds no line.
        const QSize one = grid->itemDelegate()->sizeHint(option, grid->model()->index(0, 2));
        const QSize broken = grid->itemDelegate()->sizeHint(option, grid->model()->index(1, 2));
        QCOMPARE(broken.height(), one.height());
        QVERIFY(!button("preview_back")->isVisible());
        saveScreenshot(window_.get(), "preview_grid_cjk_zh");
        scope_->setChinese(false);
        QCOMPARE(button("preview_filter")->text(), QStringLiteral("Filter"));
        QCOMPARE(button("preview_sort")->text(), QStringLiteral("Sort"));
        // Lets the pending layout and paint work of the language switch run before the picture is
        // taken.
        QCoreApplication::processEvents();
        saveScreenshot(window_.get(), "preview_grid_cjk_en");
    }

    void emptyRowsMessage_data() {
        QTest::addColumn<QString>("id");
        // Tells whether the page has columns, and so whether the buttons are expected to do
        // nothing.
        QTest::addColumn<bool>("columns");
        QTest::newRow("a page without rows") << "zediz::1::empty_rows" << true;
        QTest::newRow("a page without columns") << "zediz::1::no_columns" << false;
        // This id is in neither pages nor failing, so the api answers with an empty page and
        // raises no error.
        QTest::newRow("an unresolvable table") << "no-such-table" << false;
        QTest::newRow("a failed load") << "zediz::1::fails" << false;
    }
    void emptyRowsMessage() {
        QFETCH(QString, id);
        QFETCH(bool, columns);
        // Set for every row, but it matters only for the row whose id it names; there the api
        // throws and the pane must end up with the same message.
        api_->failing = {"zediz::1::fails"};
        freshPane();
        showTable(id);
        auto* message = pane_->findChild<QLabel*>("preview_empty");
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->text(),
                 QStringLiteral("无法从当前所选文件恢复该表数据，请重新选择或扩大文件范围"));
        QVERIFY(!pane_->grid()->isVisible());
        if (!columns) {
            // Without columns Filter and Sort do nothing.
            click(button("preview_filter"));
            click(button("preview_sort"));
            // A dialog may open only after the click has returned, so the events run first;
            // otherwise the check for no overlays could pass too early.
            QCoreApplication::processEvents();
            QVERIFY(openOverlays(window_.get()).isEmpty());
        }
        scope_->setChinese(false);
        QCOMPARE(message->text(), QStringLiteral("Cannot recover this table from selected files; "
                                                 "re-select or expand inputs"));
        if (id == u"zediz::1::empty_rows") saveScreenshot(window_.get(), "preview_empty_en");
        api_->failing.clear();
    }

    void filterAndSortThroughTheDialogs() {
        freshPane();
        showTable("zediz::1::10", "用户表");
        // Filter: defaults are the first column, "=" and an empty value.
        click(button("preview_filter"));
        QWidget* dialog = nullptr;
        // The dialog does not have to be open when the click returns, so the lookup is repeated
        // until it is found.
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        auto* column = dialog->findChild<QComboBox*>("preview_filter_column");
        auto* condition = dialog->findChild<QComboBox*>("preview_filter_condition");
        auto* value = dialog->findChild<QLineEdit*>("preview_filter_value");
        QCOMPARE(column->currentText(), QStringLiteral("id"));
        QCOMPARE(condition->currentText(), QStringLiteral("="));
        QCOMPARE(value->text(), QString());
        QStringList conditions;
        for (int i = 0; i < condition->count(); ++i) conditions.append(condition->itemText(i));
        // The order matters as well, since the first entry is the default.
        QCOMPARE(conditions, (QStringList{"=", "!=", ">", "<", ">=", "<=", "LIKE"}));
        column->setCurrentIndex(0);
        condition->setCurrentText("<=");
        // The value is typed as text while the ids are numbers. With <= 3 the rows 1, 2 and 3
        // remain and row 4 goes.
        value->setText("3");
        saveScreenshot(window_.get(), "preview_filter_dialog_zh");
        click(dialog->findChild<QPushButton*>("confirm_ok"));
        QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
        // The overlay may be gone before the pane has taken the answer, so the filter is polled
        // for separately.
        QTRY_VERIFY(pane_->filter() ==
                    (std::optional<PreviewFilter>(PreviewFilter{"id", "<=", "3"})));
        QCOMPARE(shownColumn(pane_->grid(), 0), (QStringList{"1", "2", "3"}));
        QVERIFY(button("preview_back")->isVisible());

        // Sort: defaults are the first column and ascending; the filter stays in force.
        click(button("preview_sort"));
        // The pointer is fetched anew at each opening, because the earlier one belongs to a dialog
        // that has closed.
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        QCOMPARE(dialog->findChild<QComboBox*>("preview_sort_column")->currentText(),
                 QStringLiteral("id"));
        QVERIFY(dialog->findChild<QPushButton*>("preview_sort_asc")->isChecked());
        click(dialog->findChild<QPushButton*>("preview_sort_desc"));
        // The two directions exclude each other: pressing one must release the other.
        QVERIFY(!dialog->findChild<QPushButton*>("preview_sort_asc")->isChecked());
        saveScreenshot(window_.get(), "preview_sort_dialog_zh");
        click(dialog->findChild<QPushButton*>("confirm_ok"));
        QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
        // The second member is the ascending flag, so false means descending. The rows come out as
        // 3, 2, 1 and without 4, which shows that the filter was applied together with the sort.
        QTRY_VERIFY(pane_->sort() == (std::optional<PreviewSort>(PreviewSort{"id", false})));
        QCOMPARE(shownColumn(pane_->grid(), 0), (QStringList{"3", "2", "1"}));

        // A new opening starts from the defaults; Cancel and the close button change nothing.
        for (const char* closer : {"confirm_cancel", "dialog_close"}) {
            click(button("preview_filter"));
            QTRY_VERIFY((dialog = openDialog(window_.get())));
            // The filter in force is <= 3, yet the dialog shows = and an empty value: it does not
            // take up the current filter.
            QCOMPARE(dialog->findChild<QComboBox*>("preview_filter_condition")->currentText(),
                     QStringLiteral("="));
            QCOMPARE(dialog->findChild<QLineEdit*>("preview_filter_value")->text(), QString());
            // A value is typed before closing, so that a dialog applied by mistake would show up
            // as a filter on zzz in place of 3.
            dialog->findChild<QLineEdit*>("preview_filter_value")->setText("zzz");
            click(dialog->findChild<QWidget*>(closer));
            QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
            QCOMPARE(pane_->filter()->value, QStringLiteral("3"));
            QCOMPARE(shownColumn(pane_->grid(), 0), (QStringList{"3", "2", "1"}));
        }

        // A filter that matches nothing shows the message until "Back to table".
        click(button("preview_filter"));
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        // Selects an entry of the list by its text, so it has to match the column name exactly.
        dialog->findChild<QComboBox*>("preview_filter_column")->setCurrentText("名称");
        dialog->findChild<QComboBox*>("preview_filter_condition")->setCurrentText("LIKE");
        dialog->findChild<QLineEdit*>("preview_filter_value")->setText(" nobody ");
        click(dialog->findChild<QPushButton*>("confirm_ok"));
        QTRY_VERIFY(pane_->findChild<QLabel*>("preview_empty")->isVisible());
        // The blanks around the typed value are kept; the pane does not trim it.
        QCOMPARE(pane_->filter()->value, QStringLiteral(" nobody "));
        // Applying a new filter leaves the earlier sort in place, as the new sort before left the
        // filter.
        QVERIFY(pane_->sort());
        click(button("preview_back"));
        // Filter, sort and the derived page are cleared within the click itself, so they are
        // checked without waiting. Only the grid's return to view is polled.
        QVERIFY(!pane_->filter());
        QVERIFY(!pane_->sort());
        QVERIFY(!pane_->viewPage());
        QTRY_VERIFY(pane_->grid()->isVisible());
        QCOMPARE(shownColumn(pane_->grid(), 0), (QStringList{"1", "2", "3", "4"}));
        QVERIFY(!button("preview_back")->isVisible());

        // English dialogs.
        scope_->setChinese(false);
        click(button("preview_sort"));
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        QCOMPARE(dialog->findChild<QPushButton*>("preview_sort_asc")->text(),
                 QStringLiteral("ASC"));
        QCOMPARE(dialog->findChild<QPushButton*>("confirm_ok")->text(), QStringLiteral("Apply"));
        saveScreenshot(window_.get(), "preview_sort_dialog_en");
        // Escape counts as cancelling: the dialog closes and no sort is set.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
        QVERIFY(!pane_->sort());
        click(button("preview_filter"));
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        saveScreenshot(window_.get(), "preview_filter_dialog_en");
        // The dialog is closed because the window is shared, and an overlay left open would be
        // found by the next test's openDialog or emptiness check.
        click(dialog->findChild<QPushButton*>("confirm_cancel"));
        QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
    }

    void dialogAnswerAfterTheTableChangedIsDropped() {
        freshPane();
        showTable("zediz::1::10");
        click(button("preview_filter"));
        QWidget* dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(window_.get())));
        // The open dialog was made for the columns of table 10; now table 12, with columns a and
        // b, takes its place underneath.
        showTable("zediz::1::12");
        click(dialog->findChild<QPushButton*>("confirm_ok"));
        QTRY_VERIFY(openOverlays(window_.get()).isEmpty());
        // Confirming would have filtered by id, a column the new table does not have. The answer
        // is dropped, and the single row of table 12 stays in view.
        QVERIFY(!pane_->filter());
        QCOMPARE(shownColumn(pane_->grid(), 0), QStringList{"1"});
    }

    void columnDragsClampAndWidthsFollowTheNames() {
        freshPane();
        showTable("zediz::1::10");
        QHeaderView* header = pane_->grid()->horizontalHeader();
        QTRY_VERIFY(header->isVisible());
        // Each drag starts from the default width of 160: 160 - 150 = 10 is raised to 72, 160 +
        // 900 = 1060 is cut to 640, and 160 + 40 = 200 lies between the limits and is kept.
        dragSectionEdge(header, 0, -150);
        QCOMPARE(header->sectionSize(0), 72);
        dragSectionEdge(header, 1, 900);
        QCOMPARE(header->sectionSize(1), 640);
        dragSectionEdge(header, 2, 40);
        QCOMPARE(header->sectionSize(2), 200);
        // The handle reaches 4 pixels into the cell and 4 beyond its edge.
        dragSectionEdge(header, 2, 10, -4);
        QCOMPARE(header->sectionSize(2), 210);
        // The press lands 4 pixels past the edge, over the neighbouring section, and still resizes
        // section 2, from 210 back to 200.
        dragSectionEdge(header, 2, -10, 4);
        QCOMPARE(header->sectionSize(2), 200);
        // Another table with the same column names keeps the widths; its filter is gone.
        pane_->applyFilterAndSort(PreviewFilter{"id", "=", "1"}, std::nullopt);
        showTable("zediz::1::11");
        QVERIFY(!pane_->filter());
        QVERIFY(!pane_->viewPage());
        QCOMPARE(header->sectionSize(0), 72);
        QCOMPARE(header->sectionSize(1), 640);
        QCOMPARE(header->sectionSize(2), 200);
        // Filtered rows keep them too.
        pane_->applyFilterAndSort(PreviewFilter{"id", ">", "2"}, PreviewSort{"id", false});
        QCOMPARE(header->sectionSize(1), 640);
        // Other names reset every width to 160.
        showTable("zediz::1::12");
        QCOMPARE(header->count(), 2);
        QCOMPARE(header->sectionSize(0), 160);
        QCOMPARE(header->sectionSize(1), 160);
        // Going back to the first names does not bring back 72, 640 and 200: widths are kept only
        // from one table to the next with equal names, and table 12 came between.
        showTable("zediz::1::10");
        for (int c = 0; c < 4; ++c) QCOMPARE(header->sectionSize(c), 160);
    }

    void lateAnswersAreDropped() {
        freshPane();
        // The request for this id now stops at the gate, which gives the test a load it can keep
        // unfinished for as long as it likes.
        api_->held = {"zediz::1::10"};
        pane_->setTable("zediz::1::10", "first", std::nullopt);
        QVERIFY(pane_->loading());
        // Loading is set at once, but the sign for it may appear a little later, so its visibility
        // is polled.
        QTRY_VERIFY(pane_->findChild<QWidget*>("preview_loading")->isVisible());
        // Lets the request for table 12 through while the first one stays suspended, so the second
        // answer arrives before the first.
        api_->held.clear();
        showTable("zediz::1::12", "second");
        api_->gate.release();
        QCoreApplication::processEvents();
        // The released answer has four columns; two columns show that the page of table 12 was not
        // overwritten by it.
        QCOMPARE(pane_->page()->columns.size(), 2);
        QCOMPARE(pane_->findChild<QLabel*>("preview_table_name")->text(), QStringLiteral("second"));
        // A pane that went before its answer drops it.
        api_->held = {"zediz::1::11"};
        pane_->setTable("zediz::1::11", "gone", std::nullopt);
        // The request is still suspended when the pane is deleted. The api belongs to the test and
        // lives on, so the coroutine can resume and deliver to a pane that is gone; the test
        // passes if nothing touches it.
        delete pane_.data();
        api_->gate.release();
        QCoreApplication::processEvents();
        api_->held.clear();
    }

    void routeContext_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("database");  // "<none>" for nothing
        QTest::addColumn<QString>("table");
        QTest::newRow("listed table") << "zediz::7::20"
                                      << "shop"
                                      << "orders";
        // The id 21 is listed in both databases, as first in shop and as second in archive. The
        // search follows the order of the databases.
        QTest::newRow("first listed wins") << "zediz::7::21"
                                           << "shop"
                                           << "first";
        // The parts are counted between single colons, so a double colon leaves an empty part:
        // zediz, empty, 9, empty, 30. The third is 9, not 30.
        QTest::newRow("unlisted: third part") << "zediz::9::30"
                                              << "<none>"
                                              << "9";
        // Read as task 7, database index 1 and table name. The index counts from zero, so 1 means
        // archive.
        QTest::newRow("task and index") << "7:1:loose"
                                        << "archive"
                                        << "loose";
        // Task 7 has two databases, so index 5 names none; the table name is still taken from the
        // id.
        QTest::newRow("index out of range") << "7:5:loose"
                                            << "<none>"
                                            << "loose";
        // A part that is no number selects the first database, unlike a number that is too large,
        // which selects none.
        QTest::newRow("index not a number") << "7:x:loose"
                                            << "shop"
                                            << "loose";
        // With fewer than three parts the last one serves as the table name.
        QTest::newRow("two parts") << "a:b"
                                   << "<none>"
                                   << "b";
        QTest::newRow("one part") << "plain"
                                  << "<none>"
                                  << "plain";
        QTest::newRow("empty") << ""
                               << "<none>"
                               << "<none>";
    }
    void routeContext() {
        QFETCH(QString, id);
        QFETCH(QString, database);
        QFETCH(QString, table);
        TaskListEntry task;
        task.id = "7";
        DatabaseNode shop{"d1",
                          "shop",
                          {{"zediz::7::20", "orders", 0}, {"zediz::7::21", "first", 0}},
                          "completed",
                          2};
        // The same table id as in shop, under another name, to make the order of the search
        // visible.
        DatabaseNode archive{"d2", "archive", {{"zediz::7::21", "second", 0}}, "completed", 1};
        task.databases = {shop, archive};
        const PreviewTableContext context = resolvePreviewTableContext({task}, id);
        QCOMPARE(context.databaseName.value_or("<none>"), database);
        QCOMPARE(context.tableName.value_or("<none>"), table);
    }

    // Dark and back to light: the task list's table rows, the grid's headers and cells and
    // the preview's title look exactly as on a fresh light start.
    void lightAgainAfterDarkMatchesAFreshStart() {
        TaskListEntry task;
        task.id = "1";
        task.name = "task";
        task.type = "recovery";
        task.status = "completed";
        task.databases = {DatabaseNode{
            "zediz_db::1::5", "商店", {{"zediz::1::10", "订单/明细", 0}}, "finished", 1}};
        api_->entries = {task};
        // A failed check returns from the test at once. The guard still restores the light theme
        // and empties the task list, so that the next test does not start in the dark.
        const auto done = qScopeGuard([this] {
            applyTheme(*qApp, false);
            api_->entries.clear();
        });
        auto shellWindow = std::make_unique<QWidget>();
        shellWindow->resize(1280, 800);
        auto* layout = new QVBoxLayout(shellWindow.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* shell = new MainShell(api_, makeAppFlows(), shellWindow.get());
        layout->addWidget(shell);
        shellWindow->show();
        // The shell fetches its task list asynchronously, and there is no header to click before
        // it has arrived.
        QTRY_COMPARE(shell->entries().size(), 1);
        QTest::mouseClick(shell->findChild<QWidget*>("task_header"), Qt::LeftButton);
        QTRY_VERIFY(shell->findChild<QWidget*>("database_line"));
        QTRY_VERIFY(!shell->findChild<QLabel*>("database_count")->isVisible());
        QWidget* line = shell->findChild<QWidget*>("database_line");
        // The table list shows only after two steps, the task header and then the database line.
        // It must be visible, as its font is one of those compared.
        QTest::mouseClick(line, Qt::LeftButton, {}, line->rect().center());
        QTRY_VERIFY(shell->findChild<QListView*>("table_list") &&
                    shell->findChild<QListView*>("table_list")->isVisible());
        shell->openPreview("zediz::1::10");
        // The pane belongs to the page the shell is showing now, so it is looked up after
        // openPreview.
        auto* pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QTRY_VERIFY(pane && !pane->loading() && pane->page());

        // What each text is drawn in: family, weight and pixel size.
        const auto looks = [&] {
            QStringList out;
            const auto describe = [&out](const char* what, const QFont& font) {
                // QFontInfo tells which font is really used after matching, whereas the QFont only
                // says what was asked for.
                const QFontInfo info(font);
                out << QStringLiteral("%1: %2 %3 %4px")
                           .arg(QString::fromLatin1(what), info.family())
                           .arg(info.weight())
                           .arg(info.pixelSize());
            };
            auto* rows = shell->findChild<QListView*>("table_list");
            describe("table rows", rows->font());
            describe("grid header", pane->grid()->horizontalHeader()->font());
            describe("grid cells", pane->grid()->viewport()->font());
            describe("preview title", pane->findChild<QLabel*>("preview_table_name")->font());
            return out;
        };
        const QStringList fresh = looks();
        QVERIFY(QFontInfo(pane->findChild<QLabel*>("preview_table_name")->font()).weight() >=
                QFont::DemiBold);
        applyTheme(*qApp, true);
        QCoreApplication::processEvents();
        const QStringList dark = looks();
        // Every text must look different in the dark theme. Without this the comparison after the
        // return to light could pass although the theme had never reached the widgets.
        for (qsizetype i = 0; i < fresh.size(); ++i)
            QVERIFY2(dark[i] != fresh[i], qPrintable(dark[i]));
        applyTheme(*qApp, false);
        QCoreApplication::processEvents();
        QCOMPARE(looks(), fresh);
        shellWindow.reset();
        // Objects given to deleteLater are normally removed only by the event loop. This removes
        // them now, before the test returns.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The route page inside the main shell: a table of the task list opens
    // "/preview/<encoded id>", its name from the shell's entries; an id no entry holds shows
    // its third part.
    void routePageInTheShell() {
        TaskListEntry task;
        task.id = "1";
        task.name = "task";
        task.type = "recovery";
        task.status = "completed";
        task.databases = {DatabaseNode{
            "zediz_db::1::5", "商店", {{"zediz::1::10", "订单/明细", 0}}, "completed", 1}};
        api_->entries = {task};
        auto shellWindow = std::make_unique<QWidget>();
        shellWindow->resize(1280, 800);
        auto* layout = new QVBoxLayout(shellWindow.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* shell = new MainShell(api_, makeAppFlows(), shellWindow.get());
        layout->addWidget(shell);
        shellWindow->show();
        QTRY_COMPARE(shell->entries().size(), 1);
        shell->openPreview("zediz::1::10");
        // The colons of the id must not stand bare in the route, so the id is encoded as one path
        // component.
        QCOMPARE(shell->location(), "/preview/" + encodeUriComponent("zediz::1::10"));
        auto* pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QVERIFY(pane);
        QCOMPARE(shell->currentPage()->objectName(), QStringLiteral("page_preview"));
        QTRY_VERIFY(!pane->loading() && pane->page());
        // The name contains a slash, yet comes through whole because it is taken from the task
        // entry and not from the path.
        QCOMPARE(*pane->tableName(), displayTableName("订单/明细"));
        QCOMPARE(pane->databaseName().value_or(""), QStringLiteral("商店"));
        QCOMPARE(pane->grid()->model()->rowCount(), 4);
        QTRY_VERIFY(!shell->currentPage()->graphicsEffect());  // the page's fade-in ended
        saveScreenshot(shellWindow.get(), "preview_in_shell_zh");
        // The router makes a new page per table; equal column names keep the dragged widths.
        dragSectionEdge(pane->grid()->horizontalHeader(), 0, -150);
        // 160 - 150 = 10 is raised to the minimum of 72.
        QCOMPARE(pane->grid()->columnWidth(0), 72);
        shell->openPreview("zediz::1::11");
        // The previous pane went with its page, so the pointer has to be fetched again after each
        // openPreview.
        pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QTRY_VERIFY(!pane->loading() && pane->page());
        // The dragged width has outlived the pane it was made in, so it is not kept in the grid
        // itself; the untouched column still has 160.
        QCOMPARE(pane->grid()->columnWidth(0), 72);
        QCOMPARE(pane->grid()->columnWidth(1), 160);
        shell->openPreview("zediz::1::12");
        pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QTRY_VERIFY(!pane->loading() && pane->page());
        QCOMPARE(pane->grid()->columnWidth(0), 160);
        shell->openPreview("zediz::1::10");
        pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QTRY_VERIFY(!pane->loading() && pane->page());
        // As within a single pane, the dragged width is not recovered once a table with other
        // names has been shown.
        QCOMPARE(pane->grid()->columnWidth(0), 160);
        // No entry lists this id and the api has no page for it, so both the name and the message
        // come from the fallbacks.
        shell->openPreview("zediz::1::99");
        pane = shell->currentPage()->findChild<TablePreviewPane*>("preview_pane");
        QTRY_VERIFY(!pane->loading() && pane->page());
        // Split at single colons, the third part of the id is 1, just as 9 in the routeContext
        // row.
        QCOMPARE(*pane->tableName(), displayTableName("1"));
        QTRY_VERIFY(pane->findChild<QLabel*>("preview_empty")->isVisible());
        shellWindow.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The entries are shared with the other tests, so they are taken out once the shell is
        // gone.
        api_->entries.clear();
    }
};

// The macro creates the application before the first slot runs, which initTestCase relies on when
// it themes qApp.
QTEST_MAIN(PreviewPaneTest)
#include "preview_pane_test.moc"
