// The store of the user's CREATE TABLE files: file names against the shell's base64, exact
// bytes, the last of two overlapping saves whole, and no temporary file after any failure.
#include "ui/service/schema_sql_store.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/ui_test_env.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

// printf %s <name> | base64 -w0 | tr '+/' '-_' | tr -d =
QString shellEncoded(const QString& name) {
    // The name goes in as $1, so sh doesn't interpret its characters, and printf %s adds no
    // newline that would be encoded too. Without -w0 base64 wraps at 76 characters; the 81-letter
    // name in the rows below encodes to 108.
    QProcess shell;
    shell.start("sh", {"-c", "printf %s \"$1\" | base64 -w0 | tr '+/' '-_' | tr -d =", "sh", name});
    shell.waitForFinished();
    return QString::fromUtf8(shell.readAllStandardOutput());
}

// Hidden entries count as well, so a leftover temporary file shows up even if its name starts with
// a dot.
QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

// The tests that write share temp_ but each uses its own tasks/<n> below it, so a count of folder
// entries sees one test's files.
class SchemaSqlStoreTest : public QObject {
    Q_OBJECT
    QTemporaryDir temp_;

  private slots:
    void fileNames_data() {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("safe");
        QTest::newRow("slash") << "sales/2024"
                               << "sales_2024";
        QTest::newRow("40 letters") << QString(40, 'a') << QString(32, 'a');
        QTest::newRow("blank and upper case") << "My Shop DB"
                                              << "My_Shop_DB";
        // Three characters outside the kept set leave a single underscore, not three.
        QTest::newRow("non-ASCII") << QStringLiteral("订单库") << "_";
        // A replaced character joins the underscores next to it: "!!_" becomes one "_", while the
        // hyphen is kept.
        QTest::newRow("runs of underscores") << "a__b!!_c-d"
                                             << "a_b_c-d";
        // The order matters: collapsing first gives "x_" and 40 y, cut to 2 + 30 = 32 characters.
        // Cutting first would keep no y.
        QTest::newRow("32 cut after collapse")
            << "x" + QString(40, '_') + QString(40, 'y') << "x_" + QString(30, 'y');
    }
    void fileNames() {
        QFETCH(QString, database);
        QFETCH(QString, safe);
        const SchemaSqlStore store("/w/tasks/7");
        // The base64 part carries the full name, so what the readable part drops or cuts still
        // tells two databases apart.
        QCOMPARE(store.pathFor(database),
                 "/w/tasks/7/ZeDIZ_schema_ddl/" + safe + "--" + shellEncoded(database) + ".sql");
    }

    void namesDifferingOutsideTheSafeSetDoNotCollide() {
        const SchemaSqlStore store("/w/tasks/7");
        // Equal readable parts show that the paths differ through the encoding alone: "a.b" gives
        // YS5i and "a b" gives YSBi.
        QCOMPARE(schemaSqlSafeName("a.b"), schemaSqlSafeName("a b"));
        QVERIFY(store.pathFor("a.b") != store.pathFor("a b"));
    }

    void emptyNameRefused() {
        const SchemaSqlStore store("/w/tasks/7");
        try {
            store.pathFor("");
            QFAIL("no error");
        } catch (const ArgumentError& error) {
            QCOMPARE(error.name(), QStringLiteral("databaseName"));
            QCOMPARE(error.message(), QStringLiteral("must not be empty"));
        }
    }

    void saveReplaceAndRemove() {
        const SchemaSqlStore store(temp_.filePath("tasks/1"));
        // Non-ASCII letters, a CRLF and a missing final newline would each expose a conversion on
        // the way to disk.
        const QString text = QStringLiteral("create table \"客户\" (id int);\r\n-- end");
        const QString path = blockingWait(store.save("shop", text));
        QCOMPARE(path, store.pathFor("shop"));
        QCOMPARE(readFile(path), text.toUtf8());
        // The second text is shorter, so an overwrite without truncation would leave the tail of
        // the first.
        blockingWait(store.save("shop", "create table t ();"));
        QCOMPARE(readFile(path), QByteArray("create table t ();"));
        QCOMPARE(folderEntries(temp_.filePath("tasks/1/ZeDIZ_schema_ddl")).size(), 1);
        blockingWait(store.remove("shop"));
        QVERIFY(!QFile::exists(path));
        blockingWait(store.remove("shop"));  // nothing there: success
    }

    void twoUnawaitedSavesEndWithOneWhole() {
        const SchemaSqlStore store(temp_.filePath("tasks/2"));
        // Both texts are 1 MiB of one letter, equal in length, so a mixture of the two matches
        // neither.
        const QString first = QString(1 << 20, 'a');
        const QString second = QString(1 << 20, 'b');
        // A QCoro task starts when it is called, not when it is awaited, so the second save begins
        // before anything waits for the first.
        QCoro::Task<QString> one = store.save("db", first);
        QCoro::Task<QString> two = store.save("db", second);
        blockingWait(std::move(one));
        blockingWait(std::move(two));
        const QByteArray bytes = readFile(store.pathFor("db"));
        QVERIFY(bytes == first.toUtf8() || bytes == second.toUtf8());
        QCOMPARE(folderEntries(temp_.filePath("tasks/2/ZeDIZ_schema_ddl")).size(), 1);
    }

    void failedRenameLeavesNoTemporaryFile() {
        const SchemaSqlStore store(temp_.filePath("tasks/3"));
        const QString path = store.pathFor("db");
        // A file can't be renamed onto a folder, even by root, so the failure doesn't depend on
        // permissions.
        QVERIFY(QDir().mkpath(path + "/inside"));  // the target a non-empty folder
        try {
            blockingWait(store.save("db", "create table t ();"));
            QFAIL("no error");
        } catch (const FileSystemError& error) {
            QVERIFY(error.osError() != 0);
        }
        // The one entry left is the blocking folder itself, under the target's name.
        QCOMPARE(folderEntries(temp_.filePath("tasks/3/ZeDIZ_schema_ddl")),
                 QStringList{QFileInfo(path).fileName()});
    }
};

QTEST_GUILESS_MAIN(SchemaSqlStoreTest)
#include "schema_sql_store_test.moc"
