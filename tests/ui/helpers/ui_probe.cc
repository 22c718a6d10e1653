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
// Exit 0 and the text on stdout; on an error, exit 1 and the error's text form on stdout.
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/work_root.h"

#include <qcoro/qcorotask.h>
#include <QCoreApplication>

#include <QFileInfo>
#include <QThread>

#include <cstdio>
#include <functional>
#include <utility>

using namespace varnholt::ui;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    try {
        const QString command = args.value(0);
        if (command == u"write") {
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
                         "version-after <file> | calls <root>\n");
            return 2;
        }
        std::printf("%s", blockingWait(resolveWorkRoot()).toUtf8().constData());
        return 0;
    } catch (const std::exception& error) {
        std::printf("%s", textFormOf(error).toUtf8().constData());
        return 1;
    }
}
