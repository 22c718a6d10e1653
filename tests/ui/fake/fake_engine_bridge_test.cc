// The bridge on the fake engine: what it makes of bad engine strings, refusals, progress
// answers and shutdowns, checked against the fake's own record of every call. Also the probe
// beside the partial fake (a library lacking two exports).
#include "fake_engine_access.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui_test_env.h"

#include <qcoro/qcorofuture.h>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::resetFake;

namespace {

// Scripts the fake engine's answers, calls the bridge, then reads the fake's counts and recorded
// arguments to see what crossed the C interface and how often strings were freed. init() clears
// scripts and counts before a slot or data row, while the bridge singleton keeps its state from
// slot to slot. FakeScript holds the fake's mutex for its scope, so scripts are set in short inner
// blocks that end before the bridge is called. Two slots differ: one runs the probe in its own
// process beside another library, one lets engine threads and the UI logger append to the same
// file.
QCoro::Task<> awaitLine(QFuture<void> line) { co_await line; }

}  // namespace

class FakeEngineBridgeTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
    }

    // Runs before each data row too, so counts start at zero. Resetting also opens the library
    // through the bridge, which is why the RTLD_NOLOAD lookup further down finds it.
    void init() { resetFake(); }

    // Owned strings that are not UTF-8: a format error, the string freed exactly once.
    void invalidOwnedTextIsRefusedAndFreedOnce_data() {
        QTest::addColumn<QByteArray>("bytes");
        // C0 AF carries the bits of 2F, the slash. UTF-8 allows just the shortest form, so the
        // two-byte spelling here and the three-byte one in the next row are both invalid.
        QTest::newRow("overlong slash") << QByteArray("{\"a\":\"\xC0\xAF\"}");
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x80\xAF");
        // ED A0 80 would decode to U+D800, half of a UTF-16 pair and no character by itself.
        QTest::newRow("encoded surrogate") << QByteArray("x\xED\xA0\x80y");
        // E4 announces a sequence of three bytes, but the text ends after the second.
        QTest::newRow("truncated") << QByteArray("ab\xE4\xB8");
        // These four bytes would give U+110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80");
        QTest::newRow("lone continuation") << QByteArray("\x80");
    }
    void invalidOwnedTextIsRefusedAndFreedOnce() {
        QFETCH(QByteArray, bytes);
        {
            FakeScript script;
            script->tasks[7].tablesJson = bytes.toStdString();
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, EngineBridge::instance().getTablesJson(7));
        FakeScript script;
        // One free call, one string freed and none left live: together they rule out a leak on the
        // error path as well as a double free.
        QCOMPARE(script->freedStrings, 1);
        QCOMPARE(script->count("zediz_free_string"), 1);
        QVERIFY(script->liveStrings.empty());
    }

    void ownedTextIsDecodedAndFreedOnce() {
        // The Chinese characters take three bytes each and the emoji four, which becomes a
        // surrogate pair in the QString.
        const QByteArray text = QString("{\"name\":\"数据库\",\"e\":\"\U0001F600\"}").toUtf8();
        {
            FakeScript script;
            script->tasks[7].tablesJson = text.toStdString();
            script->tasks[8].tablesJson = std::nullopt;
        }
        QCOMPARE(EngineBridge::instance().getTablesJson(7), std::optional(QString::fromUtf8(text)));
        QVERIFY(!EngineBridge::instance().getTablesJson(8));   // null: nothing to free
        QVERIFY(!EngineBridge::instance().getTablesJson(99));  // unknown task: null
        FakeScript script;
        QCOMPARE(script->freedStrings, 1);
        QVERIFY(script->liveStrings.empty());
        QCOMPARE(script->tablesIds, (std::vector<int64_t>{7, 8, 99}));
    }

    // The engine's own texts (never freed): bad bytes and null are errors.
    void unownedTextsMustBePresentAndUtf8() {
        EngineBridge& bridge = EngineBridge::instance();
        {
            FakeScript script;
            script->version = std::string("1.0 \xED\xBF\xBF");
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, bridge.version());
        {
            FakeScript script;
            script->version = std::nullopt;
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, bridge.version());
        {
            FakeScript script;
            // A refused init makes the bridge fetch the last error. With a null message that fetch
            // itself fails, so a FormatError comes out in place of a ZedizException.
            script->initAnswer = 3;
            script->lastErrorCode = 3;
            script->lastErrorMessage = std::nullopt;
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, bridge.init(root_));
        {
            // initAnswer and lastErrorCode are still 3 from the block above; just the message
            // changes, from null to bad bytes.
            FakeScript script;
            script->lastErrorMessage = std::string("bad \xC1\xBF");
        }
        QVERIFY_THROWS_EXCEPTION(FormatError, bridge.init(root_));
        QVERIFY(!bridge.isInitialized());
        FakeScript script;
        QCOMPARE(script->freedStrings, 0);
        QCOMPARE(script->count("zediz_free_string"), 0);
    }

    void refusalsCarryTheLastErrorUnchanged() {
        EngineBridge& bridge = EngineBridge::instance();
        {
            FakeScript script;
            // The attach for this folder has no scripted answer, so the fake gives 0 and the
            // bridge raises the code and message stored here.
            script->lastErrorCode = 2;
            script->lastErrorMessage = std::string("failed to open task db: 任务");
        }
        try {
            bridge.attachTask(root_ + "/tasks/5");
            QFAIL("attach answered 0 and nothing was raised");
        } catch (const ZedizException& error) {
            QCOMPARE(error.code(), 2);
            QCOMPARE(error.textForm(), QString("ZedizException(2): failed to open task db: 任务"));
        }
        {
            FakeScript script;
            QCOMPARE(script->attachFolders,
                     (std::vector<std::string>{(root_ + "/tasks/5").toStdString()}));
            // The caller named no version; 16 is what the bridge passed on.
            QCOMPARE(script->attachMajors, (std::vector<int32_t>{16}));
            script->attachAnswers[(root_ + "/tasks/5").toStdString()] = 5;
        }
        // The old error is still stored in the fake, and an attach that succeeds must not raise
        // it.
        QCOMPARE(bridge.attachTask(root_ + "/tasks/5"), qint64(5));
        // A cancel the engine answers with 1 stores no new error: the older one is raised.
        try {
            bridge.cancelTask(5);
            QFAIL("cancel answered 1 and nothing was raised");
        } catch (const ZedizException& error) {
            QCOMPARE(error.textForm(), QString("ZedizException(2): failed to open task db: 任务"));
        }
    }

    // Known without progress, known with progress, unknown: three different answers.
    void progressAnswers() {
        {
            FakeScript script;
            // The two answers are used up in order: the first read is known without a snapshot,
            // the second gives phase 2 at 41.5.
            script->tasks[3].progress = {{0, 0, 0, 0}, {0, 2, 41.5, 1}};
        }
        EngineBridge& bridge = EngineBridge::instance();
        const ProgressReading none = bridge.readProgress(3);
        QVERIFY(none.known);
        QVERIFY(!none.snapshot);
        const ProgressReading some = bridge.readProgress(3);
        QVERIFY(some.known);
        QCOMPARE(some.snapshot->phase, 2);
        QCOMPARE(some.snapshot->percent, 41.5);
        const ProgressReading unknown = bridge.readProgress(4);
        QVERIFY(!unknown.known);
        QVERIFY(!unknown.snapshot);
        QCOMPARE(bridge.getStatus(4), 6);
    }

    void shutdownCallsTheEngineOnce() {
        EngineBridge& bridge = EngineBridge::instance();
        bridge.init(root_);
        QVERIFY(bridge.isInitialized());
        bridge.shutdown();
        bridge.shutdown();
        QVERIFY(!bridge.isInitialized());
        FakeScript script;
        QCOMPARE(script->count("zediz_shutdown"), 1);
        QCOMPARE(script->count("zediz_init"), 1);
        QCOMPARE(script->initRoots, (std::vector<std::string>{root_.toStdString()}));
    }

    // Beside a library that lacks two exports only the operations needing them fail; the one
    // shutdown that raises still leaves the bridge uninitialised.
    void probeBesideThePartialFake() {
        QProcess probe;
        // A process of its own is needed, since this one already has the complete fake loaded.
        probe.start(QString(VARNHOLT_UI_BIN_FAKE_PARTIAL) + "/ui_probe", {"calls", root_});
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        const QStringList lines = QString::fromUtf8(probe.readAll()).split('\n');
        // Ten newlines split the output into eleven pieces; the first ten are checked below.
        QCOMPARE(lines.size(), 11);
        const QString library = QString(VARNHOLT_UI_BIN_FAKE_PARTIAL) + "/libvarnholt_core.so";
        QCOMPARE(lines.mid(0, 7),
                 (QStringList{"init: ok", "version: ok", "status: ok", "progress: ok",
                              "attach: answered", "cancel: answered", "release: ok"}));
        // Just the start and the library's path are compared, which leaves the rest of the wording
        // open.
        QVERIFY2(
            lines[7].startsWith("tables: Bad state: Cannot bind zediz_task_get_tables_json: ") &&
                lines[7].contains(library),
            qPrintable(lines[7]));
        QVERIFY2(lines[8].startsWith("shutdown: Bad state: Cannot bind zediz_shutdown: "),
                 qPrintable(lines[8]));
        QCOMPARE(lines[9], QString("initialized: no"));
    }

    // The fake's threads append engine lines while the UI appends its own: every line whole.
    void engineThreadsAndUiLinesStayWhole() {
        const QString folder = temp_.path() + "/shared/logs";
        QVERIFY(QDir().mkpath(folder));
        auto start = reinterpret_cast<decltype(&fake_engine_start_log_writers)>(::dlsym(
            ::dlopen(qPrintable(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so"),
                     RTLD_NOW | RTLD_NOLOAD),
            "fake_engine_start_log_writers"));
        auto join = reinterpret_cast<decltype(&fake_engine_join_log_writers)>(::dlsym(
            ::dlopen(qPrintable(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so"),
                     RTLD_NOW | RTLD_NOLOAD),
            "fake_engine_join_log_writers"));
        QVERIFY(start && join);
        constexpr int kLineBytes = 8192;
        constexpr int kLines = 120;
        TaskLogger logger(folder);
        start(qPrintable(folder + "/combined.log"), 3, kLines, kLineBytes);
        // 8192 - 80 gives 8112 letters, leaving 80 characters for what the logger puts around
        // them, so UI and engine lines are of similar length.
        const QString message(kLineBytes - 80, QChar('u'));
        QFuture<void> last;
        // Just the newest future is kept; the count of 120 UI lines below shows that the earlier
        // ones had reached the file too.
        for (int i = 0; i < kLines; ++i) last = logger.info("ui.poll", message);
        // Both sides must have finished before the file is read: the engine's threads are joined
        // here, the UI's last line is awaited next.
        join();
        blockingWait(awaitLine(last));
        const QList<QByteArray> lines =
            varnholt::test::readFile(folder + "/combined.log").split('\n');
        // The file has to end in a newline, which leaves an empty last piece; the loop below stops
        // before it.
        QVERIFY(lines.last().isEmpty());
        int ui = 0;
        int engine = 0;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            if (line.startsWith("[frontend] ")) {
                ++ui;
                QVERIFY2(line.endsWith("ui.poll " + message.toLatin1()), "a UI line was split");
            } else {
                ++engine;
                QVERIFY2(line.startsWith(" [backend] thread "), "an engine line was split");
                // split removed the newline, so a whole engine line of 8192 bytes shows as 8191.
                QCOMPARE(line.size(), qsizetype(kLineBytes - 1));
            }
        }
        QCOMPARE(ui, kLines);
        // Three threads of 120 lines each: 360 engine lines beside the 120 of the UI.
        QCOMPARE(engine, 3 * kLines);
    }
};

QTEST_GUILESS_MAIN(FakeEngineBridgeTest)
#include "fake_engine_bridge_test.moc"
