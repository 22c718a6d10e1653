// One awaited TaskSessionStore::save (worker hop, temporary file, fsync, rename, folder fsync)
// beside a plain write + fsync + rename of the same bytes on the calling thread.
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/task_session_store.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using namespace varnholt::ui;

namespace {

TaskSession record(const QString& root) {
    TaskSessionFields fields;
    fields.id = "1735200000123";
    fields.name = QStringLiteral("订单库恢复");
    fields.type = "recovery";
    fields.sourcePaths = {"/srv/pg/data"};
    fields.pgVersion = "16";
    fields.status = "awaiting_selection";
    fields.sourceDbPath = root + "/tasks/1735200000123/task.db";
    for (int i = 0; i < 50; ++i)
        fields.selectedTargets.append(QString("16384:public:table_%1").arg(i));
    return TaskSession(fields);
}

void BM_TaskSessionStoreSave(benchmark::State& state) {
    QTemporaryDir temp;
    TaskSessionStore store(temp.path());
    const TaskSession session = record(temp.path());
    for (auto _ : state) blockingWait(store.save(session));
}
BENCHMARK(BM_TaskSessionStoreSave)->UseRealTime();

void BM_PlainWriteFsyncRename(benchmark::State& state) {
    QTemporaryDir temp;
    const QString folder = temp.path() + "/tasks/1735200000123";
    QDir().mkpath(folder);
    const QByteArray target = QFile::encodeName(folder + "/tessivo_meta.json");
    const QByteArray temporary = target + ".tmp";
    const QByteArray bytes = record(temp.path()).toFileBytes();
    for (auto _ : state) {
        const int fd =
            ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::write(fd, bytes.constData(), bytes.size()) == bytes.size() &&
                        ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok || std::rename(temporary.constData(), target.constData()) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_PlainWriteFsyncRename)->UseRealTime();

// The same plus the folder fsync that makes the rename itself durable, which the save does
// too: the part of the difference that is the file system's, not the store's.
void BM_PlainWriteFsyncRenameFolderFsync(benchmark::State& state) {
    QTemporaryDir temp;
    const QString folder = temp.path() + "/tasks/1735200000123";
    QDir().mkpath(folder);
    const QByteArray target = QFile::encodeName(folder + "/tessivo_meta.json");
    const QByteArray temporary = target + ".tmp";
    const QByteArray bytes = record(temp.path()).toFileBytes();
    const int folderFd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        const int fd =
            ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::write(fd, bytes.constData(), bytes.size()) == bytes.size() &&
                        ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok || std::rename(temporary.constData(), target.constData()) != 0 ||
            ::fsync(folderFd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(folderFd);
}
BENCHMARK(BM_PlainWriteFsyncRenameFolderFsync)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the awaited save resumes on this thread's event loop
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
