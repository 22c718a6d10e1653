// The table scope dialog: its initial selection, the grid, the ticking and structure rules
// (as state, then driven by objectName on the task service over the fake engine), the user
// SQL file and its refusals, and the log lines.
#include "fake/fake_engine_access.h"
#include "screens_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/scope_controls.h"
#include "ui/screens/recovery/table_scope_dialog.h"
#include "ui/screens/recovery/table_scope_state.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/structure_sql_file.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <memory>

#include <sys/stat.h>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::openOverlays;
using varnholt::test::saveScreenshot;
using varnholt::test::writeFile;

namespace {

// Databases of (name, table names); table i of database d has id "zediz::7::d<d>t<i>" and
// the row estimate given, or 0.
TaskListEntry entryOf(const QList<QPair<QString, QStringList>>& databases,
                      const QHash<QString, qint64>& estimates = {}) {
    TaskListEntry entry;
    entry.id = QStringLiteral("7");
    // A database's position gives its OID, 16384 + d, and the same position goes into the ids of
    // its tables, so did() and tid() can rebuild both from indexes alone.
    for (qsizetype d = 0; d < databases.size(); ++d) {
        DatabaseNode node;
        node.id = makeDatabaseNodeId(16384 + d, entry.id);
        node.name = databases[d].first;
        for (qsizetype t = 0; t < databases[d].second.size(); ++t) {
            const QString id = makeUiTableId(QStringLiteral("d%1t%2").arg(d).arg(t), entry.id);
            // A table with no entry in the hash gets the default value, an estimate of 0.
            node.tables.append({id, databases[d].second[t], estimates.value(id)});
        }
        entry.databases.append(node);
    }
    return entry;
}

// Both helpers fix the task id at "7", which must stay equal to the id entryOf gives its entry.
// The id is only built, never looked up, so tid(9, 9) is a well-formed id of no table.
QString tid(int d, int t) { return makeUiTableId(QStringLiteral("d%1t%2").arg(d).arg(t), "7"); }
QString did(int d) { return makeDatabaseNodeId(16384 + d, "7"); }

QStringList names(int count, const QString& stem = QStringLiteral("t")) {
    QStringList list;
    for (int i = 0; i < count; ++i) list << stem + QString::number(i);
    return list;
}

QSet<QString> setOf(const QStringList& list) { return {list.begin(), list.end()}; }

// An answer about a database's structure in the shape the state reads: table names and table ids
// under separate keys. With ids left out the list is still present but empty, and the names decide
// the match.
QVariantMap answer(const QStringList& tables, const QStringList& ids = {}) {
    return {{QStringLiteral("recoverable_tables"), tables},
            {QStringLiteral("recoverable_ui_table_ids"), ids}};
}

// A picker that answers what the test put in `answers`, one answer per ask.
class ScriptedPicker : public FilePicker {
  public:
    // Consumed from the front. The inner list is everything one ask returns, so {{"", path}} is a
    // single answer with two entries.
    QList<QStringList> answers;
    QStringList titles;
    // Filled by pickFile only, since the other two asks take no extensions; titles is filled by
    // all three.
    QList<QStringList> extensions;

    QCoro::Task<QStringList> pickFiles(QWidget*, QString title) override { co_return next(title); }
    QCoro::Task<QStringList> pickFile(QWidget*, QString title, QStringList allowed) override {
        extensions << allowed;
        co_return next(title);
    }
    QCoro::Task<QStringList> pickFolder(QWidget*, QString title) override { co_return next(title); }

  private:
    // Records the ask before answering it. With no answers left it returns an empty list, which
    // stands for a picker closed without a choice, so an unexpected ask does not hang the test.
    QStringList next(const QString& title) {
        titles << title;
        return answers.isEmpty() ? QStringList{} : answers.takeFirst();
    }
};

QJsonObject tableJson(const QString& id, const QString& name) {
    return {{"table_id", id},
            {"name", name},
            {"descriptor_complete", true},
            {"schema_proof_kind", "catalog"},
            {"relation_mapping_source", "catalog"}};
}

// shop: public.orders (t1), public.items (t2); other: public.users (t3).
QByteArray shopDocument() {
    // The ids here are bare (t1, t2, t3). The ids a dialog returns are these combined with the
    // task id, as in makeUiTableId("t1", id).
    QJsonArray databases{
        QJsonObject{
            {"name", "shop"},
            {"oid", 16384},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"},
                                               {"tables", QJsonArray{tableJson("t1", "orders"),
                                                                     tableJson("t2", "items")}}}}}},
        QJsonObject{{"name", "other"},
                    {"oid", 16385},
                    {"schemas",
                     QJsonArray{QJsonObject{{"name", "public"},
                                            {"tables", QJsonArray{tableJson("t3", "users")}}}}}}};
    return QJsonDocument(QJsonObject{{"databases", databases}}).toJson(QJsonDocument::Compact);
}

