// Tasks for the UI tests, made the way task creation will make them: a direct
// zediz_task_create on the engine library this program loaded (the real one in <tree>/bin/,
// the fake in <tree>/bin-fake/), then the record task creation saves for a recovery task.
// Also copies of the PostgreSQL fixture clusters with a fingerprint of every file, so a test
// can show its input was left as it was.
//
// Header-only: the UI tests link Qt, the engine's test support library does not.
#pragma once

#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/task_session.h"
#include "ui/bridge/task_session_store.h"
#include "varnholt_core.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace varnholt::test {

// The export of the library the bridge loaded (loading it first); null when it is missing.
template <typename Function>
Function loadedExport(const char* name) {
    ui::EngineBridge::instance().openLibrary();
    const QByteArray path =
        QFile::encodeName(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so");
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

// The engine's last error as the bridge would show it, read directly.
inline QString directLastError() {
    auto code = loadedExport<decltype(&zediz_last_error_code)>("zediz_last_error_code");
    auto message = loadedExport<decltype(&zediz_last_error_message)>("zediz_last_error_message");
    if (!code || !message) return QStringLiteral("<library not loaded>");
    const qint32 value = code();
    const char* text = message();
    return QString("ZedizException(%1): ").arg(value) + QString::fromUtf8(text ? text : "<null>");
}

// zediz_task_create of a recovery (kind 1, major 16, no callback); 0 when refused.
inline qint64 createRecoveryTaskDirect(const QStringList& inputs) {
    auto create = loadedExport<decltype(&zediz_task_create)>("zediz_task_create");
    if (!create) return 0;
    std::vector<QByteArray> bytes;
    for (const QString& input : inputs) bytes.push_back(input.toUtf8());
    std::vector<const char*> paths;
    for (const QByteArray& path : bytes) paths.push_back(path.constData());
    TaskParams params{};
    params.paths = paths.data();
    params.path_count = uint32_t(paths.size());
    params.pg_version = 16;
    params.kind = 1;
    return create(&params);
}

// Whether the loaded engine's catalog rebuild is still its placeholder: a recovery task on the
// given input, followed with nothing else calling the engine meanwhile (the last error is
// process-wide), fails with exactly that text. Blocks until the task settles.
inline bool catalogRebuildIsPlaceholder(const QString& input) {
    auto status = loadedExport<decltype(&zediz_task_get_status)>("zediz_task_get_status");
    const qint64 id = createRecoveryTaskDirect({input});
    if (id < 1 || !status) return false;
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = status(id);
        if (state == 2 || state >= 5) break;
        ::usleep(50000);
    }
    return state == 6 && directLastError().endsWith("): catalog rebuild is not available yet");
}

// The record task creation saves for a recovery task.
inline ui::TaskSession createdRecoverySession(const QString& workRoot, qint64 id,
                                              const QString& name, const QStringList& inputs,
                                              const QString& pgVersion = QStringLiteral("16")) {
    ui::TaskSessionFields fields;
    fields.id = QString::number(id);
    fields.name = name;
    fields.type = QStringLiteral("recovery");
    fields.sourcePaths = inputs;
    fields.pgVersion = pgVersion;
    fields.status = QStringLiteral("running");
    fields.sourceDbPath = workRoot + "/tasks/" + QString::number(id) + "/task.db";
    return ui::TaskSession(fields);
}

// Creates the task and saves its record in the store; the id's text, or empty when refused.
inline QString createRecoveryTask(ui::TaskSessionStore& store, const QString& name,
                                  const QStringList& inputs) {
    const qint64 id = createRecoveryTaskDirect(inputs);
    if (id < 1) return QString();
    ui::blockingWait(store.save(createdRecoverySession(store.workRoot(), id, name, inputs)));
    return QString::number(id);
}

// <tree>/fixtures/pg16/<name>/data, or empty when VARNHOLT_FIXTURE_ROOT is not defined.
inline QString fixtureClusterData(const QString& name) {
#ifdef VARNHOLT_FIXTURE_ROOT
    return QString(VARNHOLT_FIXTURE_ROOT) + "/pg16/" + name + "/data";
#else
    Q_UNUSED(name);
    return QString();
#endif
}

// cp -a of the cluster's data folder to target; false when the copy fails.
inline bool copyCluster(const QString& name, const QString& target) {
    const QString source = fixtureClusterData(name);
    if (source.isEmpty() || !QFileInfo(source).isDir()) return false;
    return QProcess::execute("cp", {"-a", source, target}) == 0;
}

// Relative path -> sha256sum's digest and the modification time of every file below folder.
inline QMap<QString, QString> fingerprint(const QString& folder) {
    QMap<QString, QString> prints;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) files.append(it.next());
    files.sort();
    for (const QString& file : files) {
        QProcess sum;
        sum.start("sha256sum", {file});
        sum.waitForFinished(60000);
        const QString digest = QString::fromLatin1(sum.readAllStandardOutput()).section(' ', 0, 0);
        const QFileInfo info(file);
        prints.insert(file.mid(folder.size() + 1),
                      digest + " " + QString::number(info.lastModified().toMSecsSinceEpoch()));
    }
    return prints;
}

}  // namespace varnholt::test
