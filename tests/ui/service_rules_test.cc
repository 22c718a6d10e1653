// The task service's pure rules: task ids, user texts of errors, progress texts and the
// remaining-time estimate, input sizes on real files, and the table tree with its identifiers.
#include "support/ui_work_root_guard.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/error_texts.h"
#include "ui/service/progress_texts.h"
#include "ui/service/table_tree.h"
#include "ui/service/task_words.h"
#include "ui_test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace varnholt::ui;

using OptionalId = std::optional<qint64>;
using OptionalSize = std::optional<qint64>;
// OptionalId and OptionalSize are aliases of the same type, std::optional<qint64>, so this one
// declaration serves the test columns of both. Declaring the second alias too would specialize
// QMetaTypeId twice for one type and not compile.
Q_DECLARE_METATYPE(OptionalId)

namespace {

// The fallback pair, English here and Chinese below, for errors whose own text must not reach the
// user. The tests compare them character by character, so any rewording in the service has to be
// repeated here.
const QString kGeneric = "An error occurred. Restart the app or contact your administrator.";
const QString kGenericZh = "程序出错，请重启软件或联系管理员";

// U+4E2D takes a single UTF-16 unit, so the result's size() equals units. The length rows rely on
// that: 199 and 200 mean QString units, not UTF-8 bytes, which would be three times as many.
QString chinese(int units) { return QString(units, QChar(0x4E2D)); }

// The id "17" matches the task id the tree tests pass to buildTableTree. The mode and the
// preselected engine table ids are parameters because both change which tables the tree keeps.
TaskSession session(const QString& mode = "standard", QStringList selected = {}) {
    TaskSessionFields fields;
    fields.id = "17";
    fields.name = "t";
    fields.type = "recovery";
    fields.mode = mode;
    fields.pgVersion = "16";
    fields.status = "awaiting_selection";
    fields.selectedTargets = selected;
    return TaskSession(fields);
}

// A parse error aborts the run instead of returning an empty object. Several listing rows expect
// an empty result, and a typo in their JSON would otherwise let them pass for the wrong reason.
QJsonObject document(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) qFatal("bad test document: %s", json.constData());
    return parsed.object();
}

// One database "shop" with one schema "public" holding the given table objects.
QByteArray oneDatabase(const QByteArray& tables, const QByteArray& name = "\"shop\"") {
    // The name is inserted as raw JSON, so callers bring the quotes themselves, as the default
    // argument does. A table list likewise has to arrive with its own commas between the objects.
    return "{\"databases\":[{\"name\":" + name +
           ",\"oid\":5,\"schemas\":[{\"name\":\"public\","
           "\"tables\":[" +
           tables + "]}]}]}";
}

// The extra text must begin with a comma and lands after the default keys. Rows that repeat a key,
// such as descriptor_complete false or row_estimate -1, depend on the JSON parser keeping the last
// value of a duplicate.
QByteArray table(const QByteArray& id, const QByteArray& name, const QByteArray& extra = "") {
    return "{\"table_id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"descriptor_complete\":true,\"row_estimate\":12" + extra + "}";
}

}  // namespace

