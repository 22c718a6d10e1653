// Work root resolution and the stored preference, on real files in a temporary folder. The
// executable-folder place is exercised through the probe program, copied into folders the
// test owns, so nothing is written beside the test binaries.
#include "ui/bridge/work_root.h"
#include "probe_child.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/settings_store.h"
#include "ui_test_env.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace varnholt::ui;
using varnholt::test::ScopedEnv;
using varnholt::test::writeFile;

namespace {

// Table cells use this marker for a variable that must be absent. An empty cell is a different
// case: it sets the variable to an empty value.
constexpr char kUnset[] = "<unset>";

// Turns a table cell into the form ScopedEnv takes: the marker becomes nullopt, which unsets the
// variable, and other text becomes UTF-8 bytes. "" stays a set but empty variable.
std::optional<QByteArray> envValue(const QString& value) {
    if (value == QLatin1String(kUnset)) return std::nullopt;
    return value.toUtf8();
}

}  // namespace

// Qt Test runs initTestCase first and then the slots in the order they are declared, each fed by
// its _data partner where there is one. The checks go two ways: directly in this process, with
// ScopedEnv changing variables for one row, or in a copied probe started with an environment of
// its own. The slots share one temporary folder and keep apart by using differently named
// subfolders, so a new slot needs names of its own.
class WorkRootTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // Path of temp_, empty until initTestCase fills it.
    QString t_;

    // Runs a copy of the probe from <folder>/ with the given environment additions; a probe
    // still running at the deadline is killed and answers (-1, "<timed out>").
    std::pair<int, QString> runProbe(const QString& folder, const QStringList& args,
                                     const QStringList& env) {
        // The copy makes <folder> the probe's executable folder, so a work_root.txt put there is
        // the one beside the program.
        const QString copy = folder + "/ui_probe";
        QDir().mkpath(folder);
        // A test may run the probe several times from one folder. QFile::copy does not overwrite,
        // so the first copy is kept and reused.
        if (!QFile::exists(copy))
            QFile::copy(QCoreApplication::applicationDirPath() + "/ui_probe", copy);
        // Starts from this process's current environment, so the child also inherits the private
        // XDG_CONFIG_HOME from initTestCase unless an entry replaces it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : env) {
            const QString name = entry.section('=', 0, 0);
            // An entry such as "HOME=<unset>" removes the variable from the child, while "HOME="
            // would leave it set and empty.
            if (entry.endsWith(QLatin1String("=") + kUnset)) {
                environment.remove(name);
            } else {
                // Takes everything after the first '=', so a value that itself contains '='
                // arrives whole: "A=b=c" sets A to "b=c".
                environment.insert(name, entry.section('=', 1));
            }
        }
        const varnholt::test::ProbeOutcome run =
            varnholt::test::runProbeChild(copy, args, environment);
        // Without this answer a child that hangs, say on opening a FIFO, would have no exit code
        // to compare. -1 matches none of the codes the tests expect.
        if (!run.finished) return {-1, QStringLiteral("<timed out>")};
        return {run.exitCode, run.output};
    }

  private slots:
    // Moves the whole program into the temporary folder. The variables must be in place before the
    // guard runs, because the guard judges the work root they lead to.
    void initTestCase() {
        QVERIFY(temp_.isValid());
        t_ = temp_.path();
        // This variable wins over the other places, so a value inherited from the user's shell
        // would override LOCALAPPDATA set below.
        qunsetenv("VARNHOLT_WORK_ROOT");
        qputenv("LOCALAPPDATA", (t_ + "/local").toUtf8());
        // Keeps the settings file inside the test folder. defaultSavePathIsStoredTrimmedOrRemoved
        // checks that it really lies below this path.
        qputenv("XDG_CONFIG_HOME", (t_ + "/config").toUtf8());
        varnholt::test::requireWorkRootInside(t_);
    }

    // Each row: the variables, the local place's file (or none), the expected root.
    void resolution_data() {
        QTest::addColumn<QString>("workRootVar");
        QTest::addColumn<QString>("localAppData");
        QTest::addColumn<QString>("xdgDataHome");
        QTest::addColumn<QString>("home");
        // A null QByteArray means that no file is written. Non-null bytes, even if they are only
        // blanks, make a file.
        QTest::addColumn<QByteArray>("localFile");
        QTest::addColumn<QString>("expected");
        const QString t = temp_.path();
        const QString local = t + "/local";
        // Outer blanks go, the double slash becomes one and the trailing slash is dropped.
        QTest::newRow("variable trimmed and normalised")
            << "  " + t + "/work//root/  " << local << kUnset << kUnset << QByteArray()
            << t + "/work/root";
        QTest::newRow("blank variable ignored, file used")
            << "   " << local << kUnset << kUnset << QByteArray(qPrintable(t + "/fromfile\n"))
            << t + "/fromfile";
        // Two blank lines are skipped. The third loses its outer blanks and the carriage return
        // but keeps the space inside "a b".
        QTest::newRow("first non-blank line, later lines ignored")
            << kUnset << local << kUnset << kUnset
            << QByteArray(qPrintable("\n  \n  " + t + "/a b  \r\n" + t + "/other\n")) << t + "/a b";
        QTest::newRow("file value normalised")
            << kUnset << local << kUnset << kUnset << QByteArray(qPrintable(t + "/./a//b/\n"))
            << t + "/a/b";
        // The three bytes EF BB BF are the UTF-8 byte-order mark. Left in place, they would become
        // the first character of the path and it would no longer start with '/'.
        QTest::newRow("leading byte-order mark is not part of the path")
            << kUnset << local << kUnset << kUnset
            << QByteArray("\xEF\xBB\xBF" + (t + "/bom").toUtf8()) << t + "/bom";
        // The first non-blank line decides alone. As it is a comment, the path on the second line
        // is not used and the default below LOCALAPPDATA applies.
        QTest::newRow("comment line counts as empty")
            << kUnset << local << kUnset << kUnset
            << QByteArray(qPrintable("# " + t + "/x\n" + t + "/y\n")) << local + "/Varnholt";
        QTest::newRow("blank file counts as empty")
            << kUnset << local << kUnset << kUnset << QByteArray(" \r\n\t\n")
            << local + "/Varnholt";
        QTest::newRow("no file: local application data")
            << kUnset << local << kUnset << kUnset << QByteArray() << local + "/Varnholt";
        // A variable that is set but empty is passed over like an absent one.
        QTest::newRow("LOCALAPPDATA empty: XDG_DATA_HOME")
            << kUnset << "" << t + "/xdg" << t + "/home" << QByteArray() << t + "/xdg/Varnholt";
        // A relative XDG_DATA_HOME is passed over, which leads on to HOME with .local/share added.
        QTest::newRow("XDG_DATA_HOME relative: HOME")
            << kUnset << kUnset << "rel/data" << t + "/home" << QByteArray()
            << t + "/home/.local/share/Varnholt";
        // The inner double slash survives, unlike in a value from the variable or the file. Only
        // the joint is tidy: "//lad/" gives "//lad/Varnholt", not "//lad//Varnholt".
        QTest::newRow("LOCALAPPDATA used unchanged, not normalised")
            << kUnset << t + "//lad/" << kUnset << kUnset << QByteArray() << t + "//lad/Varnholt";
    }
    void resolution() {
        QFETCH(QString, workRootVar);
        QFETCH(QString, localAppData);
        QFETCH(QString, xdgDataHome);
        QFETCH(QString, home);
        QFETCH(QByteArray, localFile);
        QFETCH(QString, expected);
        // The four guards put the old values back when the function returns, also when a failing
        // check returns early, so rows do not affect one another.
        ScopedEnv a("VARNHOLT_WORK_ROOT", envValue(workRootVar));
        ScopedEnv b("LOCALAPPDATA", envValue(localAppData));
        ScopedEnv c("XDG_DATA_HOME", envValue(xdgDataHome));
        ScopedEnv d("HOME", envValue(home));
        // Asked only after the variables are set, so the file goes to the place that this row's
        // variables select.
        const auto folder = localAppDataDirectory();
        QVERIFY(folder);
        const QString file = *folder + "/work_root.txt";
        // Most rows share the same local folder. A failed comparison returns before the removal at
        // the end, so a file left by an earlier row is cleared here first.
        QFile::remove(file);
        // Tests for null and not for empty, because the rows use a null value to mean no file at
        // all.
        if (!localFile.isNull()) writeFile(file, localFile);
        QCOMPARE(blockingWait(resolveWorkRoot()), expected);
        QFile::remove(file);
    }

    // Values of the variables that are not UTF-8 (QProcessEnvironment could not carry them;
    // qputenv sets the bytes): one that the resolution or the list of places consults fails
    // it with its name, one never consulted does not matter.
    void environmentThatIsNotUtf8_data() {
        QTest::addColumn<QByteArray>("workRootVar");
        QTest::addColumn<QByteArray>("localAppData");
        QTest::addColumn<QByteArray>("xdgDataHome");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QString>("expected");  // the root, or the error's text form
        const QByteArray t = temp_.path().toUtf8();
        // The bytes FF and FE occur nowhere in valid UTF-8, so decoding this value must fail.
        const QByteArray bad = t + "/root\xff\xfe";
        const QByteArray unset = kUnset;
        const QString error = "FormatException: Invalid UTF-8 text: environment variable ";
        QTest::newRow("VARNHOLT_WORK_ROOT")
            << bad << t + "/local" << unset << unset << error + "VARNHOLT_WORK_ROOT";
        QTest::newRow("LOCALAPPDATA") << unset << bad << unset << unset << error + "LOCALAPPDATA";
        QTest::newRow("XDG_DATA_HOME") << unset << unset << bad << unset << error + "XDG_DATA_HOME";
        // HOME is reached only when the three variables before it give nothing, hence the three
        // unset cells.
        QTest::newRow("HOME") << unset << unset << unset << bad << error + "HOME";
        // The first variable settles the root, so the broken HOME must go unread and cause no
        // error.
        QTest::newRow("HOME not consulted: VARNHOLT_WORK_ROOT")
            << t + "/valid" << unset << unset << bad << temp_.path() + "/valid";
        QTest::newRow("HOME not consulted: LOCALAPPDATA")
            << unset << t + "/local" << unset << bad << temp_.path() + "/local/Varnholt";
    }
    void environmentThatIsNotUtf8() {
        QFETCH(QByteArray, workRootVar);
        QFETCH(QByteArray, localAppData);
        QFETCH(QByteArray, xdgDataHome);
        QFETCH(QByteArray, home);
        QFETCH(QString, expected);
        // Does the work of envValue on raw bytes, since a detour through QString would not
        // preserve the invalid ones.
        auto value = [](const QByteArray& bytes) {
            return bytes == kUnset ? std::nullopt : std::optional(bytes);
        };
        ScopedEnv a("VARNHOLT_WORK_ROOT", value(workRootVar));
        ScopedEnv b("LOCALAPPDATA", value(localAppData));
        ScopedEnv c("XDG_DATA_HOME", value(xdgDataHome));
        ScopedEnv d("HOME", value(home));
        // Holds either the root or the error's text, so a single comparison covers the rows that
        // succeed and the rows that fail.
        QString resolved;
        try {
            resolved = blockingWait(resolveWorkRoot());
        } catch (const UiError& error) {
            resolved = error.textForm();
        }
        QCOMPARE(resolved, expected);
    }

    // The local place's work_root.txt as each row makes it, read by a probe child (a FIFO
    // blocks an open and /dev/zero never ends): the probe's exit code and what it printed
    // (the resolved root, or the error's text form) must begin with the row's text.
    void unreadableFileReachesTheCaller_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("expectedStart");  // "<file>" stands for the file's path
        QTest::newRow("not UTF-8") << "latin1" << 1 << "FormatException: Invalid UTF-8 text: ";
        // The expected text stops where the operating system's own message begins, since that
        // wording depends on the system.
        QTest::newRow("a folder") << "folder" << 1
                                  << "FileSystemException: Cannot read file, path = '<file>' ("
                                     "OS Error: ";
        QTest::newRow("a FIFO") << "fifo" << 1
                                << "FileSystemException: Not a regular file, path = '<file>'";
        QTest::newRow("a link to /dev/zero")
            << "zero" << 1 << "FileSystemException: Not a regular file, path = '<file>'";
        QTest::newRow("64 KiB and one byte")
            << "over" << 1 << "FileSystemException: File is larger than 64 KiB, path = '<file>'";
        QTest::newRow("exactly 64 KiB is read") << "limit" << 0 << "/srv/limit";
        QTest::newRow("a link to a regular file is followed") << "link" << 0 << "/srv/link";
    }
    void unreadableFileReachesTheCaller() {
        QFETCH(QString, kind);
        QFETCH(int, exitCode);
        QFETCH(QString, expectedStart);
        // Each kind has its own folder, so a FIFO, link or folder made for one row need not be
        // cleared away for the next.
        const QString local = t_ + "/unreadable_" + kind;
        const QString file = local + "/Varnholt/work_root.txt";
        QVERIFY(QDir().mkpath(local + "/Varnholt"));
        const QByteArray value = "/srv/" + kind.toUtf8() + "\n";
        if (kind == u"latin1") {
            // C0 AF is an overlong form of '/', which UTF-8 forbids.
            writeFile(file, QByteArray("/srv/\xC0\xAF"));
        } else if (kind == u"folder") {
            QVERIFY(QDir().mkpath(file));
        } else if (kind == u"fifo") {
            // Opening a FIFO for reading waits for a writer, and none ever comes here. The file
            // type therefore has to be checked without such a blocking open.
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
        } else if (kind == u"zero") {
            QVERIFY(QFile::link("/dev/zero", file));
        } else if (kind == u"link") {
            writeFile(t_ + "/linked_work_root.txt", value);
            QVERIFY(QFile::link(t_ + "/linked_work_root.txt", file));
        } else {
            // Pads the file to the exact size with '#' on the second line, which is ignored. For
            // "limit" that is 11 bytes of value plus 65525 of padding, 65536 in all. For "over" it
            // is 10 plus 65527, one byte more than allowed.
            writeFile(file, value + QByteArray(64 * 1024 - value.size() + (kind == u"over"), '#'));
        }
        const auto [code, text] =
            runProbe(t_ + "/unreadable_program", {"resolve"},
                     {"VARNHOLT_WORK_ROOT=" + QString(kUnset), "LOCALAPPDATA=" + local});
        QCOMPARE(code, exitCode);
        // The file's path is known only at run time, so the placeholder is filled in here.
        expectedStart.replace("<file>", file);
        QVERIFY2(text.startsWith(expectedStart), qPrintable(text));
    }

    void parseWorkRootFile_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // "<none>" for nothing
        QTest::newRow("empty") << ""
                               << "<none>";
        QTest::newRow("blank lines") << " \n\r\n "
                                     << "<none>";
        // Blanks before '#' do not stop the line from being a comment, and the search does not go
        // on to the next line.
        QTest::newRow("comment wins over the next line") << "  #x\n/srv/r"
                                                         << "<none>";
        QTest::newRow("CRLF") << "/srv/r \r\n/other"
                              << "/srv/r";
        // '#' starts a comment only at the beginning of the trimmed line.
        QTest::newRow("hash inside the path is kept") << "/srv/a#b\n"
                                                      << "/srv/a#b";
    }
    void parseWorkRootFile() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The full qualification is needed: inside this class the plain name would find the test
        // slot and not the function under test.
        QCOMPARE(varnholt::ui::parseWorkRootFile(text).value_or("<none>"), expected);
    }

    // With none of the three variables: a development checkout around the current folder, at
    // most 8 folders up, else <current folder>/../log.
    void developmentCheckoutSearch_data() {
        QTest::addColumn<int>("depth");  // folders between the checkout and the current folder
        QTest::addColumn<bool>("found");
        QTest::newRow("in the checkout") << 0 << true;
        // The current folder counts as the first one examined, so with 7 folders in between the
        // checkout is the eighth, the last that is looked at.
        QTest::newRow("eighth folder examined") << 7 << true;
        QTest::newRow("ninth folder not examined") << 8 << false;
    }
    void developmentCheckoutSearch() {
        QFETCH(int, depth);
        QFETCH(bool, found);
        // All four variables are unset so that neither a configured root nor a local data folder
        // can answer before the search does.
        ScopedEnv a("VARNHOLT_WORK_ROOT", std::nullopt);
        ScopedEnv b("LOCALAPPDATA", std::nullopt);
        ScopedEnv c("XDG_DATA_HOME", std::nullopt);
        ScopedEnv d("HOME", std::nullopt);
        const QString checkout = t_ + QString("/checkout%1").arg(depth);
        writeFile(checkout + "/backend/app/main.py", "");
        writeFile(checkout + "/desktop/CMakeLists.txt", "");
        QString current = checkout;
        // For depth 2 this gives checkout2/d1/d2.
        for (int i = 1; i <= depth; ++i) current += QString("/d%1").arg(i);
        QVERIFY(QDir().mkpath(current));
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(current));
        QVERIFY(!localAppDataDirectory());
        const QString root = blockingWait(resolveWorkRoot());
        // The current folder belongs to the whole process, so it is put back before the
        // comparison, which returns on failure.
        QDir::setCurrent(before);
        // The fallback is compared as plain text, so the ".." must still be in it and not be
        // resolved.
        QCOMPARE(root, found ? checkout + "/log" : current + "/../log");
    }

    void markerFoldersAreNotFiles() {
        ScopedEnv a("LOCALAPPDATA", std::nullopt);
        ScopedEnv c("XDG_DATA_HOME", std::nullopt);
        ScopedEnv d("HOME", std::nullopt);
        const QString checkout = t_ + "/fake_checkout";
        // Makes a folder with the marker file's name. A search that only asked whether the path
        // exists would take this for a checkout and answer checkout/log.
        QVERIFY(QDir().mkpath(checkout + "/backend/app/main.py"));
        writeFile(checkout + "/desktop/CMakeLists.txt", "");
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(checkout));
        const QString log = defaultLogDirectory();
        QDir::setCurrent(before);
        QCOMPARE(log, checkout + "/../log");
    }

    // The executable-folder place, through copies of the probe.
    void executableFolderPlace() {
        const QString local = t_ + "/probe_local";
        const QString program = t_ + "/program";
        const QStringList env{"VARNHOLT_WORK_ROOT=" + QString(kUnset), "LOCALAPPDATA=" + local};
        // The local place has no file yet, so the one beside the program decides.
        writeFile(program + "/work_root.txt", (t_ + "/beside_exe\n").toUtf8());
        QCOMPARE(runProbe(program, {"resolve"}, env), std::make_pair(0, t_ + "/beside_exe"));
        // A local file whose first non-blank line is a comment counts as empty, so the search
        // moves on to the program's folder and "/ignored" is not used.
        writeFile(local + "/Varnholt/work_root.txt", "# nothing here\n/ignored\n");
        QCOMPARE(runProbe(program, {"resolve"}, env), std::make_pair(0, t_ + "/beside_exe"));
        // Both places now hold a usable value, which shows that the local one is read first.
        writeFile(local + "/Varnholt/work_root.txt", (t_ + "/local_wins\n").toUtf8());
        QCOMPARE(runProbe(program, {"resolve"}, env), std::make_pair(0, t_ + "/local_wins"));
    }

    void writeThenClearBothPlaces() {
        const QString local = t_ + "/write_local";
        const QString program = t_ + "/write_program";
        const QStringList env{"VARNHOLT_WORK_ROOT=" + QString(kUnset), "LOCALAPPDATA=" + local};
        QCOMPARE(runProbe(program, {"write", "  " + t_ + "/chosen  "}, env),
                 std::make_pair(0, t_ + "/chosen"));
        // The stored form is the trimmed path and a single newline, the same bytes in both places.
        const QByteArray expected = (t_ + "/chosen\n").toUtf8();
        QCOMPARE(varnholt::test::readFile(local + "/Varnholt/work_root.txt"), expected);
        QCOMPARE(varnholt::test::readFile(program + "/work_root.txt"), expected);
        // With both files gone the answer is the default root below LOCALAPPDATA.
        QCOMPARE(runProbe(program, {"clear"}, env), std::make_pair(0, local + "/Varnholt"));
        QVERIFY(!QFile::exists(local + "/Varnholt/work_root.txt"));
        QVERIFY(!QFile::exists(program + "/work_root.txt"));
        QCOMPARE(
            runProbe(program, {"resolve"},
                     QStringList{"VARNHOLT_WORK_ROOT=" + t_ + "/var", "LOCALAPPDATA=" + local}),
            std::make_pair(0, t_ + "/var"));
    }

    void writeStopsAtTheFirstFailure() {
        const QString local = t_ + "/fail_local";
        const QString program = t_ + "/fail_program";
        const QStringList env{"VARNHOLT_WORK_ROOT=" + QString(kUnset), "LOCALAPPDATA=" + local};
        // A plain file takes the name of the parent folder, so local/Varnholt cannot be created
        // and the first place fails.
        writeFile(local, "a file where a folder is needed");
        const auto [code, text] = runProbe(program, {"write", t_ + "/x"}, env);
        QCOMPARE(code, 1);
        QVERIFY2(text.startsWith("FileSystemException: Creation failed, path = '" + local +
                                 "/Varnholt'"),
                 qPrintable(text));
        // The second place must be untouched: a value stored only there would take effect although
        // the write was reported as failed.
        QVERIFY(!QFile::exists(program + "/work_root.txt"));
    }

    // The executable folder's place cannot be written (a folder of that name): the first place
    // holds the value, which the next start reads, so the write succeeds and the failure is a
    // warning in the frontend log of the root that value names. Clearing then fails: the
    // second place would be read at the next start.
    void laterPlaceFailureIsAWarning() {
        const QString local = t_ + "/warn_local";
        const QString program = t_ + "/warn_program";
        const QStringList env{"VARNHOLT_WORK_ROOT=" + QString(kUnset), "LOCALAPPDATA=" + local};
        QVERIFY(QDir().mkpath(program + "/work_root.txt"));
        QCOMPARE(runProbe(program, {"write", t_ + "/chosen"}, env),
                 std::make_pair(0, t_ + "/chosen"));
        QCOMPARE(varnholt::test::readFile(local + "/Varnholt/work_root.txt"),
                 (t_ + "/chosen\n").toUtf8());
        // The warning is looked for under the newly chosen root and not under the default one that
        // applied before the write.
        const QByteArray log = varnholt::test::readFile(t_ + "/chosen/logs/frontend.log");
        QVERIFY2(log.contains("] [WARN] ui.settings work_root.txt not written") &&
                     log.contains("path = '" + (program + "/work_root.txt").toUtf8() + "'"),
                 log.constData());
        QVERIFY(QFileInfo(program + "/work_root.txt").isDir());

        const auto [code, text] = runProbe(program, {"clear"}, env);
        QCOMPARE(code, 1);
        QVERIFY2(text.startsWith("FileSystemException: Cannot delete file, path = '" + program +
                                 "/work_root.txt'"),
                 qPrintable(text));
    }

    // The guard every UI test calls first: a work root outside the test's folder ends the program.
    void workRootGuardAbortsOutsideTheTestFolder_data() {
        QTest::addColumn<QString>("workRoot");
        QTest::addColumn<bool>("inside");
        const QString t = temp_.path();
        QTest::newRow("inside") << t + "/root" << true;
        QTest::newRow("the folder itself") << t << true;
        // The first ".." leads back to the test folder and the second to its parent, so the path
        // ends beside the test folder although its text begins with it.
        QTest::newRow("climbs out") << t + "/root/../../elsewhere" << false;
        // A bare comparison of the leading text would accept this one. The match has to end at a
        // folder boundary.
        QTest::newRow("sibling with the same prefix") << t + "-other/root" << false;
        QTest::newRow("relative to another folder") << "root" << false;
    }
    // Starts the probe itself and not through runProbe, because it needs the working folder, the
    // kind of exit and the error stream.
    void workRootGuardAbortsOutsideTheTestFolder() {
        QFETCH(QString, workRoot);
        QFETCH(bool, inside);
        const QString program = t_ + "/guard_program";
        QProcess probe;
        QDir().mkpath(program);
        // Rows share this folder. From the second row on the copy fails because the program is
        // already there, and the existing one is used.
        QFile::copy(QCoreApplication::applicationDirPath() + "/ui_probe", program + "/ui_probe");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VARNHOLT_WORK_ROOT", workRoot);
        probe.setProcessEnvironment(environment);
        probe.setWorkingDirectory(QDir::rootPath());  // a relative root lies outside
        probe.start(program + "/ui_probe", {"guard", t_});
        QVERIFY(probe.waitForFinished(30000));
        if (inside) {
            QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
            QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()), QString("inside"));
        } else {
            // The guard ends the child by aborting, which QProcess reports as a crash and not as
            // an exit code.
            QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
            QVERIFY(probe.readAllStandardError().contains("work-root guard"));
        }
    }

    void defaultSavePathIsStoredTrimmedOrRemoved() {
        blockingWait(persistDefaultSavePath(QString("  " + t_ + "/out dir  ")));
        const QString file = SettingsStore::open().fileName();
        // Makes sure that the settings under test are the private ones before the file is examined
        // further.
        QVERIFY2(file.startsWith(t_ + "/config/"), qPrintable(file));
        // Drops the store in use, so the next check goes through one opened anew.
        SettingsStore::resetForTests();
        QCOMPARE(SettingsStore::open().defaultSavePath().value_or("<none>"), t_ + "/out dir");
        // Reads the key by its literal name through plain QSettings, which pins down the stored
        // format as well as the store's own answer.
        QCOMPARE(QSettings(file, QSettings::IniFormat).value("default_save_path").toString(),
                 t_ + "/out dir");
        blockingWait(persistDefaultSavePath(QString("   ")));
        QCOMPARE(SettingsStore::open().defaultSavePath().value_or("<none>"), QString("<none>"));
        // The key itself must be gone. An empty value left behind would still count as contained.
        QVERIFY(!QSettings(file, QSettings::IniFormat).contains("default_save_path"));
        // The key is already absent here, so this also shows that removing it twice is no error.
        blockingWait(persistDefaultSavePath(std::nullopt));
        QCOMPARE(SettingsStore::open().defaultSavePath().value_or("<none>"), QString("<none>"));
    }

    void failedSettingsWriteIsReported() {
        SettingsStore::resetForTests();
        // The store is opened only to learn the file's name, then reset so that the write below
        // opens it again with the folder in the way.
        const QString file = SettingsStore::open().fileName();
        SettingsStore::resetForTests();
        // mkpath cannot make a folder where a file of that name exists, so the settings file of
        // the earlier test goes first.
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file));  // a folder where the settings file belongs
        // The outcome is kept in a flag and checked last, so the folder is removed and the store
        // reset even when no error was thrown.
        bool reported = false;
        try {
            blockingWait(persistDefaultSavePath(QString("/srv/out")));
        } catch (const FileSystemError& error) {
            reported = true;
            QCOMPARE(error.path(), file);
        }
        QDir(file).removeRecursively();
        SettingsStore::resetForTests();
        QVERIFY(reported);
    }
};

// The guiless form creates a QCoreApplication, which applicationDirPath needs to find the probe,
// and the test runs without a display.
QTEST_GUILESS_MAIN(WorkRootTest)
#include "work_root_test.moc"
