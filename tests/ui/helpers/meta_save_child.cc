// The crash child of the task metadata test: saves two records of one task by turns, forever,
// into the work root given as its argument, and prints "saved" once the first save completed.
// The parent kills it with SIGKILL at a random moment.
#include "meta_records.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/task_session_store.h"

#include <QCoreApplication>

#include <cstdio>

using namespace varnholt::ui;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TaskSessionStore store(app.arguments().value(1));
    const TaskSession records[2] = {varnholt::test::smallRecord(store.workRoot()),
                                    varnholt::test::largeRecord(store.workRoot())};
    for (unsigned long i = 0;; ++i) {
        blockingWait(store.save(records[i % 2]));
        if (i == 0) {
            std::printf("saved\n");
            std::fflush(stdout);
        }
    }
}
