// Time on the calling (UI) thread of one TaskLogger::write, beside one direct append and
// fdatasync of the same line in the same run: queuing a line must cost the caller a small
// fraction of doing the write itself.
#include "ui/bridge/task_logger.h"

#include <benchmark/benchmark.h>
#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using varnholt::ui::TaskLogger;

namespace {

const QString kMessage(200, QChar('m'));

void BM_TaskLoggerWrite(benchmark::State& state) {
    QTemporaryDir temp;
    TaskLogger logger(temp.path() + "/logs");
    QFuture<void> last;
    for (auto _ : state) {
        last = logger.info("ui.export", kMessage);
    }
    last.waitForFinished();  // the queued lines drain after the timed loop
}
// A fixed count keeps the queue bounded (each queued line costs two fdatasyncs on the writer).
BENCHMARK(BM_TaskLoggerWrite)->Iterations(2000)->UseRealTime();

void BM_DirectAppendFdatasync(benchmark::State& state) {
    QTemporaryDir temp;
    const QByteArray path = QFile::encodeName(temp.path() + "/frontend.log");
    const QByteArray line =
        "[2024-05-01 09:30:05.042] [INFO] ui.export " + kMessage.toUtf8() + "\n";
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    for (auto _ : state) {
        if (::write(fd, line.constData(), line.size()) != line.size() || ::fdatasync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_DirectAppendFdatasync)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