// Qt Test runs the private slots in declaration order, initTestCase first, and calls a slot with a
// matching _data function once for each row of that table. The file tests share temp_, so each
// works in its own subfolder to keep sizes and listings apart.
class ServiceRulesTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // The variable is set before the guard call and before any test slot, so code that reads
        // it during the run finds a path under temp_. QTemporaryDir removes that folder with the
        // fixture.
        qputenv("VARNHOLT_WORK_ROOT", (temp_.path() + "/root").toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
    }

    // An id is an optional minus followed by ASCII digits, within 64 bits. The whole text has to
    // fit that form: nothing is trimmed, and a bad text gives an empty optional, not 0.
    void taskIds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<OptionalId>("id");
        QTest::newRow("plain") << "1735200000999" << OptionalId(1735200000999);
        QTest::newRow("negative") << "-5" << OptionalId(-5);
        // Zero is a valid id, which is why the result is an optional: a plain 0 could not also
        // stand for a text that fails to parse.
        QTest::newRow("zero") << "0" << OptionalId(0);
        QTest::newRow("int64 max") << "9223372036854775807" << OptionalId(INT64_MAX);
        QTest::newRow("int64 min") << "-9223372036854775808" << OptionalId(INT64_MIN);
        // One past INT64_MAX. Out-of-range text must be rejected, not wrapped to a negative id or
        // clamped to the limit, as either could name a different task.
        QTest::newRow("beyond max") << "9223372036854775808" << OptionalId();
        QTest::newRow("beyond min") << "-9223372036854775809" << OptionalId();
        QTest::newRow("plus sign") << "+5" << OptionalId();
        QTest::newRow("blank around") << " 5" << OptionalId();
        QTest::newRow("trailing blank") << "5 " << OptionalId();
        QTest::newRow("empty") << "" << OptionalId();
        QTest::newRow("minus alone") << "-" << OptionalId();
        QTest::newRow("hex") << "0x10" << OptionalId();
        // This is U+FF15, which Unicode classes as a decimal digit, so a check through
        // QChar::isDigit would let it in.
        QTest::newRow("full-width digit") << "５" << OptionalId();
        QTest::newRow("name") << "abc" << OptionalId();
    }
    void taskIds() {
        QFETCH(QString, text);
        QFETCH(OptionalId, id);
        QCOMPARE(parseTaskId(text), id);
    }

    void statusWords() {
        // The position in the list is the state number. States 0, 1 and 9 share the word
        // "running", so the word cannot be turned back into a state.
        const QStringList words = {
            "running",  "running", "awaiting_selection", "recovering", "exporting",
            "finished", "failed",  "cancelled",          "scan_ready", "running"};
        for (int state = 0; state <= 9; ++state) QCOMPARE(statusWordForState(state), words[state]);
        // A state outside the known range falls back to "running" and does not index outside a
        // table.
        QCOMPARE(statusWordForState(-1), QString("running"));
        // The match ignores case but covers the whole word: "CancelLing" counts, while the stem
        // "cancel" and a word with a leading blank do not.
        QVERIFY(isCancelStatus("CancelLing") && isCancelStatus("cancelled"));
        QVERIFY(!isCancelStatus("cancel") && !isCancelStatus(" cancelled"));
    }

    // The rows follow three outcomes. A known phrase gives specific advice in the user's language;
    // otherwise a short Chinese text without technical words is shown as it is, in both languages;
    // anything else becomes the generic text.
    void userTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        const QString tables =
            "No recoverable tables were found. Check the input and PostgreSQL "
            "version, or provide the matching CREATE TABLE SQL and try again.";
        const QString tablesZh =
            "未找到可恢复的表。请确认输入文件和 PostgreSQL 版本，或提供对应的建表 SQL 后重试。";
        const QString version =
            "The input does not match the selected PostgreSQL version. Check "
            "the version and try again.";
        const QString versionZh = "输入文件与所选 PostgreSQL 版本不匹配，请确认版本后重试。";
        const QString data = "No recoverable data was found. Check the input or selected range.";
        const QString dataZh = "未找到可恢复的数据，请检查输入文件或所选范围。";
        // The phrase is found regardless of case and with detail following it, here ": x".
        QTest::newRow("catalog build failed") << "Catalog Build Failed: x" << tables << tablesZh;
        QTest::newRow("no user tables recovered")
            << "no user tables recovered" << tables << tablesZh;
        QTest::newRow("no schema") << "  NO SCHEMA  " << tables << tablesZh;
        // The exception prefix in front of the code must not hide it: the unsupported version
        // still leads to the version advice.
        QTest::newRow("engine version code")
            << "ZedizException(14): unsupported_pg_major" << version << versionZh;
        QTest::newRow("version mismatch anywhere")
            << "问题 version mismatch" << version << versionZh;
        QTest::newRow("task_version_mismatch")
            << "task_version_mismatch: 15" << version << versionZh;
        QTest::newRow("no heap pages") << "no heap pages found" << data << dataZh;
        // A code word without advice of its own. It shares the prefix form with the version row
        // above, so the prefix alone decides nothing.
        QTest::newRow("engine code word")
            << "ZedizException(6): no_selectable_tables" << kGeneric << kGenericZh;
        // Chinese text passes unchanged even when the English form is asked for, and a Latin
        // prefix does not disqualify it.
        QTest::newRow("state error in Chinese") << "Bad state: 所选表必须属于同一任务"
                                                << "Bad state: 所选表必须属于同一任务"
                                                << "Bad state: 所选表必须属于同一任务";
        QTest::newRow("trimmed") << "  任务不存在 \n"
                                 << "任务不存在"
                                 << "任务不存在";
        // The length limit is exclusive: 199 units are still shown, and 200 in the next row turn
        // into the generic text.
        QTest::newRow("199 units") << chinese(199) << chinese(199) << chinese(199);
        QTest::newRow("200 units") << chinese(200) << kGeneric << kGenericZh;
        // The accepted characters run from U+3400 to U+9FFF with both ends included. The four edge
        // rows hold a single character each, so nothing else in the text can decide the result.
        QTest::newRow("U+3400 edge")
            << QString(QChar(0x3400)) << QString(QChar(0x3400)) << QString(QChar(0x3400));
        QTest::newRow("U+9FFF edge")
            << QString(QChar(0x9FFF)) << QString(QChar(0x9FFF)) << QString(QChar(0x9FFF));
        QTest::newRow("U+A000 beyond") << QString(QChar(0xA000)) << kGeneric << kGenericZh;
        QTest::newRow("U+33FF below") << QString(QChar(0x33FF)) << kGeneric << kGenericZh;
        QTest::newRow("English") << "Something broke" << kGeneric << kGenericZh;
        QTest::newRow("empty") << "   " << kGeneric << kGenericZh;
        // A technical word outweighs the Chinese around it. The two rows below do the same with
        // "FAILED", which shows that case is ignored, and with "nullptr".
        QTest::newRow("technical word") << "读取 sqlite 出错" << kGeneric << kGenericZh;
        QTest::newRow("failed") << "任务 FAILED" << kGeneric << kGenericZh;
        QTest::newRow("nullptr") << "空 nullptr" << kGeneric << kGenericZh;
        // The code pattern covers the whole text only: a Chinese text with a code inside stays.
        QTest::newRow("code inside a sentence") << "错误 bad_input 请重试"
                                                << "错误 bad_input 请重试"
                                                << "错误 bad_input 请重试";
    }
    void userTexts() {
        QFETCH(QString, text);
        QFETCH(QString, english);
        // Within this slot the fetched variable hides the helper function chinese(), so the helper
        // cannot be called here.
        QFETCH(QString, chinese);
        QCOMPARE(userFacingErrorText(text, false), english);
        QCOMPARE(userFacingErrorText(text, true), chinese);
    }

    void displayTextsByKind() {
        // The kind of exception counts as well as the text. The same Chinese words are shown for a
        // RecoveryApiException but replaced for a ZedizException, a StateError or a
        // std::runtime_error.
        QCOMPARE(errorTextForDisplay(ZedizException(1, "任务不存在"), true), kGenericZh);
        QCOMPARE(errorTextForDisplay(StateError("任务不存在"), false), kGeneric);
        QCOMPARE(errorTextForDisplay(RecoveryApiException("任务不存在"), false),
                 QString("任务不存在"));
        // The first nine units are the opening sentence including its full stop, enough to tell
        // the table advice from the generic text without repeating all of it.
        QCOMPARE(errorTextForDisplay(RecoveryApiException("no schema"), true).left(9),
                 QString("未找到可恢复的表。"));
        QCOMPARE(errorTextForDisplay(std::runtime_error("任务"), true), kGenericZh);
        QCOMPARE(RecoveryApiException("原文").textForm(), QString("原文"));
    }

    // Minutes are rounded up, so 61 s becomes 2 minutes. 3541 s is 59.02 minutes, rounds to 60 and
    // is written as 1 hour without a minutes part. Hours are the largest unit: 86400 s is 24
    // hours, not a day.
    void durations_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("59") << qint64(59) << "不到 1 分钟";
        QTest::newRow("60") << qint64(60) << "约 1 分钟";
        QTest::newRow("61") << qint64(61) << "约 2 分钟";
        QTest::newRow("3541") << qint64(3541) << "约 1 小时";
        QTest::newRow("3660") << qint64(3660) << "约 1 小时 1 分钟";
        QTest::newRow("86400") << qint64(86400) << "约 24 小时";
    }
    void durations() {
        QFETCH(qint64, seconds);
        QFETCH(QString, phrase);
        QCOMPARE(formatDuration(seconds), phrase);
    }

    // One task's polls in a row: (seconds since the first poll, phase, percent) -> estimate.
    void estimates() {
        struct Poll {
            double at;
            qint32 phase;
            std::optional<double> percent;
            const char* expected;  // null: no estimate
        };
        // The rows form one sequence and must not be reordered, since the expected text depends on
        // the sample left by earlier polls. The two falls at 305 s show that a drop is measured
        // from the latest percent: 50 to 48.5 keeps the sample, 48.5 to 46.4 replaces it, although
        // both lie far above the 0.5 it began with.
        const Poll polls[] = {
            {0, 2, 10, nullptr},    // the first poll of a phase starts a sample
            {4.9, 2, 20, nullptr},  // within 5 seconds
            {5, 2, 0.5, nullptr},   // fell by more than 2 points: a new sample at 5 s
            {10, 2, 50, "按当前速度预计还需不到 1 分钟"},   // 5 s for 50 %: 5 s left
            {10, 2, std::nullopt, nullptr},                 // no percent: sample unchanged
            {305, 2, 50, "按当前速度预计还需约 6 分钟"},    // 300 s for 49.5 %: 303 s left
            {305, 2, 48.5, "按当前速度预计还需约 6 分钟"},  // fell 1.5: kept; 318.5 s left
            {305, 2, 46.4, nullptr},                        // fell 2.1 from 48.5: new sample
            {400, 2, 100, nullptr},                         // 100 %: no estimate
            {400, 3, 60, nullptr},                          // new phase
            {400 + 86400 * 3, 3, 70, nullptr},              // beyond a day (about 2.7 days)
            {400 + 1, 3, 99.5, nullptr},  // went backwards in time; elapsed below 5 s
        };
        // The map holds one sample per task id and is changed by the calls, so it has to live
        // across the whole loop. A fresh map for each poll would make every poll a first one and
        // yield no estimate.
        ProgressSamples samples;
        const qint64 start = 1'700'000'000'000'000;
        for (const Poll& poll : polls) {
            // Times are passed in microseconds while the table uses seconds: 4.9 becomes 4,900,000
            // past the start, just short of the 5 seconds an estimate needs.
            const std::optional<QString> estimate = estimateRemainingTime(
                samples, "9", poll.phase, poll.percent, start + qint64(poll.at * 1e6));
            // A null expected text stands for an empty optional, so a poll that returned an empty
            // string where no estimate is due would fail.
            QCOMPARE(estimate,
                     poll.expected ? std::optional(QString(poll.expected)) : std::nullopt);
        }
        // A poll without an estimate still leaves its sample behind, here that of the last phase.
        QCOMPARE(samples.value("9").phase, 3);

        // A phase first seen at 50 %, then 1 % more every 5 s: the speed is that of the points
        // gained since the sample began, not of all 50.
        const Poll fromHalf[] = {
            {0, 1, 50, nullptr},
            {5, 1, 50.5, nullptr},                          // less than 1 point gained
            {10, 1, 52, "按当前速度预计还需约 4 分钟"},     // 10 s for 2 %: 240 s left
            {25, 1, 55, "按当前速度预计还需约 4 分钟"},     // 25 s for 5 %: 225 s left
            {250, 1, 99, "按当前速度预计还需不到 1 分钟"},  // 250 s for 49 %: 5.1 s left
        };
        // A separate map keeps the samples of the first sequence out of this one, whose first poll
        // has to start the sample at 50 %.
        ProgressSamples half;
        for (const Poll& poll : fromHalf) {
            const std::optional<QString> estimate = estimateRemainingTime(
                half, "5", poll.phase, poll.percent, start + qint64(poll.at * 1e6));
            QCOMPARE(estimate,
                     poll.expected ? std::optional(QString(poll.expected)) : std::nullopt);
        }
        // percent below 1 after 10 s: no estimate; the sample's percent follows
        ProgressSamples low;
        QVERIFY(!estimateRemainingTime(low, "1", 1, 0.2, start));
        QVERIFY(!estimateRemainingTime(low, "1", 1, 0.9, start + 10'000'000));
        // The stored percent moves with each poll while the start time stays. The first serves to
        // detect a fall, the second to measure the elapsed time, so they must be updated
        // separately.
        QCOMPARE(low.value("1").percent, 0.9);
        QCOMPARE(low.value("1").startTime, start);
    }

    void typicalDurations_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<OptionalSize>("bytes");
        QTest::addColumn<QString>("sentence");
        // One GiB in bytes. Each size bound belongs to the longer wording: 2 * g - 1 bytes still
        // give a scan 1–10 minutes, and exactly 2 * g give 10–40.
        const qint64 g = 1073741824;
        // An unknown size is an empty optional, not 0. For a scan it leads to a cautious range up
        // to several hours, while a recovery of unknown size is treated like a small one.
        QTest::newRow("scan unknown")
            << "scan" << OptionalSize() << "完整磁盘扫描可能需要数十分钟到数小时";
        QTest::newRow("scan small") << "scan" << OptionalSize(2 * g - 1) << "通常需要约 1–10 分钟";
        QTest::newRow("scan 2 GiB") << "scan" << OptionalSize(2 * g) << "通常需要约 10–40 分钟";
        QTest::newRow("scan 20 GiB") << "scan" << OptionalSize(20 * g) << "通常需要约 30–120 分钟";
        QTest::newRow("scan 100 GiB")
            << "scan" << OptionalSize(100 * g) << "完整扫描可能需要数小时";
        QTest::newRow("recovery unknown")
            << "recovery" << OptionalSize() << "通常可在 2 分钟内完成";
        QTest::newRow("recovery below 1 GiB")
            << "recovery" << OptionalSize(g - 1) << "通常可在 2 分钟内完成";
        QTest::newRow("recovery 1 GiB") << "recovery" << OptionalSize(g) << "通常需要约 2–10 分钟";
        // A type other than "scan", here "pair", gets the wording of a recovery.
        QTest::newRow("recovery 20 GiB")
            << "pair" << OptionalSize(20 * g) << "数据量较大，可能需要 10 分钟以上";
    }
    void typicalDurations() {
        QFETCH(QString, type);
        QFETCH(OptionalSize, bytes);
        QFETCH(QString, sentence);
        QCOMPARE(typicalDurationSentence(type, bytes), sentence);
    }

    void messageParts() {
        // The phase text carries no closing mark; joining adds it. A following sentence brings a
        // Chinese full stop between the two, and an empty one leaves an ellipsis, as the next
        // check shows.
        QCOMPARE(joinProgressMessage(phaseText(0, "recovery"), "通常可在 2 分钟内完成"),
                 QString("正在读取数据库文件。通常可在 2 分钟内完成"));
        QCOMPARE(joinProgressMessage(phaseText(7, "scan"), ""), QString("正在逐段读取磁盘或镜像…"));
        QCOMPARE(phaseText(1, "scan"), QString("正在识别数据库和表结构"));
        QCOMPARE(phaseText(3, ""), QString("正在生成 SQL 文件"));
    }

    // Sizes on real files: sparse files at the 1 GiB edge, links not followed, devices and
    // drive paths unknown, missing paths nothing.
    void inputSizes() {
        const QString t = temp_.path() + "/sizes";
        QVERIFY(QDir().mkpath(t + "/tree/sub"));
        // truncate sets the length without writing the data, so the files on both sides of the 1
        // GiB edge cost almost no disk space. The measured size must be the file length, not the
        // blocks in use.
        QCOMPARE(QProcess::execute("truncate", {"-s", "1073741823", t + "/below"}), 0);
        QCOMPARE(QProcess::execute("truncate", {"-s", "1073741824", t + "/exact"}), 0);
        varnholt::test::writeFile(t + "/tree/a", QByteArray(100, 'a'));
        varnholt::test::writeFile(t + "/tree/sub/b", QByteArray(23, 'b'));
        // Following this link would add 1 GiB to the tree's total.
        QVERIFY(QFile::link(t + "/exact", t + "/tree/link_to_big"));
        // This link points back to its own ancestor, so a walk that followed links would come
        // round to the same folders again and again.
        QVERIFY(QFile::link(t + "/tree", t + "/tree/sub/loop"));
        QCOMPARE(measureInputSize({t + "/below"}), OptionalSize(1073741823));
        QCOMPARE(measureInputSize({t + "/exact"}), OptionalSize(1073741824));
        // 100 bytes in a plus 23 in sub/b. Neither the links nor the folders add to the sum.
        QCOMPARE(measureInputSize({t + "/tree"}), OptionalSize(123));
        QCOMPARE(measureInputSize({t + "/tree", t + "/missing", t + "/below"}),
                 OptionalSize(123 + 1073741823));
        // A missing path counts as 0 bytes, a known size. That differs from the empty optional of
        // the device and drive paths below.
        QCOMPARE(measureInputSize({t + "/missing"}), OptionalSize(0));
        QVERIFY(QFile::link(t + "/tree", t + "/input_link"));  // an input given as a link
        // The rule for links differs by place: one given as the input itself is followed to its
        // folder, while those met inside the tree are skipped.
        QCOMPARE(measureInputSize({t + "/input_link"}), OptionalSize(123));
        QCOMPARE(measureInputSize({"\\\\.\\PhysicalDrive0"}), OptionalSize());
        // One input of unknown size makes the whole sum unknown, because a total without it would
        // understate the work.
        QCOMPARE(measureInputSize({t + "/below", "/dev/null"}), OptionalSize());
        // the limit counts every listed entry (tree: a, sub, b, link_to_big, loop = 5)
        QCOMPARE(measureInputSize({t + "/tree"}, 5), OptionalSize(123));
        // The limit is inclusive: five entries pass with a limit of 5 and fail with 4. Exceeding
        // it gives no size at all, not the sum reached so far.
        QCOMPARE(measureInputSize({t + "/tree"}, 4), OptionalSize());
        QCOMPARE(typicalDurationSentence("recovery", measureInputSize({t + "/exact"})),
                 QString("通常需要约 2–10 分钟"));
        QCOMPARE(typicalDurationSentence("recovery", measureInputSize({t + "/below"})),
                 QString("通常可在 2 分钟内完成"));
    }

    void aTreeBeyondTheEntryLimitHasNoSize() {
        const QString t = temp_.path() + "/many";
        QVERIFY(QDir().mkpath(t + "/d"));
        // 200 folders of 1000 files and one more file: 200,001 + 200 entries below t/d
        QCOMPARE(
            QProcess::execute("sh", {"-c", "cd '" + t +
                                               "/d' && for i in $(seq 1 200); do "
                                               "mkdir f$i && (cd f$i && seq 1 1000 | xargs touch); "
                                               "done && touch extra"}),
            0);
        // No limit is passed, so the default one applies. The files are all empty, so a walk that
        // stopped early and returned its partial sum would give 0 here instead of no size.
        QCOMPARE(measureInputSize({t + "/d"}), OptionalSize());
        QCOMPARE(typicalDurationSentence("scan", measureInputSize({t + "/d"})),
                 QString("完整磁盘扫描可能需要数十分钟到数小时"));
        // One of the 200 folders, with 1000 entries, stays within the default limit. Its size is a
        // real 0, which shows that the missing size above comes from the number of entries.
        QCOMPARE(measureInputSize({t + "/d/f1"}), OptionalSize(0));
    }

    // An id has exactly three parts separated by double colons: the lower-case prefix, the task
    // and the engine's table id, the last two not empty. An empty engine column marks the rows
    // that must be rejected.
    void uiTableIds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("task");
        QTest::addColumn<QString>("engine");  // empty: null
        QTest::newRow("plain") << "zediz::17::db_5__rel_16384"
                               << "17"
                               << "db_5__rel_16384";
        // Engine ids may hold single colons, so the text has to be split at double ones.
        QTest::newRow("single colons kept") << "zediz::17::s2b:3:4"
                                            << "17"
                                            << "s2b:3:4";
        // The task part is neither trimmed nor checked as a number. It comes back as it stands,
        // which the round trip through makeUiTableId needs.
        QTest::newRow("task id not checked") << "zediz:: 1 ::x"
                                             << " 1 "
                                             << "x";
        QTest::newRow("other prefix") << "pgsql::17::db_5__rel_16384"
                                      << ""
                                      << "";
        QTest::newRow("capitals") << "ZEDIZ::17::x"
                                  << ""
                                  << "";
        QTest::newRow("empty task") << "zediz::::x"
                                    << ""
                                    << "";
        QTest::newRow("empty table") << "zediz::17::"
                                     << ""
                                     << "";
        QTest::newRow("four parts") << "zediz::17::a::b"
                                    << ""
                                    << "";
        QTest::newRow("two parts") << "zediz::17"
                                   << ""
                                   << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }
    void uiTableIds() {
        QFETCH(QString, text);
        QFETCH(QString, task);
        QFETCH(QString, engine);
        const auto parsed = parseUiTableId(text);
        if (engine.isEmpty()) {
            QVERIFY(!parsed);
        } else {
            // A failed check returns from the slot, so the empty optional is not dereferenced
            // below.
            QVERIFY(parsed);
            QCOMPARE(parsed->first, task);
            QCOMPARE(parsed->second, engine);
            // The argument order is the reverse of the parsed pair: the engine id comes first
            // here, while parsing gives the task first. Both are strings, so the compiler would
            // not notice a swap.
            QCOMPARE(makeUiTableId(engine, task), text);
        }
        QCOMPARE(makeDatabaseNodeId(5, "17"), QString("zediz_db::17::5"));
    }

    void systemNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("system");
        QTest::newRow("user_keys") << "user_keys" << true;
        // A name of three or more upper-case letters, digits or underscores counts as a system
        // name; "AB" in the next row is too short, and "A1_" further down just long enough.
        QTest::newRow("ABC") << "ABC" << true;
        QTest::newRow("AB") << "AB" << false;
        QTest::newRow("Orders") << "Orders" << false;
        QTest::newRow("PG_STAT upper-case rule") << "PG_STAT" << true;
        QTest::newRow("pg_ prefix") << "pg_x" << true;
        QTest::newRow("_staging") << "_staging" << true;
        QTest::newRow("USERS") << "USERS" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("orders_pkey") << "orders_pkey" << true;
        QTest::newRow("health_check") << "health_check" << true;
        // The prefix rule is case-sensitive, and the lower-case x keeps the name out of the
        // upper-case rule as well.
        QTest::newRow("Pg_x case-sensitive prefix") << "Pg_x" << false;
        QTest::newRow("A1_ upper and digits") << "A1_" << true;
        QTest::newRow("数据") << "数据" << false;
    }
    void systemNames() {
        QFETCH(QString, name);
        QFETCH(bool, system);
        QCOMPARE(isSystemTableName(name), system);
    }

    // Which tables of a one-database document are listed (by table id, in order).
    void listing_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("listed");
        // Names that look like system tables must not be filtered out of the tree, or a user's own
        // api_keys table would disappear from the list.
        QTest::newRow("system-looking names stay listed")
            << oneDatabase(table("t1", "api_keys") + "," + table("t2", "USERS") + "," +
                           table("t3", "user_keys") + "," + table("t4", "_staging") + "," +
                           table("t5", "idx_terms"))
            << QStringList{"t1", "t2", "t3", "t4", "t5"};
        // A missing descriptor_complete counts as false, so a table has to state it in order to be
        // listed.
        QTest::newRow("descriptor missing or false")
            << oneDatabase("{\"table_id\":\"t1\",\"name\":\"a\"}," +
                           table("t2", "b", ",\"descriptor_complete\":false") + "," +
                           table("t3", "c"))
            << QStringList{"t3"};
        QTest::newRow("blank names and ids")
            << oneDatabase(table("t1", "  ") + "," + table("", "b") + "," + table("t3", "c"))
            << QStringList{"t3"};
        // The pool table is dropped even with a complete descriptor. An s2b table needs the proof
        // kind confirmed_candidate_base, alone or after a prefix and colon; another kind or none
        // at all keeps it out.
        QTest::newRow("rescue pool and s2b proof kinds")
            << oneDatabase(
                   table("s2b_pool:1", "a") + "," +
                   table("s2b:1:2", "b", ",\"schema_proof_kind\":\"confirmed_candidate_base\"") +
                   "," +
                   table("s2b:1:3", "c", ",\"schema_proof_kind\":\"x:confirmed_candidate_base\"") +
                   "," + table("s2b:1:4", "d", ",\"schema_proof_kind\":\"candidate\"") + "," +
                   table("s2b:1:5", "e"))
            << QStringList{"s2b:1:2", "s2b:1:3"};
        QTest::newRow("template1 never")
            << oneDatabase(table("t1", "a"), "\"template1\"") << QStringList{};
        QTest::newRow("database without name")
            << oneDatabase(table("t1", "a"), "\"\"") << QStringList{};
        QTest::newRow("blank schema")
            << QByteArray(
                   "{\"databases\":[{\"name\":\"d\",\"schemas\":[{\"name\":\" \",\"tables\":[" +
                   table("t1", "a") + "]}]}]}")
            << QStringList{};
        // A JSON null is read like a missing key and gives an empty tree. A value of another wrong
        // kind, such as an object, is an error instead.
        QTest::newRow("nulls are absent") << QByteArray("{\"databases\":null}") << QStringList{};
    }
    void listing() {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, listed);
        TaskSession s = session();
        int saves = 0;
        // The two flags ask for the table lists and for no filter by selection. The callback
        // counts how often the tree builder hands over the session to be saved.
        const QList<DatabaseNode> nodes = buildTableTree("17", document(json), s, true, false,
                                                         [&](const TaskSession&) { ++saves; });
        QStringList ids;
        for (const DatabaseNode& node : nodes) {
            QCOMPARE(node.tableCount, std::optional<qint64>(node.tables.size()));
            // Parsing the id back to the engine's table id lets the rows compare short ids. The
            // result is dereferenced unchecked, so an id that did not parse would be undefined
            // behavior here.
            for (const TableNode& t : node.tables) ids.append(parseUiTableId(t.uiTableId)->second);
        }
        QCOMPARE(ids, listed);
        // every listable table is in the map, also of a database that gets no node
        QCOMPARE(s.nativeTableIds().size() >= listed.size(), true);
        // One save for each entry in "databases", also for one that yields no node: the template1
        // row expects an empty tree and still one save.
        QCOMPARE(saves, document(json).value("databases").toArray().size());
    }

    void treeFlags() {
        // Both oids are written as JSON numbers that are not plain integers. They are truncated,
        // not rounded, so 2.9 becomes 2 in the node id.
        const QByteArray json =
            "{\"databases\":[{\"name\":\"a\",\"oid\":1e0,\"schemas\":[{\"name\":\"s\",\"tables\":"
            "[" +
            table("x", "x1") + "," + table("y", "y1", ",\"row_estimate\":-1") +
            "]}]},{\"name\":\"b\",\"oid\":2.9,\"schemas\":[{\"name\":\"s\",\"tables\":[" +
            table("z", "z1") + "]}]}]}";
        {  // only counts
            TaskSession s = session();
            const auto nodes = buildTableTree("17", document(json), s, false, false, {});
            QCOMPARE(nodes.size(), 2);
            QCOMPARE(nodes[0].tables.size(), 0);
            // The count is filled in although the table list stays empty, so a caller that wants
            // numbers alone need not ask for the lists.
            QCOMPARE(nodes[0].tableCount, std::optional<qint64>(2));
            QCOMPARE(nodes[1].id, QString("zediz_db::17::2"));
            QCOMPARE(nodes[0].status, QString("finished"));
        }
        {  // only selected, none selected: no databases, yet every table mapped
            TaskSession s = session();
            QVERIFY(buildTableTree("17", document(json), s, true, true, {}).isEmpty());
            // The map is filled before the selection filter applies. Otherwise the ids of
            // unselected tables could not be looked up when the user picks them.
            QCOMPARE(s.nativeTableIds().size(), 3);
            QCOMPARE(s.nativeTableIds()[2], (QPair<QString, QString>("zediz::17::z", "z")));
        }
        {  // only selected keeps the selected ones; the row estimate -1 stays -1
            // The selection holds engine table ids, not the longer UI ids. Database b has no
            // selected table and therefore gets no node.
            TaskSession s = session("standard", {"y"});
            const auto nodes = buildTableTree("17", document(json), s, true, true, {});
            QCOMPARE(nodes.size(), 1);
            QCOMPARE(nodes[0].tables, (QList<TableNode>{{"zediz::17::y", "y1", -1}}));
        }
        {  // a pair task selects every listable table before the selection test
            TaskSession s = session("explicit_heap_pair", {"z"});
            const auto nodes = buildTableTree("17", document(json), s, true, true, {});
            QCOMPARE(nodes.size(), 2);
            // The existing choice keeps its place and the others follow in document order without
            // a duplicate: z, then x and y.
            QCOMPARE(s.selectedTargets(), (QStringList{"z", "x", "y"}));
        }
        {  // a mapped entry is replaced in place, not appended
            TaskSession s = session();
            // Entries are matched by UI id. That of y keeps the first position with its new value,
            // the entry of task 9 is left alone, and x and z are appended.
            s.setNativeTableIds({{"zediz::17::y", "old"}, {"zediz::9::q", "q"}});
            buildTableTree("17", document(json), s, false, false, {});
            QCOMPARE(s.nativeTableIds(), (NativeTableIds{{"zediz::17::y", "y"},
                                                         {"zediz::9::q", "q"},
                                                         {"zediz::17::x", "x"},
                                                         {"zediz::17::z", "z"}}));
        }
    }

    // A scan's tree: the databases of the rescued catalog in oid order, then the scan results
    // (oid 0), side by side. Of the scan results the tables a user's definition completed on a
    // confirmed branch are listed; the others, and the pool, wait for a definition.
    void scanTreeShowsTheDatabasesBesideTheScanResults() {
        const QByteArray confirmed =
            ",\"schema_proof_kind\":\"scan_s2b_pg16_catalog:confirmed_candidate_base\"";
        // Each unlisted table fails its own test: the second keepme has another proof kind, and
        // candidate_002 is confirmed but its descriptor is incomplete. Two tables share a name on
        // purpose, so the right one has to be told by its id.
        const QByteArray json =
            "{\"databases\":[{\"name\":\"scan\",\"oid\":16384,\"schemas\":[{\"name\":"
            "\"public\",\"tables\":[" +
            table("s2b:5:9", "keepme", confirmed) + "," +
            table("s2b:5:10", "keepme",
                  ",\"schema_proof_kind\":\"scan_s2b_pg16_catalog:rescue_nonconflict_base\"") +
            "]}]},{\"name\":\"扫描恢复结果\",\"oid\":0,\"schemas\":[{\"name\":\"\",\"tables\":[" +
            table("s2b_pool:ab", "未归属页面抢救池", ",\"descriptor_complete\":false") +
            "]},{\"name\":\"confirmed\",\"tables\":[" +
            table("s2b:8:16", "candidate_002",
                  ",\"descriptor_complete\":false,\"schema_proof_kind\":\"confirmed_candidate_"
                  "base\"") +
            "]},{\"name\":\"public\",\"tables\":[" +
            table("s2b:7:14", "lost", ",\"schema_proof_kind\":\"confirmed_candidate_base\"") +
            "]}]}]}";
        TaskSession s = session("scan_v2");
        const QList<DatabaseNode> nodes = buildTableTree("17", document(json), s, true, false, {});
        QCOMPARE(nodes.size(), 2);
        QCOMPARE(nodes[0].id, QString("zediz_db::17::16384"));
        QCOMPARE(nodes[0].name, QString("scan"));
        QCOMPARE(nodes[0].tables, (QList<TableNode>{{"zediz::17::s2b:5:9", "keepme", 12}}));
        // An oid of 0 is a valid value here and must not be taken for a missing one.
        QCOMPARE(nodes[1].id, QString("zediz_db::17::0"));
        QCOMPARE(nodes[1].name, QString("扫描恢复结果"));
        QCOMPARE(nodes[1].tables, (QList<TableNode>{{"zediz::17::s2b:7:14", "lost", 12}}));
    }

    // Wrong kinds are type errors; numbers that do not fit 64 bits once truncated as well.
    void badDocuments_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("databases not a list") << QByteArray("{\"databases\":{}}");
        QTest::newRow("database not an object") << QByteArray("{\"databases\":[1]}");
        QTest::newRow("schemas not a list") << QByteArray("{\"databases\":[{\"schemas\":\"x\"}]}");
        QTest::newRow("name not text") << QByteArray("{\"databases\":[{\"name\":5}]}");
        QTest::newRow("oid not a number") << QByteArray("{\"databases\":[{\"oid\":\"5\"}]}");
        QTest::newRow("oid 1e300") << QByteArray("{\"databases\":[{\"oid\":1e300}]}");
        // 2^63 is one more than INT64_MAX. The oid has to be range-checked before the conversion,
        // since casting a double that does not fit is undefined behavior in C++.
        QTest::newRow("oid 2^63") << QByteArray("{\"databases\":[{\"oid\":9223372036854775808}]}");
        QTest::newRow("table id not text") << oneDatabase("{\"table_id\":7,\"name\":\"a\"}");
        // The value repeats the helper's row_estimate and wins as the later key. -1e19 lies below
        // INT64_MIN, about -9.22e18, so the lower bound is checked too.
        QTest::newRow("row estimate beyond")
            << oneDatabase(table("t", "a", ",\"row_estimate\":-1e19"));
        QTest::newRow("table not an object") << oneDatabase("[]");
    }
    void badDocuments() {
        QFETCH(QByteArray, json);
        TaskSession s = session();
        // The texts are valid JSON with wrong contents; a syntax error would abort in document()
        // before the builder is reached.
        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 buildTableTree("17", document(json), s, true, false, {}));
    }

    void previewDatabases() {
        const QString t = temp_.path() + "/preview";
        // A folder whose name ends in .db must not count as a database file. The checks build on
        // one another: the same folder gains a text file, still without a match, and then a real
        // one.
        QVERIFY(QDir().mkpath(t + "/folder.db"));
        QVERIFY(!folderHoldsDatabaseFile(t));
        QVERIFY(!folderHoldsDatabaseFile(t + "/missing"));
        varnholt::test::writeFile(t + "/notes.txt", "x");
        QVERIFY(!folderHoldsDatabaseFile(t));
        // The upper-case suffix shows that the extension is compared without regard to case.
        varnholt::test::writeFile(t + "/ZeDIZ_preview_AB.DB", "x");
        QVERIFY(folderHoldsDatabaseFile(t));
    }
};

// The guiless main sets up a QCoreApplication, so the tests run without a display. As the class
// with Q_OBJECT is defined in a source file, the moc output has to be included after it.
QTEST_GUILESS_MAIN(ServiceRulesTest)
#include "service_rules_test.moc"
