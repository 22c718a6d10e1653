// The timing seam: a test's Timing sees every pause and yield and decides how long they take;
// the default one really waits on the event loop.
#include "ui/bridge/timing.h"
#include "ui/bridge/blocking_wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <vector>

using namespace varnholt::ui;

namespace {

// Records each pause and yield and shortens every pause to one turn of the event loop.
class RecordingTiming : public Timing {
  public:
    std::vector<int> pauses;
    int yields = 0;
    qint64 clock = 1'000'000;
    qint64 now() override { return clock; }
    QCoro::Task<> pause(int ms) override {
        pauses.push_back(ms);
        clock += qint64(ms) * 1000;
        QCoro::Task<> turn = Timing::yieldOnce();
        co_await turn;
    }
    QCoro::Task<> yieldOnce() override {
        ++yields;
        QCoro::Task<> turn = Timing::yieldOnce();
        co_await turn;
    }
};

// What later UI code does: polls with pauses and yields through the installed Timing.
QCoro::Task<qint64> pollThreeTimes(bool* resumedAfterYield) {
    Timing& timing = Timing::current();
    const qint64 start = timing.now();
    for (int i = 0; i < 3; ++i) {
        QCoro::Task<> waiting = timing.pause(500);
        co_await waiting;
    }
    QCoro::Task<> turn = timing.yieldOnce();
    co_await turn;
    *resumedAfterYield = true;
    co_return timing.now() - start;
}

}  // namespace

class TimingTest : public QObject {
    Q_OBJECT

  private slots:
    void installedTimingRecordsAndShortensWaits() {
        auto recording = std::make_shared<RecordingTiming>();
        Timing::install(recording);
        bool resumed = false;
        QElapsedTimer elapsed;
        elapsed.start();
        QCoro::Task<qint64> polling = pollThreeTimes(&resumed);
        QVERIFY(!resumed);  // a pause never completes synchronously
        const qint64 simulated = blockingWait(std::move(polling));
        QVERIFY(resumed);
        QCOMPARE(recording->pauses, (std::vector<int>{500, 500, 500}));
        QCOMPARE(recording->yields, 1);
        QCOMPARE(simulated, qint64(1'500'000));
        QVERIFY(elapsed.elapsed() < 1000);
        Timing::install(nullptr);
        QVERIFY(&Timing::current() != recording.get());
    }

    void defaultTimingWaitsOnTheEventLoop() {
        Timing& timing = Timing::current();
        const qint64 before = timing.now();
        QVERIFY(qAbs(before / 1000 - QDateTime::currentMSecsSinceEpoch()) < 5000);
        QElapsedTimer elapsed;
        elapsed.start();
        blockingWait(timing.pause(30));
        QVERIFY(elapsed.elapsed() >= 25);
        blockingWait(timing.yieldOnce());
        QVERIFY(timing.now() >= before);
    }
};

QTEST_GUILESS_MAIN(TimingTest)
#include "timing_test.moc"
