// The structure text of a table from the fake engine's tables document: the first table of
// an id wins, the refusals that answer none, and the documents of another shape that fail.
#include "fake/fake_engine_access.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <QTemporaryDir>
#include <QTest>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::writeFile;

// One service and one fake engine serve the whole run, so state is shared between rows. What keeps
// them apart is a fresh task id per row, taken from a counter in answers().
class TableStructuresTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    std::unique_ptr<RecoveryService> service_;

    // Task `id` in the store, held by the engine with this tables document.
    QString addTask(qint64 id, const std::string& document) {
        const QString text = QString::number(id);
        // The file lands in the task's folder at the same path that sourceDbPath names below.
        writeFile(root_ + "/tasks/" + text + "/task.db", "db");
        TaskSessionFields fields;
        fields.id = text;
        fields.name = "t";
        fields.type = "recovery";
        fields.mode = "standard";
        fields.pgVersion = "16";
        fields.status = "finished";
        fields.sourceDbPath = root_ + "/tasks/" + text + "/task.db";
        blockingWait(service_->sessionStore()->save(TaskSession(fields)));
        FakeScript script;
        script->tasks[id].statuses = {5};
        script->tasks[id].tablesJson = document;
        // The answer is keyed by the task's folder, without the "/task.db" that sourceDbPath
        // carries.
        script->attachAnswers[(root_ + "/tasks/" + text).toStdString()] = id;
        return text;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qunsetenv("VARNHOLT_DLL_PATH");
        // The work root is set and checked to lie inside the temporary folder before the service
        // is built, so neither its constructor nor initialize() can run ahead of that check.
        root_ = temp_.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        varnholt::test::resetFake();
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
    }
    void cleanupTestCase() {
        // Pending work is awaited before the shutdown, and the object is released last. The
        // temporary folder is a member of the test object, so it is still there during these
        // steps.
        blockingWait(service_->awaitPendingWork());
        blockingWait(service_->shutdownOnce());
        service_.reset();
    }

    void answers_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("tableId");
        QTest::addColumn<QString>("answer");  // "<none>", "<fails>" or the text
        // The adjacent raw strings join into one document with one schema. Its tables are "a"
        // twice with different texts, "e" with an empty text and "n" without a ddl key.
        const QString two =
            R"({"databases":[{"schemas":[{"tables":[{"table_id":"a","ddl":"CREATE TABLE one ();"},)"
            R"({"table_id":"a","ddl":"CREATE TABLE two ();"},{"table_id":"e","ddl":""},)"
            R"({"table_id":"n"}]}]}]})";
        QTest::newRow("first of one id") << two << "a"
                                         << "CREATE TABLE one ();";
        QTest::newRow("empty ddl") << two << "e"
                                   << "";
        QTest::newRow("no ddl key") << two << "n"
                                    << "<none>";
        QTest::newRow("no such table") << two << "zz"
                                       << "<none>";
        // The database object lacks its "schemas" key. A missing list counts as an empty one,
        // while a list of the wrong type, as in the rows below, fails.
        QTest::newRow("absent lists") << R"({"databases":[{}]})"
                                      << "a"
                                      << "<none>";
        QTest::newRow("not json") << "{not json"
                                  << "a"
                                  << "<fails>";
        // This is valid JSON, so parsing succeeds and the failure has to come from the check of
        // the root's type.
        QTest::newRow("a list for the document") << "[]"
                                                 << "a"
                                                 << "<fails>";
        QTest::newRow("a list where an object is") << R"({"databases":[[]]})"
                                                   << "a"
                                                   << "<fails>";
        QTest::newRow("an object where a list is") << R"({"databases":{}})"
                                                   << "a"
                                                   << "<fails>";
        // The table is found by its id, but its ddl is the number 5. That fails, unlike the
        // missing key of table "n", which answers none.
        QTest::newRow("ddl not text")
            << R"({"databases":[{"schemas":[{"tables":[{"table_id":"a","ddl":5}]}]}]})"
            << "a"
            << "<fails>";
    }
    void answers() {
        QFETCH(QString, document);
        QFETCH(QString, tableId);
        QFETCH(QString, answer);
        // The counter is static because Qt Test calls this function once per data row. The first
        // row gets task 41, the next 42, so no row meets the document of an earlier one.
        static qint64 next = 40;
        const QString task = addTask(++next, document.toStdString());
        QString got;
        // An exception derived from std::exception becomes "<fails>", so the rows pin that a
        // document fails but not with which type or text.
        try {
            const std::optional<QString> ddl =
                blockingWait(service_->getTableStructures(makeUiTableId(tableId, task)));
            got = ddl.value_or("<none>");
        } catch (const std::exception&) {
            got = "<fails>";
        }
        QCOMPARE(got, answer);
    }

    void idsThatNameNoTask() {
        // The first id has no separators, the second has "4x" where the task number belongs, and
        // the third has a well-formed number that no row reaches, as the rows count up from 41.
        for (const QString& id :
             {QString("nonsense"), QString("zediz::4x::a"), QString("zediz::999::a")}) {
            QCOMPARE(blockingWait(service_->getTableStructures(id)), std::nullopt);
        }
    }
};

QTEST_MAIN(TableStructuresTest)
#include "table_structures_test.moc"
