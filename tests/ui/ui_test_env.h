// Shared set-up of the UI tests: a temporary folder per test program, environment variables
// set and restored, and files written in one call.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace varnholt::test {

// Sets (or with nothing, unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(name_, *value);
        } else {
            qunsetenv(name_);
        }
    }
    const char* name_;
    std::optional<QByteArray> old_;
};

// Points the user's configuration folder, where the settings store and the state of Qt's file
// dialogs live, at a fresh folder of this process (removed at exit): a test run never reads or
// changes the settings of the user who runs it. Qt keeps the folder it saw at the first
// QSettings, so call it before anything opens one: in the test class's static initMain(),
// which QTEST_MAIN runs before the application object exists, or first in main(). Children
// started with this process's environment share the folder. Answers the folder.
inline QString usePrivateConfigFolder() {
    static QTemporaryDir folder;
    if (!folder.isValid()) {
        // An empty variable would send Qt to the user's own folder.
        std::fprintf(stderr, "no private configuration folder: %s\n",
                     qPrintable(folder.errorString()));
        std::abort();
    }
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    return folder.path();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every entry below the folder, sorted: a listing to compare before and after a step.
inline QStringList entriesBelow(const QString& folder) {
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries.append(it.next());
    entries.sort();
    return entries;
}

// Task ids that are not one folder name: "" names tasks/ itself, ".." the work root, and
// "12\0/.." task 12 once the OS cuts the name at the NUL.
inline QStringList idsThatAreNoFolderName() {
    return {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
            QStringLiteral("12") + QChar(0) + QStringLiteral("/..")};
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

}  // namespace varnholt::test
