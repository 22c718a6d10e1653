/*
 * Starts the app library inside a Qt host and returns the exit code. The library is loaded and its
 * entry found before Qt starts, so a missing library is reported even without a display. runHost
 * then builds the application, the window and the services, fills the context and calls the entry;
 * the event loop runs only if that answers 0. A message handler and the application's notify guard
 * cover the run, and a shared flag tells the handler whether the window exists yet.
 */
#include "host/run_host.h"

#include "host/host_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <dlfcn.h>
#include <unistd.h>

namespace varnholt::host {
namespace {

bool& windowExists() {
    static bool exists = false;
    return exists;
}

QtMessageHandler& previousHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

// A fatal message before the window exists (no display, no platform plug-in) ends the host
// with 1 and one line, instead of Qt's abort.
void hostMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && !windowExists()) {
        std::fprintf(stderr, "varnholt_desktop: cannot start the window: %s\n",
                     message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (previousHandler()) {
        previousHandler()(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    }
}

// The last guard: an error leaving an event handler is shown by the app, never a crash.
class HostApplication final : public QApplication {
  public:
    HostApplication(int& argc, char** argv, HostContext& context)
        : QApplication(argc, argv), context_(context) {}
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            if (context_.onUnhandledError) context_.onUnhandledError();
            return false;
        }
    }

  private:
    HostContext& context_;
};

QString programFolder(const char* argv0) {
    char buffer[4096];
    // readlink writes no terminating zero, so one byte is held back: at most 4095 bytes arrive and
    // buffer[length] is still inside the array.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) {
        buffer[length] = '\0';
        return QFileInfo(QString::fromLocal8Bit(buffer)).absolutePath();
    }
    // Without the link, a relative argv[0] is resolved against the current folder: bin/host
    // started in /opt gives /opt/bin.
    return QFileInfo(QString::fromLocal8Bit(argv0 ? argv0 : "")).absolutePath();
}

}  // namespace

QString appLibraryPath(const QString& folder) {
    return QDir(folder).absoluteFilePath(QStringLiteral("data/app.so"));
}

int runHost(int& argc, char** argv, const HostOptions& options) {
    const QString folder = programFolder(argc > 0 ? argv[0] : nullptr);
    const QByteArray libraryPath = QFile::encodeName(appLibraryPath(folder));
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call during the run.
    void* library = ::dlopen(libraryPath.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "varnholt_desktop: cannot load %s: %s\n", libraryPath.constData(),
                     ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<AppEntry>(::dlsym(library, kAppEntryName));
    if (!entry) {
        std::fprintf(stderr, "varnholt_desktop: %s has no entry %s\n", libraryPath.constData(),
                     kAppEntryName);
        return 1;
    }
    // The library stays loaded for the life of the process: its objects outlive the loop.

    HostContext context;
    // Reset before the handler is installed, because a fatal message from the QApplication
    // constructor must find the flag false, also when runHost is called again in one process.
    windowExists() = false;
    previousHandler() = qInstallMessageHandler(hostMessageHandler);
    // Stays 1 unless the event loop runs and gives its own answer.
    int code = 1;
    {
        // The order matters because destruction runs backwards: services, window, application. The
        // context outlives them all, since the application refers to it.
        HostApplication application(argc, argv, context);
        HostWindow window(folder + QStringLiteral("/data/tessivo_assets/assets/app_icon.ico"));
        windowExists() = true;
        HostWindowServices services(window);
        context.window = &services;
        context.programFolder = folder;
        context.arguments = application.arguments().mid(1);
        context.exit = [](int exitCode) { QCoreApplication::exit(exitCode); };
        context.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
        context.displaySize =
            options.displaySize ? options.displaySize : [&window]() -> std::optional<QSize> {
            QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
            if (!screen) return std::nullopt;
            return screen->size();  // already logical
        };
        if (options.beforeEntry) options.beforeEntry(window);
        if (entry(&context) != 0) {
            std::fprintf(stderr, "varnholt_desktop: the app did not start\n");
        } else {
            if (options.started) options.started(context, window);
            code = application.exec();
        }
        // The app's content is destroyed with the window, before the application.
        delete window.takeCentralWidget();
        // Cleared once the app's content is gone, so an error thrown while the window is torn down
        // is swallowed by notify without calling into the app.
        context.onUnhandledError = nullptr;
        context.window = nullptr;
    }
    qInstallMessageHandler(previousHandler());
    windowExists() = false;
    return code;
}

}  // namespace varnholt::host
