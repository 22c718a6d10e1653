// A Timing for the UI tests: records every pause and yield, shortens each pause to one turn of
// the event loop, and moves its own clock by the pause (or where the test sets it).
#pragma once

#include "ui/bridge/timing.h"

#include <qcoro/qcorotask.h>

#include <vector>

namespace varnholt::test {

class RecordingTiming : public ui::Timing {
  public:
    std::vector<int> pauses;
    int yields = 0;
    qint64 clock = 1'700'000'000'000'000;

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
    // The pauses of one length, in order.
    std::vector<int> pausesOf(int ms) const {
        std::vector<int> found;
        for (int pause : pauses) {
            if (pause == ms) found.push_back(pause);
        }
        return found;
    }
    std::vector<int> pausesOtherThan(int ms) const {
        std::vector<int> found;
        for (int pause : pauses) {
            if (pause != ms) found.push_back(pause);
        }
        return found;
    }
};

}  // namespace varnholt::test