// Two fields because an empty ids has two meanings: the dialog is still open while done is false,
// and it was cancelled or closed once done is true.
struct Outcome {
    bool done = false;
    std::optional<QStringList> ids;
};

// Both parameters are taken by value so that they live in the coroutine's own frame, which
// outlasts the caller. ids is stored before done, so whoever sees done can read ids.
QCoro::Task<> keep(QCoro::Task<std::optional<QStringList>> task, std::shared_ptr<Outcome> out) {
    out->ids = co_await task;
    out->done = true;
}

}  // namespace

// One window, one service and one scripted picker serve all the tests, and the log file grows
// through the whole run. Tests that read the log therefore use task ids of their own, and
// cleanup() puts the shared widgets back between tests.
class TableScopeTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<RecoveryService> service_;
    std::unique_ptr<RecoveryApi> api_;
    std::shared_ptr<ScriptedPicker> picker_;
    QMainWindow* window_ = nullptr;

    // The dialog is laid over the central widget. Its frame, title, close button, start and cancel
    // buttons and the notice bar are looked up from here; what lies inside the scope body is
    // looked up through find().
    QWidget* content() { return window_->centralWidget(); }
    TableScopeBody* body() {
        return content()->findChild<TableScopeBody*>(QStringLiteral("table_scope"));
    }
    // Searches the scope body unless another parent is given, so without a parent a dialog must be
    // open. Names such as scope_chip repeat in each section; pass the section to get the right
    // one.
    template <typename W>
    W* find(const QString& name, QWidget* under = nullptr) {
        return (under ? under : static_cast<QWidget*>(body()))->findChild<W*>(name);
    }
    QWidget* section(int index) {
        return find<QWidget>(QStringLiteral("scope_section_%1").arg(index));
    }
    // A hidden bar reads as no text. Hiding the bar is thus enough to make the next notice
    // distinguishable from the last one.
    QString noticeText() {
        auto* bar = content()->findChild<NoticeBar*>(QStringLiteral("notice_bar"));
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    QList<ScopeCheckChip*> chipsOf(int index) {
        return section(index)->findChildren<ScopeCheckChip*>(QStringLiteral("scope_chip"));
    }
    // Reads the whole file anew on each call, so it can be polled with QTRY_VERIFY. A log not yet
    // created reads as empty.
    QString frontendLog() {
        QFile log(root_ + "/logs/frontend.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // A task of the fake engine holding shopDocument, its entry with every table.
    QString addShopTask(qint64 id) {
        // The task needs three things that agree on the id: a file on disk, a saved session
        // pointing at that file, and a fake engine task reached through the folder that holds the
        // file.
        const QString text = QString::number(id);
        writeFile(root_ + "/tasks/" + text + "/task.db", "db");
        TaskSessionFields fields;
        fields.id = text;
        fields.name = "t";
        fields.type = "recovery";
        fields.mode = "standard";
        fields.pgVersion = "16";
        fields.status = "awaiting_selection";
        fields.sourceDbPath = root_ + "/tasks/" + text + "/task.db";
        // Waits for the save, so a getTask call straight after this helper finds the session.
        blockingWait(service_->sessionStore()->save(TaskSession(fields)));
        FakeScript script;
        script->tasks[id].statuses = {2};
        script->tasks[id].tablesJson = shopDocument().toStdString();
        // The key is the task's folder, not the path of task.db inside it.
        script->attachAnswers[(root_ + "/tasks/" + text).toStdString()] = id;
        return text;
    }

    // Starts the dialog and returns while it is still open; the result arrives later in the
    // returned Outcome. Texts are Chinese unless the caller says otherwise, which is why many
    // checks below compare with the Chinese text.
    std::shared_ptr<Outcome> open(const QString& taskId, const TaskListEntry& entry,
                                  bool chinese = true, ScopeSelection initial = {}) {
        auto out = std::make_shared<Outcome>();
        // A QCoro task starts running at once and goes on after its handle is destroyed, so
        // dropping the handle at the end of this function does not end the dialog. The shared
        // Outcome is what keeps the result reachable.
        QCoro::Task<> running = keep(showTableScopeDialog(content(), *api_, initial.databaseIds,
                                                          initial.tableIds, chinese, entry, taskId),
                                     out);
        Q_UNUSED(running);
        return out;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // Drops a value inherited from the shell, so the run does not depend on the environment it
        // was started from.
        qunsetenv("VARNHOLT_DLL_PATH");
        root_ = temp_.path() + "/root";
        // Must be set before the scope and the service are created, so that they start with the
        // temporary root. The guard on the next line comes after it because it checks this
        // setting.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        applyTheme(*qApp, false);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        varnholt::test::resetFake();
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
        api_ = std::make_unique<RecoveryApi>(*service_);
        picker_ = std::make_shared<ScriptedPicker>();
        // The test keeps its own pointer to the installed picker, so it can queue answers and read
        // the recorded titles afterwards.
        FilePicker::install(picker_);
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        window_->resize(1280, 800);
        window_->show();
        // The window has to be really shown: isVisible() on a child is true only if all its
        // parents are visible, and noticeText() depends on that.
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    // The order matters: the widgets go first, then pending work is awaited, then the service is
    // shut down, and only then is it released.
    void cleanupTestCase() {
        delete window_;
        FilePicker::install(nullptr);
        blockingWait(service_->awaitPendingWork());
        blockingWait(service_->shutdownOnce());
        service_.reset();
    }
    void cleanup() {
        // Finished, not deleted: a deleted overlay would leave its awaiting coroutine behind.
        for (QWidget* overlay : openOverlays(content())) {
            if (auto* dialog = qobject_cast<DialogOverlay*>(overlay)) dialog->finish(false);
        }
        // A notice left over from one test would otherwise be read by the next as its own.
        if (auto* bar = content()->findChild<NoticeBar*>("notice_bar")) bar->hide();
        picker_->answers.clear();
        // deleteLater() only posts an event. Delivering it here removes the finished dialog's
        // widgets now, so that lookups by name in the next test do not find them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void initialSelection_data() {
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QStringList>("databases");
        QTest::addColumn<QStringList>("tables");
        // Databases: shop (orders, items), shop2 (orders), crm (users). Row estimates:
        // every shop table, one of crm's... (set in the test).
        QTest::newRow("ui table ids") << QStringList{" " + tid(0, 1) + " ", "", tid(9, 9)}
                                      << QStringList{} << QStringList{tid(0, 1), tid(9, 9)};
        // Blanks around the dot are ignored. One table is kept per database: shop.items replaces
        // shop.orders, while crm.users belongs to another database and stays, giving tid(0, 1) and
        // tid(2, 0).
        QTest::newRow("database.table, a later pair replaces")
            << QStringList{"shop.orders", "shop . items", "crm.users"} << QStringList{}
            << QStringList{tid(0, 1), tid(2, 0)};
        // A name without a dot ticks the database and all its tables. The match is on the full
        // name, so shop2 does not touch shop.
        QTest::newRow("whole database")
            << QStringList{"shop2"} << QStringList{did(1)} << QStringList{tid(1, 0)};
        // With nothing before the dot there is no database part, so the whole text ".crm" is
        // looked up as a database name and matches none. The estimates are not used as a fallback,
        // because a target was given.
        QTest::newRow("a dot first is a database name")
            << QStringList{".crm"} << QStringList{} << QStringList{};
        // Tables with an estimate above 0 are ticked. Both shop tables have one (5 and 1), so the
        // database counts as ticked too; in crm only leads has one (9), so its table is ticked
        // without the database.
        QTest::newRow("row estimates when no targets")
            << QStringList{} << QStringList{did(0)} << QStringList{tid(0, 0), tid(0, 1), tid(2, 1)};
    }
    void initialSelection() {
        QFETCH(QStringList, targets);
        QFETCH(QStringList, databases);
        QFETCH(QStringList, tables);
        // The same estimates are present for every row. The rows with targets thus also prove that
        // targets take precedence: leads has 9 rows and is ticked only in the last row.
        TaskListEntry entry = entryOf(
            {{"shop", {"orders", "items"}}, {"shop2", {"orders"}}, {"crm", {"users", "leads"}}},
            {{tid(0, 0), 5}, {tid(0, 1), 1}, {tid(2, 1), 9}});
        entry.selectedUiTableIds = targets;
        // In the first row the padded id is trimmed, the empty text is skipped, and tid(9, 9) is
        // kept although the entry has no such table.
        const ScopeSelection selection = initialScopeSelection(entry);
        QCOMPARE(selection.databaseIds, setOf(databases));
        QCOMPARE(selection.tableIds, setOf(tables));
    }

    void gridColumnsFollowWidth_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("maximized");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("cell");
        // Gaps of 8 lie between the cells: five columns have four gaps, and (600 - 32) / 5 =
        // 113.6.
        QTest::newRow("600") << 600.0 << false << 5 << 113.6;
        // A maximized dialog asks for wider cells, so the same width holds four columns: (600 -
        // 24) / 4 = 144.
        QTest::newRow("600 maximized") << 600.0 << true << 4 << 144.0;
        // There is at least one column, however narrow the grid; with no gap the cell takes the
        // full 90.
        QTest::newRow("narrow") << 90.0 << false << 1 << 90.0;
        // The count stops at eight columns and the cells stretch instead: seven gaps take 56,
        // leaving 368 for each cell.
        QTest::newRow("wide") << 3000.0 << false << 8 << (3000.0 - 56) / 8;
    }
    void gridColumnsFollowWidth() {
        QFETCH(double, width);
        QFETCH(bool, maximized);
        QFETCH(int, columns);
        QFETCH(double, cell);
        const ScopeGrid grid = scopeGrid(width, maximized);
        QCOMPARE(grid.columns, columns);
        QVERIFY(qAbs(grid.cellWidth - cell) < 1e-9);
    }

    void answerListsKeepNonEmptyTexts() {
        // The number 3 is kept as the text "3" and the empty text is dropped. A value that is not
        // a list and a missing key both give an empty list, not an error.
        const QVariantMap map{{"a", QVariantList{"x", "", 3}}, {"b", "not a list"}};
        QCOMPARE(answerList(map, "a"), (QStringList{"x", "3"}));
        QCOMPARE(answerList(map, "b"), QStringList{});
        QCOMPARE(answerList(map, "missing"), QStringList{});
    }

    void openingExpandsAndMaximizesByCounts_data() {
        QTest::addColumn<int>("databases");
        QTest::addColumn<int>("tablesEach");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<bool>("maximized");
        // The rows sit on the two limits. Three databases open expanded and four do not, with 24
        // tables in both; 24 tables open at normal size and 25 open maximized.
        QTest::newRow("3 databases, 24 tables") << 3 << 8 << true << false;
        QTest::newRow("4 databases, 24 tables") << 4 << 6 << false << false;
        QTest::newRow("1 database, 25 tables") << 1 << 25 << true << true;
    }
    void openingExpandsAndMaximizesByCounts() {
        QFETCH(int, databases);
        QFETCH(int, tablesEach);
        QFETCH(bool, expanded);
        QFETCH(bool, maximized);
        QList<QPair<QString, QStringList>> list;
        for (int d = 0; d < databases; ++d)
            list.append({QString("db%1").arg(d), names(tablesEach)});
        const TableScopeState state(entryOf(list), {}, {});
        for (int d = 0; d < databases; ++d) QCOMPARE(state.expanded(did(d)), expanded);
        QCOMPARE(state.maximized(), maximized);
    }

    // The ticking and structure rules, each a script on one state.
    void tickingAndStructureRules() {
        // shop (a, b, c), shop (x) again under the same name, empty (no tables).
        TableScopeState state(entryOf({{"shop", {"a", "b", "c"}}, {"shop", {"x"}}, {"empty", {}}}),
                              {tid(0, 0)}, {did(1)});
        // These refer to nodes inside the state's own entry, so they are valid only as long as the
        // state is.
        const DatabaseNode& shop = state.entry().databases[0];
        const DatabaseNode& twin = state.entry().databases[1];
        // The database without tables is left out, so two of the three are visible.
        QCOMPARE(state.visibleDatabases().size(), 2);
        // The two ways of ticking at the start are merged into table ids: tid(0, 0) was given
        // directly, and did(1) stands for the one table of the second database.
        QCOMPARE(state.selectedTableIds(), (QSet<QString>{tid(0, 0), tid(1, 0)}));
        QVERIFY(state.isPartlySelected(shop));
        QVERIFY(state.isFullySelected(twin));

        // Custom without a file hides the tables of both databases of the name, ticks kept.
        QVERIFY(state.beginStructureSource(shop, "custom"));
        state.applyCustomSource(shop);
        // The structure choice is kept by database name, so the call made for one shop also
        // applies to its twin, as the next line shows.
        QVERIFY(state.scopeOf("shop").custom());
        QVERIFY(state.visibleTablesOf(twin).isEmpty());
        // Collecting returns tables that are both ticked and visible. The two ticks still exist,
        // as the next check shows, but nothing is visible to return.
        QCOMPARE(state.collectSelectedTableIds(), QStringList{});
        QCOMPARE(state.selectedTableIds().size(), 2);
        // False means the source is already the chosen one, so there is nothing to switch.
        QVERIFY(!state.beginStructureSource(shop, "custom"));

        // A match shows only the matched tables; hidden ones lose their tick.
        state.setTableTicked(shop, tid(0, 2), true);
        QVERIFY(state.applyCustomAnswer(shop, answer({"c"}), "shop.sql"));
        QCOMPARE(state.visibleTablesOf(shop).size(), 1);
        // Only the tables of the database passed in lose hidden ticks: a is dropped, c stays, and
        // the twin's x keeps its tick although it is not in the answer.
        QCOMPARE(state.selectedTableIds(), (QSet<QString>{tid(0, 2), tid(1, 0)}));
        // Full or partial is judged on visible tables. Only c is visible and it is ticked, so shop
        // counts as full.
        QVERIFY(state.isFullySelected(shop));
        QVERIFY(state.selectedDatabaseIds().contains(did(0)));
        // Ids win over names when the answer has them.
        QVERIFY(state.applyCustomAnswer(shop, answer({"c"}, {tid(0, 1)}), "shop.sql"));
        // The id makes b the visible table, so c is hidden and loses its tick. The twin's x is
        // still ticked but hidden, so nothing is collected.
        QCOMPARE(state.collectSelectedTableIds(), QStringList{});
        QVERIFY(!state.applyCustomAnswer(shop, answer({}), "none.sql"));
        // The result false only says that no table matched; the state has taken the new file name
        // all the same.
        QCOMPARE(state.scopeOf("shop").sqlFileName, std::optional<QString>("none.sql"));

        // Back to the recovered structure: every table shows again.
        QVERIFY(state.beginStructureSource(shop, "system"));
        // Switching back marks the scope busy until the answer is applied, and that answer also
        // clears the file name.
        QVERIFY(state.scopeOf("shop").busy);
        state.applySystemAnswer(shop, answer({"a", "b", "c"}));
        QVERIFY(!state.scopeOf("shop").busy);
        QCOMPARE(state.scopeOf("shop").sqlFileName, std::nullopt);
        QCOMPARE(state.visibleTablesOf(shop).size(), 3);

        // A partly ticked box clears every table of its database, hidden ones too.
        state.setTableTicked(shop, tid(0, 0), true);
        state.setTableTicked(shop, tid(0, 1), true);
        state.beginStructureSource(shop, "custom");
        state.applyCustomAnswer(shop, answer({"a"}), "a.sql");
        state.setTableTicked(shop, tid(0, 1), true);  // hidden now, still counted
        // The three are a, the hidden b, and x of the twin database.
        QCOMPARE(state.selectedTableIds().size(), 3);
        QVERIFY(state.isFullySelected(shop));
        state.clickDatabase(shop);
        QCOMPARE(state.selectedTableIds(), QSet<QString>{tid(1, 0)});
        // An unticked box ticks the visible tables only.
        state.clickDatabase(shop);
        // Only a is visible, so only a is ticked; b, cleared by the click before, does not come
        // back.
        QCOMPARE(state.selectedTableIds(), (QSet<QString>{tid(0, 0), tid(1, 0)}));

        // Select all, invert and none work on visible tables.
        state.applySystemAnswer(shop, answer({}));
        state.selectNone();
        state.selectAll();
        // The list follows the entry, database by database and table by table. The empty system
        // answer has not hidden any of shop's tables.
        QCOMPARE(state.collectSelectedTableIds(),
                 (QStringList{tid(0, 0), tid(0, 1), tid(0, 2), tid(1, 0)}));
        QCOMPARE(state.selectedDatabaseIds(), (QSet<QString>{did(0), did(1)}));
        state.setTableTicked(shop, tid(0, 1), false);
        state.invert();
        // Only b was unticked, so inverting ticks b and clears the other three. One of shop's
        // three tables is not enough for its database id, hence the empty set on the next line.
        QCOMPARE(state.collectSelectedTableIds(), QStringList{tid(0, 1)});
        QCOMPARE(state.selectedDatabaseIds(), QSet<QString>{});
        state.selectNone();
        QVERIFY(state.selectedTableIds().isEmpty());
    }

    // "Custom" in another letter case is the recovered structure.
    void onlyExactCustomIsCustom() {
        DatabaseScopeSelection scope;
        for (const char* source : {"Custom", "", "system", "CUSTOM"}) {
            scope.structureSource = source;
            QVERIFY2(!scope.custom(), source);
        }
        scope.structureSource = "custom";
        QVERIFY(scope.custom());
    }

    // Driven by objectName over the service: tick, the database box, the counter, confirm
    // and its log line, in both languages.
    void confirmReturnsTickedTablesInOrder() {
        // Each language gets its own task, 31 or 32, so the log check in the second round cannot
        // be met by the line of the first.
        for (const bool chinese : {true, false}) {
            const QString id = addShopTask(chinese ? 31 : 32);
            const std::optional<TaskListEntry> entry = blockingWait(api_->getTask(id, true));
            QVERIFY(entry && entry->databases.size() == 2);
            auto out = open(id, *entry, chinese);
            QVERIFY(body());
            auto* counter = find<QLabel>("scope_counter");
            QCOMPARE(counter->text(), scopeCounterText(0, 3, chinese));
            // Starting with nothing ticked shows a notice and leaves the dialog open, so out stays
            // unfinished.
            find<QPushButton>("scope_start", content())->click();
            QCOMPARE(noticeText(), text(Text::ScopeSelectAtLeastOne, chinese));
            QVERIFY(!out->done);
            // Both sections open (two databases), chips in table order.
            QCOMPARE(chipsOf(0).size(), 2);
            QCOMPARE(chipsOf(0)[0]->label(), QStringLiteral("orders"));
            QTest::mouseClick(chipsOf(1)[0], Qt::LeftButton);
            QVERIFY(chipsOf(1)[0]->ticked());
            auto* box = find<DatabaseCheckBox>("scope_database_box", section(0));
            // shop has no tick yet, so one click on its box ticks both its tables; with users
            // ticked before, the counter reaches 3 of 3.
            box->click();
            QCOMPARE(box->checkState(), Qt::Checked);
            QCOMPARE(counter->text(), scopeCounterText(3, 3, chinese));
            QTest::mouseClick(chipsOf(0)[1], Qt::LeftButton);
            QCOMPARE(box->checkState(), Qt::PartiallyChecked);
            saveScreenshot(window_, chinese ? "table_scope_zh" : "table_scope_en");
            find<QPushButton>("scope_start", content())->click();
            QTRY_VERIFY(out->done);
            // t3 was ticked before t1 but comes second: the result follows the table order of the
            // entry, not the order of the clicks.
            const QStringList expected{makeUiTableId("t1", id), makeUiTableId("t3", id)};
            QCOMPARE(out->ids, std::optional<QStringList>(expected));
            QTRY_VERIFY(frontendLog().contains("confirm taskId=" + id + " tables=2"));
        }
    }

    void cancelLogsAndCloseDoesNot() {
        const QString id = addShopTask(33);
        const std::optional<TaskListEntry> entry = blockingWait(api_->getTask(id, true));
        auto out = open(id, *entry);
        find<QPushButton>("scope_cancel", content())->click();
        QTRY_VERIFY(out->done);
        QCOMPARE(out->ids, std::nullopt);
        QTRY_VERIFY(frontendLog().contains("cancel taskId=" + id));

        // Task 34 does not exist in the store; the dialog is given the entry of task 33. The
        // separate id only serves to recognise log lines of this second dialog.
        auto closed = open("34", *entry);
        content()->findChild<QToolButton*>("dialog_close")->click();
        QTRY_VERIFY(closed->done);
        QCOMPARE(closed->ids, std::nullopt);
        // A line that must not appear cannot be waited for, so the log gets a short time in which
        // a late line would show up.
        QTest::qWait(50);
        QVERIFY(!frontendLog().contains("taskId=34"));
    }

    // The user's SQL file: a match shows the matched table; every bad file fails like an
    // unreadable one, leaving the earlier match and file name.
    // The app's language switched while the dialog is open: every text follows; back again,
    // the first language's texts return.
    void languageSwitchWhileOpen() {
        const TaskListEntry entry =
            entryOf({{"shop", {"orders", "items"}}, {"crm", {"users"}}}, {});
        auto out = open("5", entry);
        QTRY_VERIFY(body());
        struct Shown {
            const char* name;
            QString chinese;
            QString english;
        };
        const QList<Shown> texts = {
            {"dialog_title", "选择恢复范围", "Select recovery scope"},
            {"scope_hint", "勾选需要恢复的表，然后继续。",
             "Select the tables to recover, then continue."},
            {"scope_select_all", "全选", "Select all"},
            {"scope_collapse_all", "折叠全部", "Collapse all"},
            {"scope_counter", "已选 0 / 3", "0 / 3 selected"},
            {"scope_table_count", "2 表", "2 tbl"},
            {"structure_system", "恢复出的结构", "Recovered structure"},
            {"structure_custom", "自定义 SQL", "Custom SQL"},
            {"scope_cancel", "取消", "Cancel"},
            {"scope_start", "开始恢复", "Start recovery"},
        };
        // The dialog was opened in Chinese, so English comes first to make the first round a real
        // change. The second round then shows that the Chinese texts return.
        for (const bool chinese : {false, true}) {
            scope_->setChinese(chinese);
            for (const Shown& shown : texts) {
                // Names that occur in each section yield the first match, so the table count
                // checked here is that of shop, with 2 tables.
                QWidget* widget = content()->findChild<QWidget*>(QLatin1String(shown.name));
                QVERIFY2(widget, shown.name);
                // Stays empty for a widget that is neither a label nor a button, which then fails
                // the comparison instead of passing unnoticed.
                QString now;
                if (auto* label = qobject_cast<QLabel*>(widget)) now = label->text();
                if (auto* button = qobject_cast<QAbstractButton*>(widget)) now = button->text();
                QCOMPARE(now, chinese ? shown.chinese : shown.english);
            }
            QCOMPARE(content()->findChild<QToolButton*>("scope_maximize")->toolTip(),
                     chinese ? QStringLiteral("最大化") : QStringLiteral("Maximize"));
            if (!chinese) {
                QCoreApplication::processEvents();  // the layout takes the new widths
                saveScreenshot(window_, "scope_switched_en");
            }
        }
    }

    void customSqlFile() {
        const QString id = addShopTask(35);
        const std::optional<TaskListEntry> entry = blockingWait(api_->getTask(id, true));
        auto out = open(id, *entry);
        QWidget* shop = section(0);
        // Choosing custom SQL before any file is picked hides all the chips and offers the pick
        // button instead.
        find<QPushButton>("structure_custom", shop)->click();
        QTRY_VERIFY(chipsOf(0).isEmpty());
        QVERIFY(find<QLabel>("scope_section_no_tables", shop)->isVisible());
        QVERIFY(find<QPushButton>("structure_pick", shop)->isVisible());

        const QString good = temp_.filePath("items.sql");
        writeFile(good, "CREATE TABLE public.items (id int, label text);");
        // One answer with two entries; the empty one in front must be skipped and the path after
        // it used.
        picker_->answers = {{"", good}};
        find<QPushButton>("structure_pick", shop)->click();
        QTRY_COMPARE(chipsOf(0).size(), 1);
        QCOMPARE(picker_->titles.last(), text(Text::ScopeSqlPickerTitle, true));
        QCOMPARE(picker_->extensions.last(), QStringList{"sql"});
        auto* status = find<QLabel>("scope_sql_status_text", shop);
        // The complete text is read from a property, so the check does not depend on what the
        // label displays.
        QCOMPARE(status->property("fullText").toString(),
                 "items.sql · " + recoverableFoundText(1, true));
        QCOMPARE(chipsOf(0)[0]->label(), QStringLiteral("items"));
        QVERIFY(QFile::exists(service_->schemaSqlStore(id).pathFor("shop")));
        saveScreenshot(window_, "table_scope_custom_zh");

        const QString folder = temp_.filePath("a_folder.sql");
        // A folder whose name ends in .sql, so the extension alone does not rule it out.
        QDir().mkpath(folder);
        const QString fifo = temp_.filePath("fifo.sql");
        // Opening a named pipe for reading normally blocks until something writes to it. A plain
        // open would hang here, so this file proves that pipes are refused without waiting.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString sparse = temp_.filePath("sparse.sql");
        {
            QFile file(sparse);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Growing the file by resize gives it a length one byte over the limit without writing
            // that much data.
            QVERIFY(file.resize(kStructureSqlFileLimit + 1));
        }
        const QString latin1 = temp_.filePath("latin1.sql");
        // The byte e9 followed by a space is not valid UTF-8, so the file is readable but cannot
        // be decoded as UTF-8 text.
        writeFile(latin1, "CREATE TABLE caf\xe9 (id int);");
        const QString nothing = temp_.filePath("nothing.sql");
        // Well-formed SQL that names no table of shop, so it fails on the match and not on
        // reading.
        writeFile(nothing, "CREATE TABLE nowhere (id int);");
        for (const QString& bad :
             {temp_.filePath("missing.sql"), folder, fifo, sparse, latin1, nothing}) {
            picker_->answers = {{bad}};
            find<QPushButton>("structure_pick", shop)->click();
            QTRY_VERIFY2(!noticeText().isEmpty(), qPrintable(bad));
            // The refusal must also end the busy state, or the next file in the loop could be
            // picked while the scope is still occupied.
            QTRY_VERIFY(!body()->state().scopeOf("shop").busy);
            QCOMPARE(body()->state().scopeOf("shop").sqlFileName,
                     std::optional<QString>("items.sql"));
            QCOMPARE(chipsOf(0).size(), 1);
            // Without this the wait for a notice in the next round would be satisfied at once by
            // the old text.
            content()->findChild<NoticeBar*>("notice_bar")->hide();
        }
        // A picker answering nothing, or only an entry without a path, changes nothing.
        for (const QStringList& empty : {QStringList{}, QStringList{""}}) {
            picker_->answers = {empty};
            find<QPushButton>("structure_pick", shop)->click();
            // Nothing is expected to change, so there is no condition to wait for; the pause gives
            // a wrong change time to happen.
            QTest::qWait(20);
            QCOMPARE(body()->state().scopeOf("shop").sqlFileName,
                     std::optional<QString>("items.sql"));
        }

        // Back to the recovered structure: the stored file is removed, every table shown.
        find<QPushButton>("structure_system", shop)->click();
        QTRY_COMPARE(chipsOf(0).size(), 2);
        QVERIFY(!QFile::exists(service_->schemaSqlStore(id).pathFor("shop")));
        find<QPushButton>("scope_cancel", content())->click();
        QTRY_VERIFY(out->done);
    }

    void maximizeFollowsWindow() {
        // Thirty tables are above the limit of 24, so the dialog opens maximized without a click.
        QList<QPair<QString, QStringList>> list{{"big", names(30)}};
        auto out = open("40", entryOf(list), false);
        auto* frame = content()->findChild<QWidget*>("dialog_frame");
        QCOMPARE(frame->size(), content()->size() - QSize(40, 40));
        auto* maximize = content()->findChild<QToolButton*>("scope_maximize");
        QCOMPARE(maximize->toolTip(), QStringLiteral("Restore"));
        // The frame has to follow a resize of the window while maximized. The new size arrives
        // through events, hence the waiting comparison below.
        window_->resize(1100, 700);
        QTRY_COMPARE(frame->size(), content()->size() - QSize(40, 40));
        saveScreenshot(window_, "table_scope_maximized_en");
        maximize->click();
        QCOMPARE(frame->size(), QSize(640, 560));
        QCOMPARE(maximize->toolTip(), QStringLiteral("Maximize"));
        // Chips sit in the grid's cells, within 1 px.
        auto* grid = find<QWidget>("scope_grid", section(0));
        // Chips have no usable width until the layout has run after the restore.
        QTRY_VERIFY(!chipsOf(0).isEmpty() && chipsOf(0)[0]->width() > 0);
        // The expected cell comes from the grid's actual width and the same function the grid test
        // covers. Widget widths are whole pixels while a cell may be 113.6 wide, so the check
        // below allows 1 px.
        const ScopeGrid cells = scopeGrid(grid->width(), false);
        for (ScopeCheckChip* chip : chipsOf(0)) QVERIFY(qAbs(chip->width() - cells.cellWidth) <= 1);
        // The window is shared by all the tests, so its starting size is put back.
        window_->resize(1280, 800);
        find<QPushButton>("scope_cancel", content())->click();
        QTRY_VERIFY(out->done);
    }
};

// The test class is declared in this source file, so its generated moc code has to be included
// here, after the class.
QTEST_MAIN(TableScopeTest)
#include "table_scope_test.moc"
