// Process start to the first shown frame: the desktop host (runHost with the fake engine,
// offscreen) beside a minimal Qt Widgets program showing an empty QMainWindow. Each sample is
// a fresh child process of this program that quits at its first painted frame; the counters
// give both medians and their ratio.
#include "host/run_host.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>
#include <QProcess>

#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kRuns = 20;
char* gSelf = nullptr;

// Quits the loop when the watched window has painted once.
struct FirstFrame : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) QCoreApplication::exit(0);
        return false;
    }
};

int childHost(int argc, char** argv) {
    FirstFrame watch;
    varnholt::host::HostOptions options;
    options.beforeEntry = [&watch](QMainWindow& window) { window.installEventFilter(&watch); };
    return varnholt::host::runHost(argc, argv, options);
}

int childPlain(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    FirstFrame watch;
    window.installEventFilter(&watch);
    window.resize(1280, 800);
    window.show();
    return application.exec();
}

double runChild(const char* mode) {
    QElapsedTimer timer;
    timer.start();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QString::fromLocal8Bit(gSelf), {QString::fromLatin1(mode)});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) return -1;
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_FirstShownFrame(benchmark::State& state) {
    std::vector<double> host;
    std::vector<double> plain;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const double h = runChild("--host-child");
            const double p = runChild("--plain-child");
            if (h < 0 || p < 0) {
                state.SkipWithError("a child did not reach its first frame");
                return;
            }
            host.push_back(h);
            plain.push_back(p);
        }
    }
    state.counters["host_median_ms"] = median(host);
    state.counters["plain_median_ms"] = median(plain);
    state.counters["ratio"] = median(host) / median(plain);
}
BENCHMARK(BM_FirstShownFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--host-child") == 0) {
        // The host's work root is a throw-away folder of this run.
        char pattern[] = "/tmp/varnholt_first_frame_XXXXXX";
        const char* root = ::mkdtemp(pattern);
        if (!root) return 2;
        qputenv("VARNHOLT_WORK_ROOT", QByteArray(root) + "/root");
        int childArgc = 1;
        const int code = childHost(childArgc, argv);
        QDir(QString::fromLocal8Bit(root)).removeRecursively();
        return code;
    }
    if (argc == 2 && std::strcmp(argv[1], "--plain-child") == 0) {
        int childArgc = 1;
        return childPlain(childArgc, argv);
    }
    QCoreApplication application(argc, argv);
    gSelf = strdup(QCoreApplication::applicationFilePath().toLocal8Bit().constData());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
