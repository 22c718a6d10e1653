// Error text forms, the lexical path rules, strict UTF-8 and the compact JSON text.
#include "ui/bridge/compact_json.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/strict_utf8.h"
#include "ui/bridge/ui_paths.h"

#include <QJsonDocument>
#include <QTest>

#include <cerrno>
#include <memory>

using namespace varnholt::ui;

// Qt Test runs a slot's _data function first, then the slot once for each row, with QFETCH reading
// the row's columns by name. Expected texts are spelled out as literals, so a change in wording,
// punctuation or spacing fails the row it touches.
class BridgeTextFormsTest : public QObject {
    Q_OBJECT

  private slots:
    // The text form is computed while the table is built, which lets errors of different classes
    // share one table and one comparison.
    void errorKindsHaveTheirTextForms_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("expected");
        QTest::newRow("state") << StateError("TaskLogger is closed: /r/logs").textForm()
                               << "Bad state: TaskLogger is closed: /r/logs";
        QTest::newRow("format") << FormatError("legacy_task_version_missing").textForm()
                                << "FormatException: legacy_task_version_missing";
        QTest::newRow("file system, no OS error")
            << FileSystemError("Creation failed", "/r/x").textForm()
            << "FileSystemException: Creation failed, path = '/r/x'";
        // ENOENT adds the system's message and number in parentheses; the row above, given no
        // error number, must end after the path.
        QTest::newRow("file system, OS error")
            << FileSystemError("Cannot open file", "/r/y", ENOENT).textForm()
            << "FileSystemException: Cannot open file, path = '/r/y' (OS Error: No "
               "such file or directory, errno = 2)";
        QTest::newRow("argument with value")
            << ArgumentError("pgVersion", "unsupported_pg_major: PostgreSQL 15 or 16 is required",
                             "14")
                   .textForm()
            << "Invalid argument (pgVersion): unsupported_pg_major: PostgreSQL 15 or 16 is "
               "required: 14";
        QTest::newRow("argument without value")
            << ArgumentError("taskId", "not a task id").textForm()
            << "Invalid argument (taskId): not a task id";
        QTest::newRow("type")
            << TypeError("\"id\" must be a string or null, found number").textForm()
            << "TypeError: \"id\" must be a string or null, found number";
        QTest::newRow("engine") << ZedizException(10, "task not ready").textForm()
                                << "ZedizException(10): task not ready";
        // The colon and space stay even when the message is empty, so the expected text ends in a
        // space.
        QTest::newRow("engine, empty message")
            << ZedizException(0, "").textForm() << "ZedizException(0): ";
        // Text put together with chained QString::arg calls could take the %1 inside a message or
        // path for a placeholder; here both must come out unchanged.
        QTest::newRow("message with placeholders kept")
            << FileSystemError("50%1 %2", "/a%1").textForm()
            << "FileSystemException: 50%1 %2, path = '/a%1'";
    }
    void errorKindsHaveTheirTextForms() {
        QFETCH(QString, form);
        QFETCH(QString, expected);
        QCOMPARE(form, expected);
    }

    void whatIsTheTextFormAndKindsCatchApart() {
        try {
            // Thrown as the derived class and caught by base reference, so the checks show that
            // the object keeps its own type and error number on the way.
            throw FileSystemError("Deletion failed", "/r/tasks/1", EBUSY);
        } catch (const UiError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), error.textForm());
            // This has to come before the static_cast, which is valid only for a FileSystemError;
            // QVERIFY leaves the slot when it fails.
            QVERIFY(dynamic_cast<const FileSystemError*>(&error));
            QCOMPARE(static_cast<const FileSystemError&>(error).osError(), EBUSY);
        }
        // The input is non-ASCII to show that the text survives the way through the exception. An
        // exception from outside the UI's own classes gives just its what() text.
        QCOMPARE(textFormOf(ZedizException(3, "中文")), QString("ZedizException(3): 中文"));
        QCOMPARE(textFormOf(std::runtime_error("plain")), QString("plain"));
    }

    void normalisePathIsLexical_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // There is no segment to remove above the root, and the dot-dot is kept rather than folded
        // into "/".
        QTest::newRow("root then dot-dot") << "/.."
                                           << "/..";
        // The first dot-dot cancels a; the second finds nothing left to cancel and stays.
        QTest::newRow("climb past the start") << "a/../.."
                                              << "..";
        QTest::newRow("dot and trailing separator") << "./a/"
                                                    << "a";
        QTest::newRow("leading double separator") << "//x"
                                                  << "/x";
        // The blanks form the first and last segments, so the path is relative and its last slash
        // is not a trailing one. Only the doubled slash shrinks.
        QTest::newRow("blanks are name characters") << "  /srv//root/  "
                                                    << "  /srv/root/  ";
        QTest::newRow("doubled separators and trailing one") << "/srv//work///root/"
                                                             << "/srv/work/root";
        QTest::newRow("dot-dot removes one segment") << "/srv/tools/../log"
                                                     << "/srv/log";
        // The leading dot-dots have nothing to cancel and stay, the single dot is dropped, and the
        // last dot-dot removes b.
        QTest::newRow("dot-dots keep their order") << "../../a/./b/.."
                                                   << "../../a";
        // a\b is one segment, so the dot-dot removes all of it; splitting at the backslash would
        // leave /srv/a/c.
        QTest::newRow("backslash is a name character") << "/srv/a\\b/../c"
                                                       << "/srv/c";
        QTest::newRow("backslash segment kept") << "/srv\\\\x//y"
                                                << "/srv\\\\x/y";
        // When every segment is dropped the result is a dot, not an empty string.
        QTest::newRow("only dots") << "./."
                                   << ".";
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("root with dots") << "/./"
                                        << "/";
    }
    void normalisePathIsLexical() {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(normalisePath(path), expected);
    }

    // A base ending in a slash gets no second one, while a trailing backslash does not count as a
    // separator. An empty base must give the bare name, since "/tasks" would point at the root.
    void joinPathAddsOneSeparator() {
        QCOMPARE(joinPath("/r", "tasks"), QString("/r/tasks"));
        QCOMPARE(joinPath("/r/", "tasks"), QString("/r/tasks"));
        QCOMPARE(joinPath("/r\\", "tasks"), QString("/r\\/tasks"));
        QCOMPARE(joinPath("", "tasks"), QString("tasks"));
    }

    void strictUtf8RefusesWhatIsNotUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("task not ready") << true;
        QTest::newRow("chinese") << QByteArray("\xE4\xBB\xBB\xE5\x8A\xA1") << true;
        // This is U+10FFFF, the last code point; the row "beyond U+10FFFF" holds the very next
        // value and must be refused.
        QTest::newRow("four-byte maximum") << QByteArray("\xF4\x8F\xBF\xBF") << true;
        // The mark must survive decoding; the body's comparison with the original bytes would fail
        // if it were dropped.
        QTest::newRow("byte-order mark kept as text") << QByteArray("\xEF\xBB\xBF/r") << true;
        // C0 AF carries the bits of "/" in two bytes instead of one. UTF-8 allows only the
        // shortest form, so a slash cannot be spelled this way.
        QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF") << false;
        QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF") << false;
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("truncated at the end") << QByteArray("ok\xE4\xB8") << false;
        // The literal is split because \x takes in every hex digit that follows, and "\xB8a" would
        // be read as a single escape.
        QTest::newRow("truncated inside") << QByteArray(
                                                 "\xE4\xB8"
                                                 "a")
                                          << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("lone continuation") << QByteArray("\x80") << false;
        QTest::newRow("invalid lead byte") << QByteArray("\xFF") << false;
    }
    void strictUtf8RefusesWhatIsNotUtf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        // Records whether the exception came, so that one body serves both the valid and the
        // invalid rows.
        bool refused = false;
        QString text;
        try {
            text = decodeUtf8Strict(bytes, "the test's text");
        } catch (const FormatError& error) {
            refused = true;
            QCOMPARE(error.textForm(),
                     QString("FormatException: Invalid UTF-8 text: the test's text"));
        }
        QCOMPARE(!refused, valid);
        // Encoding the text again must give the same bytes, which shows that nothing was dropped
        // or replaced on the way.
        if (valid) QCOMPARE(text.toUtf8(), bytes);
    }

    void compactJsonKeepsOrderAndEscapesOnlyWhatItMust() {
        // The keys are added out of alphabetical order, z before a and k2 before k1, so output
        // that sorted them would not match.
        JsonMembers members;
        members.emplace_back("z", JsonValue("中文 \"q\" \\ \n\t\x01/"));
        members.emplace_back("a", JsonValue());
        members.emplace_back("list", JsonValue::strings({"x", ""}));
        members.emplace_back("map",
                             JsonValue::object({{"k2", JsonValue("v")}, {"k1", JsonValue("w")}}));
        const QByteArray text = compactJson(JsonValue::object(members));
        QCOMPARE(text,
                 QByteArray(
                     "{\"z\":\"\xE4\xB8\xAD\xE6\x96\x87 \\\"q\\\" \\\\ \\n\\t\\u0001/\",\"a\":null,"
                     "\"list\":[\"x\",\"\"],\"map\":{\"k2\":\"v\",\"k1\":\"w\"}}"));
        // Qt's own parser then confirms that the text is valid JSON, independently of the expected
        // literal above.
        QJsonParseError error;
        QJsonDocument::fromJson(text, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
    }
};

// This main creates a QCoreApplication, so the test runs without a display. The .moc include after
// it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(BridgeTextFormsTest)
#include "bridge_text_forms_test.moc"
