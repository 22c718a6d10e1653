// The checks before the engine library is loaded, on real folders: the override refused, the
// network-style and relative folders refused, a missing file refused, and a file put in place
// later found by the next call.
#include <QTemporaryDir>
#include <QTest>

#include "support/ui_work_root_guard.h"
#include "ui/bridge/engine_library_path.h"
#include "ui/bridge/errors.h"
#include "ui_test_env.h"

using namespace varnholt::ui;
using varnholt::test::ScopedEnv;

// Checks how a library path is made from a folder and the override variable, without loading
// anything: the library files here hold plain text. A table of cases feeds checks(), which turns
// either outcome, the path or the text of a StateError, into one string to compare. The last slot
// calls the function twice on one folder, whose content changes in between.
class EngineLibraryPathTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        varnholt::test::writeFile(temp_.path() + "/with/libvarnholt_core.so", "not loaded here");
        QDir().mkpath(temp_.path() + "/without");
    }

    void checks_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("override");  // "<unset>" for none
        QTest::addColumn<QString>("expected");  // the path, or the error's text form
        const QString t = temp_.path();
        QTest::newRow("present") << t + "/with"
                                 << "<unset>" << t + "/with/libvarnholt_core.so";
        // The path is cleaned before it is returned: "without/./../with/" becomes "with", without
        // the trailing slash.
        QTest::newRow("folder normalised") << t + "/without/./../with/"
                                           << "<unset>" << t + "/with/libvarnholt_core.so";
        QTest::newRow("override refused even when present")
            << t + "/with"
            << "x"
            << "Bad state: Release builds do not accept a core library path override.";
        QTest::newRow("blank override ignored") << t + "/with"
                                                << "   " << t + "/with/libvarnholt_core.so";
        QTest::newRow("empty override ignored") << t + "/with"
                                                << "" << t + "/with/libvarnholt_core.so";
        QTest::newRow("missing") << t + "/without"
                                 << "<unset>"
                                 << "Bad state: The packaged core library is missing.";
        // t is absolute, so the folder starts with two slashes. On Linux it still leads to the
        // existing library, so the refusal is for the form of the path and not for a missing file.
        QTest::newRow("network-style folder")
            << "/" + t + "/with"
            << "<unset>"
            << "Bad state: The packaged core library path is invalid.";
        QTest::newRow("relative folder") << "bin"
                                         << "<unset>"
                                         << "Bad state: The packaged core library path is invalid.";
        // "bin" alone would be refused as relative; getting the override's message instead shows
        // that the variable is looked at first.
        QTest::newRow("override before the path checks")
            << "bin"
            << " y "
            << "Bad state: Release builds do not accept a core library path override.";
        // The entry of that name is a directory, made in checks() below; existing is not enough,
        // it has to be a file.
        QTest::newRow("a folder by the library's name")
            << t << "<unset>"
            << "Bad state: The packaged core library is missing.";
    }
    void checks() {
        QFETCH(QString, folder);
        QFETCH(QString, override);
        QFETCH(QString, expected);
        if (QString(QTest::currentDataTag()) == "a folder by the library's name") {
            QDir().mkpath(temp_.path() + "/libvarnholt_core.so");
        }
        // "<unset>" and "" are different cases: the first passes no value at all, the second a
        // variable that is set but empty.
        ScopedEnv variable("VARNHOLT_DLL_PATH", override == "<unset>"
                                                    ? std::nullopt
                                                    : std::optional<QByteArray>(override.toUtf8()));
        QString got;
        try {
            got = packagedEngineLibraryPath(folder);
        } catch (const StateError& error) {
            got = error.textForm();
        }
        QCOMPARE(got, expected);
    }

    void libraryPutInPlaceLaterIsFound() {
        const QString folder = temp_.path() + "/later";
        QDir().mkpath(folder);
        // The failure must not be remembered: the second call with the same folder has to look at
        // the disk again.
        QVERIFY_THROWS_EXCEPTION(StateError, packagedEngineLibraryPath(folder));
        varnholt::test::writeFile(folder + "/libvarnholt_core.so", "x");
        QCOMPARE(packagedEngineLibraryPath(folder), folder + "/libvarnholt_core.so");
    }
};

QTEST_GUILESS_MAIN(EngineLibraryPathTest)
#include "engine_library_path_test.moc"
