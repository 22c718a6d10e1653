// A small program the UI tests copy into temporary folders and run as a child, so that "the
// running executable's folder" is a folder the test owns.
//   ui_probe resolve        prints the resolved work root
//   ui_probe write <value>  writeSavedWorkRoot(value), then prints the resolved work root
//   ui_probe clear          writeSavedWorkRoot(nothing), then prints the resolved work root
//   ui_probe guard <folder> the tests' work-root guard for <folder>, then prints "inside"
//   ui_probe version-after <file>
//                           prints the engine's version (or the error), a line feed, waits until
//                           <file> exists, then prints the version (or the error) again: the
//                           same process sees a library put in place meanwhile
//   ui_probe calls <root>   each bridge operation in turn, one line each: "<name>: ok",
//                           "<name>: answered" (an engine refusal) or "<name>: <error's
//                           text form>" (a library lacking exports); then "initialized: yes|no"
//   ui_probe history [<task.db>]
//                           initialises the task service on the work root it resolves (with
//                           the engine library beside the probe), lists the past tasks, one
//                           line each: "<task id>|<1 or 0: compatible>|<version error or ->",
//                           then, given a path, opens that task: "open: ok" or "open: <text
//                           form>"
// Before the command, "--address-space <MiB>" caps the probe's address space (RLIMIT_AS), so
// that a read that never ends fails with std::bad_alloc instead of filling the machine's
// memory. AddressSanitizer reserves terabytes of address space, so under it the cap is left to
// the caller's ASAN_OPTIONS (max_allocation_size_mb).
// Exit 0 and the text on stdout; on an error, exit 1 and the error's text form on stdout.
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/work_root.h"
#include "ui/service/recovery_service.h"

#include <qcoro/qcorotask.h>
#include <QCoreApplication>

#include <QFileInfo>
#include <QThread>

#include <cstdio>
#include <functional>
#include <utility>

#include <sys/resource.h>

using namespace varnholt::ui;

namespace {

void capAddressSpace(const QString& mebibytes) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlim_t bytes = rlim_t(mebibytes.toULongLong()) << 20;
    const struct rlimit limit { bytes, bytes };
    if (bytes == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "ui_probe: cannot cap the address space\n");
        std::exit(2);
    }
#else
    (void)mebibytes;
#endif
}

int listHistory(const QString& openPath) {
    RecoveryService& service = RecoveryService::instance();
    blockingWait(service.initialize());
    for (const HistoryTaskInfo& info : blockingWait(service.listHistoryTasks())) {
        std::printf("%s|%d|%s\n", info.taskId.toUtf8().constData(), info.versionCompatible ? 1 : 0,
                    info.versionError.value_or(QStringLiteral("-")).toUtf8().constData());
    }
    if (openPath.isEmpty()) return 0;
    QString opened = QStringLiteral("ok");
    try {
        blockingWait(service.openHistoryTask(openPath));
    } catch (const std::exception& error) {
        opened = textFormOf(error);
    }
    std::printf("open: %s\n", opened.toUtf8().constData());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == u"--address-space") {
        capAddressSpace(args.value(1));
        args = args.mid(2);
    }
    try {
        const QString command = args.value(0);
        if (command == u"history") {
            return listHistory(args.value(1));
        } else if (command == u"write") {
            blockingWait(writeSavedWorkRoot(args.value(1)));
        } else if (command == u"clear") {
            blockingWait(writeSavedWorkRoot(std::nullopt));
        } else if (command == u"version-after") {
            auto attempt = [] {
                try {
                    return EngineBridge::instance().version();
                } catch (const std::exception& error) {
                    return textFormOf(error);
                }
            };
            std::printf("%s\n", attempt().toUtf8().constData());
            std::fflush(stdout);
            for (int i = 0; i < 3000 && !QFileInfo::exists(args.value(1)); ++i) QThread::msleep(10);
            std::printf("%s", attempt().toUtf8().constData());
            return 0;
        } else if (command == u"calls") {
            EngineBridge& bridge = EngineBridge::instance();
            const QString root = args.value(1);
            const std::pair<const char*, std::function<void()>> operations[] = {
                {"init", [&] { bridge.init(root); }},
                {"version", [&] { bridge.version(); }},
                {"status", [&] { bridge.getStatus(1); }},
                {"progress", [&] { bridge.readProgress(1); }},
                {"attach", [&] { bridge.attachTask(root + "/tasks/1"); }},
                {"cancel", [&] { bridge.cancelTask(1); }},
                {"release", [&] { bridge.releaseTask(1); }},
                {"tables", [&] { bridge.getTablesJson(1); }},
                {"shutdown", [&] { bridge.shutdown(); }},
            };
            for (const auto& [name, operation] : operations) {
                QString outcome = QStringLiteral("ok");
                try {
                    operation();
                } catch (const ZedizException&) {
                    outcome = QStringLiteral("answered");  // bound, and the engine refused
                } catch (const std::exception& error) {
                    outcome = textFormOf(error);
                }
                std::printf("%s: %s\n", name, outcome.toUtf8().constData());
            }
            std::printf("initialized: %s\n", bridge.isInitialized() ? "yes" : "no");
            return 0;
        } else if (command == u"guard") {
            varnholt::test::requireWorkRootInside(args.value(1));
            std::printf("inside");
            return 0;
        } else if (command != u"resolve") {
            std::fprintf(stderr,
                         "usage: ui_probe resolve | write <value> | clear | guard <folder> | "
                         "version-after <file> | calls <root> | history [<task.db>]\n");
            return 2;
        }
        std::printf("%s", blockingWait(resolveWorkRoot()).toUtf8().constData());
        return 0;
    } catch (const std::exception& error) {
        std::printf("%s", textFormOf(error).toUtf8().constData());
        return 1;
    }
}
