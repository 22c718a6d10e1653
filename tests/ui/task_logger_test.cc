// UI log lines on real files: format, order, closing, failing appends, the registries, and
// whole lines in a combined.log that other threads append to at the same time.
#include "ui/bridge/task_logger.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/timing.h"
#include "ui_test_env.h"

#include <qcoro/qcorofuture.h>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

// A clock that stands still where the test puts it.
class FixedTiming : public Timing {
  public:
    // Microseconds since the epoch, the unit utcMicros returns. It is atomic so that a test can
    // move the time while another thread calls now().
    std::atomic<qint64> at{0};
    qint64 now() override { return at.load(); }
};

qint64 utcMicros(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch() *
           1000;
}

// Takes the future by value so that the coroutine frame holds its own handle while suspended. A
// plain reference could outlive the caller's temporary.
QCoro::Task<> awaitLine(QFuture<void> line) { co_await line; }

// Blocks the test until the line is written. A failed append comes out of here as an exception,
// which the try blocks below rely on.
void waitLine(QFuture<void> line) { blockingWait(awaitLine(std::move(line))); }

}  // namespace

class TaskLoggerTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString t_;
    // Installed once for the whole run and left at the last value set, so tests after lineFormat
    // write lines stamped with its last row's time. They check line endings or lengths and not the
    // stamp itself.
    std::shared_ptr<FixedTiming> timing_ = std::make_shared<FixedTiming>();

  private slots:
    // The environment must be in place before a logger exists: TZ takes effect for the C library
    // through tzset(), and with UTC as local time the stamps in the files equal the ISO times of
    // the rows. The guard runs after the work root is set, since it checks that the root lies
    // inside the temporary folder.
    void initTestCase() {
        QVERIFY(temp_.isValid());
        t_ = temp_.path();
        qputenv("VARNHOLT_WORK_ROOT", (t_ + "/root").toUtf8());
        qputenv("TZ", "UTC");
        tzset();
        varnholt::test::requireWorkRootInside(t_);
        Timing::install(timing_);
    }
    void cleanupTestCase() { Timing::install(nullptr); }

    void lineFormat_data() {
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("message") << "2024-05-01T09:30:05.042Z"
                                 << "ui.export"
                                 << "3 tables"
                                 << "INFO"
                                 << QByteArray(
                                        "[2024-05-01 09:30:05.042] [INFO] ui.export 3 tables");
        QTest::newRow("empty message, no trailing blank")
            << "2024-05-01T09:30:05.042Z"
            << "ui.newRecovery"
            << ""
            << "INFO" << QByteArray("[2024-05-01 09:30:05.042] [INFO] ui.newRecovery");
        QTest::newRow("midnight and first milliseconds zero-padded")
            << "2024-01-02T00:00:00.007Z"
            << "ui.export"
            << "failed"
            << "ERROR" << QByteArray("[2024-01-02 00:00:00.007] [ERROR] ui.export failed");
        // The expected text is spelled as bytes: each of the five Chinese characters takes three
        // bytes in UTF-8, while the digit and blanks stay single ASCII bytes.
        QTest::newRow("chinese message as UTF-8")
            << "2024-12-31T23:59:59.999Z"
            << "ui.tableSelection"
            << "已选择 2 张表"
            << "INFO"
            << QByteArray(
                   "[2024-12-31 23:59:59.999] [INFO] ui.tableSelection "
                   "\xE5\xB7\xB2\xE9\x80\x89\xE6\x8B\xA9 2 \xE5\xBC\xA0\xE8\xA1\xA8");
    }
    void lineFormat() {
        QFETCH(QString, at);
        QFETCH(QString, scope);
        QFETCH(QString, message);
        QFETCH(QString, level);
        QFETCH(QByteArray, line);
        // One folder per row, named by the row's tag, so both files hold exactly the one line
        // under test. Nothing here creates the folder; the logger has to do so itself.
        const QString folder = t_ + "/format/" + QTest::currentDataTag();
        TaskLogger logger(folder);
        // The clock is set before write() is called, and the files are read after the line is
        // done, so the stamp and the content are both settled.
        timing_->at = utcMicros(qPrintable(at));
        waitLine(logger.write(scope, message, level));
        QCOMPARE(readFile(folder + "/frontend.log"), line + "\n");
        QCOMPARE(readFile(folder + "/combined.log"), "[frontend] " + line + "\n");
    }

    void linesKeepCallOrderWhenTheFirstIsSlow() {
        const QString folder = t_ + "/order";
        TaskLogger logger(folder);
        const QString big(4 << 20, QChar('x'));  // a long first append
        // None of the three calls is awaited before the next, so the two short lines are handed
        // over while the first, of 4,194,304 characters, may still be in progress.
        QFuture<void> first = logger.info("ui.export", big);
        QFuture<void> second = logger.info("ui.export", "second");
        QFuture<void> third = logger.exportError("third");
        // Waiting for the third line alone must be enough: if lines complete in call order, the
        // first two futures are already finished here.
        waitLine(third);
        QVERIFY(first.isFinished() && second.isFinished());
        for (const char* name : {"/frontend.log", "/combined.log"}) {
            const QList<QByteArray> lines = readFile(folder + name).split('\n');
            // Three lines, each ended by a newline, split into four pieces, the last of them
            // empty. A fifth piece would mean a stray or broken line.
            QCOMPARE(lines.size(), 4);
            QVERIFY(lines[0].endsWith(big.toLatin1()));
            QVERIFY(lines[1].endsWith("[INFO] ui.export second"));
            QVERIFY(lines[2].endsWith("[ERROR] ui.export third"));
            QVERIFY(lines[3].isEmpty());
        }
    }

    void failingAppendFailsOnlyItsLine() {
        const QString folder = t_ + "/failing";
        QVERIFY(
            QDir().mkpath(folder + "/combined.log"));  // root ignores mode bits; a folder refuses
        TaskLogger logger(folder);
        try {
            waitLine(logger.info("ui.export", "lost"));
            QFAIL("the append succeeded");
        } catch (const FileSystemError& error) {
            QCOMPARE(error.path(), folder + "/combined.log");
            // The system refuses to open a folder for writing with EISDIR, so this also shows that
            // the original system code reaches the caller.
            QCOMPARE(error.osError(), EISDIR);
        }
        // With the folder gone the name is free for a regular file. The same logger is used again,
        // which shows that one failed append does not stop the lines after it.
        QVERIFY(QDir(folder + "/combined.log").removeRecursively());
        waitLine(logger.info("ui.export", "kept"));
        QVERIFY(readFile(folder + "/combined.log").endsWith("ui.export kept\n"));
        const QList<QByteArray> frontend = readFile(folder + "/frontend.log").split('\n');
        QCOMPARE(frontend.size(),
                 3);  // the failed line reached frontend.log before combined.log failed
        blockingWait(logger.close());  // closing does not fail for a failed append
    }

    void closedLoggerRefusesLines() {
        const QString folder = t_ + "/closed";
        TaskLogger logger(folder);
        QFuture<void> queued = logger.info("ui.export", "before");
        blockingWait(logger.close());
        // The first line was not awaited by the test, so its being finished shows that close()
        // waits for lines queued before it.
        QVERIFY(queued.isFinished());
        try {
            waitLine(logger.info("ui.export", "after"));
            QFAIL("a closed logger wrote");
        } catch (const StateError& error) {
            QCOMPARE(error.textForm(), "Bad state: TaskLogger is closed: " + folder);
        }
        QCOMPARE(readFile(folder + "/frontend.log").count('\n'), 1);
    }

    void taskRegistries() {
        const QString rootA = t_ + "/regA";
        const QString rootB = t_ + "/regB";
        // The key drops the trailing slash of the root, so "regA/" and "regA" with task 7 both
        // lead to "regA/7". The lookups with extra slashes below depend on this.
        QCOMPARE(TaskLogger::taskKey(rootA + "/", "7"), rootA + "/7");
        QVERIFY(!TaskLogger::findForTask(rootA, "7"));  // never opened
        TaskLogger& a7 = TaskLogger::openForTask(rootA, "7");
        QCOMPARE(a7.directory(), rootA + "/tasks/7/logs");
        QCOMPARE(TaskLogger::findForTask(rootA + "//", "7"), &a7);
        // Task 8 shares the root with a7 and task 7 under B shares its id, so the later checks can
        // tell closing by task from closing by root.
        TaskLogger::openForTask(rootA, "8");
        TaskLogger::openForTask(rootB, "7");
        TaskLogger& rootLogger = TaskLogger::forFile(rootA + "/");
        QCOMPARE(&TaskLogger::forFile(rootA), &rootLogger);
        QCOMPARE(rootLogger.directory(), rootA + "/logs");
        waitLine(a7.info("ui.tableSelection", "one"));

        // A closed task gets no further lines and no new logs folder.
        blockingWait(TaskLogger::closeForTask(rootA, "7"));
        QVERIFY(!TaskLogger::findForTask(rootA, "7"));
        QVERIFY(QDir(rootA + "/tasks/7").removeRecursively());
        // The way a caller logs to a task that may be closed: look it up and skip the line on
        // null. Opening it instead would bring the deleted folder back.
        if (TaskLogger* none = TaskLogger::findForTask(rootA, "7"))
            waitLine(none->info("ui.export", "dropped"));
        QVERIFY(!QFileInfo::exists(rootA + "/tasks/7"));

        // Reopening makes a fresh logger that writes again.
        TaskLogger& again = TaskLogger::openForTask(rootA, "7");
        waitLine(again.info("ui.export", "again"));
        // The count is one because the earlier line went away with the removed folder.
        QCOMPARE(readFile(rootA + "/tasks/7/logs/frontend.log").count('\n'), 1);

        // Closing everything under A leaves B's task open; A's own logger is replaced.
        blockingWait(TaskLogger::closeLoggersUnder(rootA));
        QVERIFY(!TaskLogger::findForTask(rootA, "7"));
        QVERIFY(!TaskLogger::findForTask(rootA, "8"));
        QVERIFY(TaskLogger::findForTask(rootB, "7"));
        QVERIFY(&TaskLogger::forFile(rootA) != nullptr);
        QVERIFY(!TaskLogger::forFile(rootA).closed());
        blockingWait(TaskLogger::closeLoggersUnder(rootB));
        // A is closed a second time because the forFile(rootA) calls above opened a new root
        // logger after the first closing.
        blockingWait(TaskLogger::closeLoggersUnder(rootA));
    }

    // The engine's threads and the UI append 8 KiB lines to one combined.log at once: every line
    // of the file is whole.
    void concurrentAppendersKeepLinesWhole() {
        const QString folder = t_ + "/shared/logs";
        // O_CREAT makes the file but not its folders, and an engine thread may get there before
        // the logger's first append.
        QVERIFY(QDir().mkpath(folder));
        const QByteArray combined = QFile::encodeName(folder + "/combined.log");
        constexpr int kLineBytes = 8192;
        constexpr int kEngineThreads = 4;
        constexpr int kLinesEach = 150;
        std::atomic<bool> go{false};
        std::vector<std::thread> engine;
        for (int n = 0; n < kEngineThreads; ++n) {
            // The thread number is captured by value because the loop changes n while the threads
            // run. The rest is captured by reference and outlives the threads, which are joined
            // below.
            engine.emplace_back([&, n] {
                while (!go) std::this_thread::yield();
                // Each thread has its own descriptor, as separate writers would. O_APPEND makes
                // the system move to the end of the file as part of each write, so writers do not
                // overwrite one another.
                const int fd =
                    ::open(combined.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                QByteArray line = " [backend] " + QByteArray::number(n) + " ";
                // The head " [backend] 0 " has 13 bytes, so 8192 - 13 - 1 = 8178 fill letters and
                // the newline bring the line to exactly 8192.
                line += QByteArray(kLineBytes - line.size() - 1, char('a' + n));
                line += '\n';
                for (int i = 0; i < kLinesEach; ++i) {
                    // A partial write would itself split a line, so it ends the process. A failed
                    // open ends up here too, since write() then returns -1.
                    if (::write(fd, line.constData(), line.size()) != line.size()) std::abort();
                }
                ::close(fd);
            });
        }
        TaskLogger logger(folder);
        go = true;
        // The UI line's head takes 54 bytes in combined.log, so 8128 message characters give 8182
        // bytes, close to the engine's line length.
        const QString message(kLineBytes - 64, QChar('u'));
        QFuture<void> last;
        // Keeping just the last future is enough, since lines finish in call order.
        for (int i = 0; i < kLinesEach; ++i) last = logger.info("ui.export", message);
        for (auto& thread : engine) thread.join();
        waitLine(last);

        const QList<QByteArray> lines = readFile(folder + "/combined.log").split('\n');
        int frontend = 0;
        int backend = 0;
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            // Engine lines start with a blank before the bracket, so the two kinds cannot be
            // confused.
            if (line.startsWith("[frontend] ")) {
                ++frontend;
                QVERIFY2(line.endsWith(" [INFO] ui.export " + message.toLatin1()),
                         "a UI line was split");
                // The start and end alone would miss foreign bytes in between; the length rules
                // them out. Stamps have a fixed width, so any stamp serves for the measure.
                QCOMPARE(
                    line.size(),
                    qsizetype(QByteArray("[frontend] [2024-05-01 09:30:05.042] [INFO] ui.export ")
                                  .size() +
                              message.size()));
            } else {
                ++backend;
                QCOMPARE(line.size(), qsizetype(kLineBytes - 1));
                // The last letter tells which thread wrote the line: 'c' - 'a' is 2, so the head
                // must be " [backend] 2 " and the rest 8178 times 'c'.
                const char fill = line.at(line.size() - 1);
                QVERIFY2(line.startsWith(" [backend] " + QByteArray::number(fill - 'a') + " "),
                         "an engine line was split");
                const qsizetype prefix = QByteArray(" [backend] 0 ").size();
                QCOMPARE(line.mid(prefix), QByteArray(kLineBytes - 1 - prefix, fill));
            }
        }
        QVERIFY(lines.last().isEmpty());
        QCOMPARE(frontend, kLinesEach);
        // Whole lines could still be lost or overwritten, so the totals must be 150 from the UI
        // and 600 from the engine.
        QCOMPARE(backend, kEngineThreads * kLinesEach);
    }
};

QTEST_GUILESS_MAIN(TaskLoggerTest)
#include "task_logger_test.moc"
