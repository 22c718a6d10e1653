// The preview's value rules on hand-made values: the comparison (exact numbers, date-times at
// microseconds, offsets, local time, texts), the filter conditions with LIKE, the cell text's
// cut, the view of filtered and sorted rows, and the merge sort over a comparison that is no
// order.
#include "ui/screens/preview/preview_values.h"
#include "ui/screens/preview/preview_dialogs.h"
#include "ui/screens/preview/preview_pane.h"

#include <QJsonObject>
#include <QTest>

#include <ctime>

using namespace varnholt::ui;

namespace {

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not on its size,
// and the expected value can be negated for swapped arguments.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// A null pointer gives an absent value, while "" gives a present but empty text. The comparison
// keeps the two apart.
PreviewValue v(const char* text) {
    return text ? PreviewValue(QString::fromUtf8(text)) : std::nullopt;
}

// With a null value the key is left out altogether, which is how a row without the column looks.
QJsonObject row(const char* column, const char* value) {
    QJsonObject r;
    if (value) r.insert(QString::fromUtf8(column), QString::fromUtf8(value));
    return r;
}

// Flattens one column to texts. A missing key becomes the same "<absent>" marker that the viewRows
// rows use, so input and expected lists read alike.
QStringList column(const QList<QJsonObject>& rows, const char* name) {
    QStringList out;
    for (const QJsonObject& r : rows)
        out.append(r.contains(name) ? r.value(name).toString() : QStringLiteral("<absent>"));
    return out;
}

}  // namespace

// Qt Test finds the private slots through the meta object and runs them. A slot named X_data fills
// the table for X, which then runs once per row, and initTestCase runs before them all.
class PreviewValuesTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        // Times without an offset are local: a zone eight hours east of UTC.
        qputenv("TZ", "Asia/Shanghai");
        // Makes the C library read TZ again; without it a zone loaded earlier in the process could
        // stay in force.
        tzset();
    }

    // A QString column cannot say "no value" apart from empty text, so absence travels in two
    // flags of its own, set when the row passes a null pointer.
    void comparison_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("aAbsent");
        QTest::addColumn<bool>("bAbsent");
        auto add = [](const char* name, const char* a, const char* b, int expected) {
            QTest::newRow(name) << QString::fromUtf8(a ? a : "") << QString::fromUtf8(b ? b : "")
                                << expected << (a == nullptr) << (b == nullptr);
        };
        add("both absent", nullptr, nullptr, 0);
        add("absent first", nullptr, "0", -1);
        add("absent before empty text", "", nullptr, 1);
        // Beyond 2^63 and beyond the 17 digits of a double.
        add("20-digit integers differ", "12345678901234567890", "12345678901234567891", -1);
        // As doubles both sides would round to the same number and compare equal, so this row
        // needs the digits themselves compared.
        add("digits past double precision", "0.10000000000000000001", "0.1", 1);
        // 2^63 against 2^63 - 1: the first does not fit a signed 64-bit integer, and as doubles
        // the two would be equal.
        add("beyond int64", "9223372036854775808", "9223372036854775807", 1);
        add("negative beyond int64", "-9223372036854775809", "-9223372036854775808", -1);
        add("real equals integer", "1.0", "1", 0);
        add("exponent", "1e3", "1000", 0);
        // Both overflow a double to infinity, and the pair in the next row both underflow to zero;
        // a comparison through double would answer 0 for either.
        add("huge exponents stay apart", "1e400", "1e401", -1);
        add("tiny exponents stay apart", "1e-400", "2e-400", -1);
        add("hex with 0x", "0x1F", "31", 0);
        add("hex upper prefix", "0X1f", "31", 0);
        add("signed hex", "-0x10", "-16", 0);
        // Read as octal, 010 would be 8 and the row would fail.
        add("leading zero is decimal", "010", "10", 0);
        add("08 is decimal", "08", "8", 0);
        add("trimmed", "  42 ", "42", 0);
        add("minus zero", "-0", "0", 0);
        add("point forms", ".5", "0.50", 0);
        add("numbers by value", "2", "10", -1);
        add("negative order", "-2", "-10", 1);
        // One side is no number, so both are compared as texts: "i" comes after "1".
        add("inf is text", "inf", "1", 1);
        add("nan is text", "nan", "Nan", 0);
        add("Infinity is text", "Infinity", "9", 1);
        add("hex without digits is text", "0x", "0", 1);
        // Date-times.
        add("microsecond apart", "2024-01-02 03:04:05.123456+00", "2024-01-02 03:04:05.123457+00",
            -1);
        add("+00 equals Z", "2024-01-02 03:04:05+00", "2024-01-02T03:04:05Z", 0);
        // 08:34:05 less 5 hours 30 minutes is 03:04:05 UTC.
        add("offset forms", "2024-01-02 08:34:05+05:30", "2024-01-02 03:04:05+0000", 0);
        add("+hhmm", "2024-01-02 08:34:05+0530", "2024-01-02 03:04:05Z", 0);
        // A negative offset is added back: 22:04:05 plus 5 hours passes midnight into 2 January.
        add("negative offset", "2024-01-01 22:04:05-05", "2024-01-02 03:04:05Z", 0);
        // The seventh digit, 9, is cut and not rounded; rounding would give .123457 and an unequal
        // result.
        add("fraction digits beyond microseconds are dropped", "2024-01-02 03:04:05.1234569Z",
            "2024-01-02 03:04:05.123456Z", 0);
        add("short fraction", "2024-01-02 03:04:05.5Z", "2024-01-02 03:04:05.500000Z", 0);
        add("date alone", "2024-01-02", "2024-01-01 23:59:59", 1);
        // Holds through the zone set in initTestCase: 11:04:05 less 8 hours is 03:04:05 UTC.
        add("local time", "2024-01-02 11:04:05", "2024-01-02 03:04:05Z", 0);
        // 10:00 at +09 is 01:00 UTC, an hour before the other side. As texts the order would be
        // the reverse, since "10" comes after "02".
        add("instants across offsets", "2024-01-02 10:00:00+09", "2024-01-02 02:00:00+00", -1);
        // February 2023 has 28 days, so the left side is no date and the texts decide, at the
        // month digit: "02" before "03".
        add("no such day is text", "2023-02-29", "2023-03-01", -1);
        // Texts.
        add("text ignores case", "abc", "ABC", 0);
        add("text by code units", "a", "b", -1);
        add("mixed number and text", "10", "10a", -1);
        // A number against a text is compared as text, so "1" before "2" decides although 10 is
        // greater than 2.
        add("text after number", "10a", "2", -1);
        add("CJK by code units", "表", "表二", -1);
    }
    // Checks each pair in both directions: swapping the arguments must flip the sign, and equal
    // values must stay equal.
    void comparison() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QFETCH(bool, aAbsent);
        QFETCH(bool, bAbsent);
        const PreviewValue x = aAbsent ? std::nullopt : PreviewValue(a);
        const PreviewValue y = bAbsent ? std::nullopt : PreviewValue(b);
        QCOMPARE(sign(comparePreviewValues(x, y)), expected);
        QCOMPARE(sign(comparePreviewValues(y, x)), -expected);
    }

    void hexBeyondTheDigitLimitIsText() {
        // One digit 1 and kMaxHexDigits zeros make one digit more than the limit. The second check
        // below uses exactly the limit and must still parse.
        const QString big = QStringLiteral("0x1") + QString(kMaxHexDigits, u'0');
        QVERIFY(!parsePreviewNumber(big));
        QVERIFY(parsePreviewNumber(QStringLiteral("0x") + QString(kMaxHexDigits, u'f')));
        // 0x10000000000000000 is 2^64.
        QCOMPARE(comparePreviewValues(v("0x10000000000000000"), v("18446744073709551616")), 0);
    }

    // Each row is one value, one condition and one filter text. As in comparison_data, a null
    // value is carried by the absent flag.
    void filter_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("passes");
        auto add = [](const char* name, const char* value, const char* condition,
                      const char* filter, bool passes) {
            QTest::newRow(name) << QString::fromUtf8(value ? value : "") << (value == nullptr)
                                << QString::fromUtf8(condition) << QString::fromUtf8(filter)
                                << passes;
        };
        add("= ignores case", "ABC", "=", "abc", true);
        add("= numbers by value", "1.0", "=", "1", true);
        add("!= numbers", "2", "!=", "2.0", false);
        // Told apart from a text comparison, where "10" would come before "9" and the row would be
        // filtered out.
        add("> 10 over 9", "10", ">", "9", true);
        add("> 9.5 over 9", "9.5", ">", "9", true);
        add("> x over 9 as text", "x", ">", "9", true);
        add("< on dates", "2024-01-01", "<", "2024-01-02", true);
        add(">= equal", "5", ">=", "5", true);
        add("<= bigger", "6", "<=", "5", false);
        // An absent value sorts before empty text, so it is less than "" and, in the next row, not
        // equal to it.
        add("absent < anything", nullptr, "<", "", true);
        add("absent = empty text", nullptr, "=", "", false);
        // A condition that is not known lets nothing pass, even when value and filter are the same
        // text.
        add("unknown condition", "a", "~", "a", false);
        add("LIKE a%c abc", "abc", "LIKE", "a%c", true);
        add("LIKE a%c aXYZc", "aXYZc", "LIKE", "a%c", true);
        // A pattern with a wildcard must cover the whole value from its first character, so the
        // leading x rules this out.
        add("LIKE a%c xabc", "xabc", "LIKE", "a%c", false);
        // In many regular expression dialects $ also matches before a final line break. This row
        // demands the true end of the text.
        add("LIKE a%c abc and a final line break", "abc\n", "LIKE", "a%c", false);
        add("LIKE % across line breaks", "a\nb\nc", "LIKE", "a%c", true);
        // Without a wildcard LIKE means "contains", so bc is found at the end here and in the
        // middle in the next row.
        add("LIKE bc contains", "abc", "LIKE", "bc", true);
        add("LIKE bc xbcx", "xbcx", "LIKE", "bc", true);
        add("LIKE contains across a line break", "x\nbc", "LIKE", "bc", true);
        add("LIKE 50% 50", "50", "LIKE", "50%", true);
        add("LIKE 50% 500", "500", "LIKE", "50%", true);
        add("LIKE 50% '50 kg'", "50 kg", "LIKE", "50%", true);
        add("LIKE 50% 150", "150", "LIKE", "50%", false);
        add("LIKE _ one character", "ab", "LIKE", "a_", true);
        add("LIKE _ not two", "abc", "LIKE", "a_", false);
        add("LIKE ignores case", "ABC", "LIKE", "a%", true);
        add("LIKE dot is literal", "abc", "LIKE", "a.%", false);
        // The plus and the bracket stand for themselves; unescaped in a regular expression, the
        // open bracket would make the pattern invalid.
        add("LIKE regex characters are literal", "a+b(c)", "LIKE", "a+b(%", true);
        // LIKE treats an absent value as empty text, which % matches, unlike = above, where absent
        // and empty differ.
        add("LIKE absent as empty text", nullptr, "LIKE", "%", true);
        add("LIKE absent contains nothing", nullptr, "LIKE", "a", false);
        add("LIKE CJK", "恢复数据表", "LIKE", "数据", true);
    }
    void filter() {
        QFETCH(QString, value);
        QFETCH(bool, absent);
        QFETCH(QString, condition);
        QFETCH(QString, filter);
        QFETCH(bool, passes);
        QCOMPARE(matchesFilter(absent ? std::nullopt : PreviewValue(value), condition, filter),
                 passes);
    }

    // The limit is 2048 UTF-16 units of the value; the ellipsis comes on top, so a cut text can be
    // 2049 units long. A value of exactly 2048 units is shown unchanged.
    void cellText_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        const QString ascii3000(3000, u'a');
        QTest::newRow("3000 characters") << ascii3000 << QString(2048, u'a') + QChar(0x2026);
        QTest::newRow("exactly 2048") << QString(2048, u'b') << QString(2048, u'b');
        QTest::newRow("2049") << QString(2049, u'b') << QString(2048, u'b') + QChar(0x2026);
        // A pair whose high half is the 2048th unit is not cut in two.
        const QString pair = QString::fromUtf8("😀");
        // The emoji takes two units, here the 2048th and 2049th. The cut moves back to 2047 units,
        // since half a pair is not a valid character.
        const QString split = QString(2047, u'c') + pair + QStringLiteral("tail");
        QTest::newRow("pair across the cut") << split << QString(2047, u'c') + QChar(0x2026);
        // Here the pair is the 2047th and 2048th unit, so it fits whole and the cut falls right
        // after it.
        const QString whole = QString(2046, u'c') + pair + QStringLiteral("tail");
        QTest::newRow("pair before the cut") << whole << QString(2046, u'c') + pair + QChar(0x2026);
        QTest::newRow("CJK 3000") << QString(3000, QChar(0x8868))
                                  << QString(2048, QChar(0x8868)) + QChar(0x2026);
        QTest::newRow("line breaks kept in the text")
            << QStringLiteral("a\nb") << QStringLiteral("a\nb");
    }
    void cellText() {
        QFETCH(QString, value);
        QFETCH(QString, shown);
        QCOMPARE(previewCellText(value), shown);
    }

    // JSON null and undefined show as an empty cell, while the string "null" keeps its four
    // letters, so the two can be told apart on screen.
    void cellTextOfJsonValues() {
        QCOMPARE(previewCellText(previewValueOf(QJsonValue())), QString());
        QCOMPARE(previewCellText(previewValueOf(QJsonValue(QJsonValue::Undefined))), QString());
        QCOMPARE(previewCellText(previewValueOf(QJsonValue(16))), QStringLiteral("16"));
        QCOMPARE(previewCellText(previewValueOf(QJsonValue(true))), QStringLiteral("true"));
        QCOMPARE(previewCellText(previewValueOf(QJsonValue(QStringLiteral("null")))),
                 QStringLiteral("null"));
    }

    // "2" < "10" (numbers), "10" < "10a" and "10a" < "2" (texts): a cycle. Many copies in a
    // shuffled order make std::sort walk past its range; the merge sort keeps every row.
    void sortOverACycleKeepsEveryRow() {
        PreviewPage page;
        page.columns = {{QStringLiteral("v")}};
        const char* cycle[] = {"2", "10", "10a"};
        // A fixed seed gives the same shuffled order on each run, so a failure can be repeated.
        std::uint32_t seed = 7;
        for (int i = 0; i < 3000; ++i) {
            // Unsigned arithmetic wraps at 2^32 by definition. The index is taken from the upper
            // bits because the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            QJsonObject r = row("v", cycle[(seed >> 16) % 3]);
            // Numbers the rows, since copies of the same value could not otherwise be told apart
            // after sorting.
            r.insert(QStringLiteral("i"), i);
            page.rows.append(r);
        }
        for (bool ascending : {true, false}) {
            const QList<QJsonObject> rows =
                previewViewRows(page, std::nullopt, PreviewSort{QStringLiteral("v"), ascending});
            QCOMPARE(rows.size(), page.rows.size());
            // No order is checked, as a cycle has no right one. An equal row count and no number
            // seen twice together mean that no row was lost.
            QList<bool> seen(page.rows.size(), false);
            for (const QJsonObject& r : rows) {
                const int i = r.value("i").toInt();
                QVERIFY(!seen[i]);
                seen[i] = true;
            }
        }
    }

    void mergeSortIsStableAndOrders() {
        QList<int> values = {5, 1, 4, 1, 3, 9, 2, 6, 5, 3, 5};
        QList<qsizetype> order;
        for (qsizetype i = 0; i < values.size(); ++i) order.append(i);
        // The list holds positions, not values; the callback looks the values up and returns their
        // difference. Positions 0 and 1 give 5 - 1 = 4, so position 1 goes first.
        mergeSortIndexes(order, [&](qsizetype a, qsizetype b) { return values[a] - values[b]; });
        QList<qsizetype> expected = order;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](qsizetype a, qsizetype b) { return values[a] < values[b]; });
        QCOMPARE(order, expected);
        // A comparison that answers at random still gives a permutation.
        order.clear();
        for (qsizetype i = 0; i < 1000; ++i) order.append(i);
        std::uint32_t seed = 1;
        // Ignores its arguments and answers -1, 0 or 1 from the generator, so the same pair may
        // get different answers on different calls.
        mergeSortIndexes(order, [&](qsizetype, qsizetype) {
            seed = seed * 1103515245u + 12345u;
            return int((seed >> 16) % 3) - 1;
        });
        // Sorted again, a permutation of 0 to 999 has each index at its own position; a lost or
        // doubled one would shift the rest.
        QList<qsizetype> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        for (qsizetype i = 0; i < sorted.size(); ++i) QCOMPARE(sorted[i], i);
    }

    void viewRows_data() {
        QTest::addColumn<QStringList>("values");  // "<absent>" for a row without the column
        QTest::addColumn<QString>("condition");   // empty: no filter
        QTest::addColumn<QString>("filterText");
        QTest::addColumn<int>("sortOrder");  // 0 none, 1 ascending, -1 descending
        QTest::addColumn<QStringList>("expected");
        const QStringList texts = {"b", "<absent>", "c", "a", "<absent>"};
        QTest::newRow("ascending: absent first")
            << texts << QString() << QString() << 1
            << QStringList{"<absent>", "<absent>", "a", "b", "c"};
        // Descending turns the whole order round, absent rows included, so they move from the
        // front to the end.
        QTest::newRow("descending: absent last")
            << texts << QString() << QString() << -1
            << QStringList{"c", "b", "a", "<absent>", "<absent>"};
        // 0x1F counts as 31 and lands between 10 and 100, yet the row keeps its text as written.
        QTest::newRow("numbers by value")
            << QStringList{"10", "9.5", "2", "100", "0x1F"} << QString() << QString() << 1
            << QStringList{"2", "9.5", "10", "0x1F", "100"};
        // The absent row fails the filter, and x passes because it comes after "9" as text.
        // Without a sort the rows keep their page order.
        QTest::newRow("> 9 keeps 10, 9.5 and x")
            << QStringList{"10", "9.5", "x", "8", "<absent>"} << ">"
            << "9" << 0 << QStringList{"10", "9.5", "x"};
        QTest::newRow("filter then sort") << QStringList{"a3", "b1", "a1", "a2"} << "LIKE"
                                          << "a%" << 1 << QStringList{"a1", "a2", "a3"};
        QTest::newRow("nothing matches") << QStringList{"a", "b"} << "="
                                         << "zz" << 0 << QStringList{};
        // At millisecond precision all three would tie. The value without a fraction counts as
        // .000000 and comes first.
        QTest::newRow("timestamps at microseconds")
            << QStringList{"2024-01-02 03:04:05.000002+00", "2024-01-02 03:04:05.000001+00",
                           "2024-01-02T03:04:05Z"}
            << QString() << QString() << 1
            << QStringList{"2024-01-02T03:04:05Z", "2024-01-02 03:04:05.000001+00",
                           "2024-01-02 03:04:05.000002+00"};
    }
    // Builds a one-column page, runs filter and sort together through previewViewRows and compares
    // the column that comes out.
    void viewRows() {
        QFETCH(QStringList, values);
        QFETCH(QString, condition);
        QFETCH(QString, filterText);
        QFETCH(int, sortOrder);
        QFETCH(QStringList, expected);
        PreviewPage page;
        page.columns = {{QStringLiteral("v")}};
        for (const QString& value : values) {
            // The marker becomes an object without the key, not a row holding the text "<absent>".
            page.rows.append(value == u"<absent>" ? QJsonObject()
                                                  : QJsonObject{{QStringLiteral("v"), value}});
        }
        // An empty condition leaves the optional unset, which means no filter at all, not a filter
        // with an unknown condition. A sort order of 0 does the same for the sort.
        std::optional<PreviewFilter> filter;
        if (!condition.isEmpty())
            filter = PreviewFilter{QStringLiteral("v"), condition, filterText};
        std::optional<PreviewSort> sort;
        if (sortOrder != 0) sort = PreviewSort{QStringLiteral("v"), sortOrder > 0};
        QCOMPARE(column(previewViewRows(page, filter, sort), "v"), expected);
    }
};

// Supplies a main() with a QCoreApplication and no GUI. The .moc is included after the class
// because Q_OBJECT stands in a source file, and the generated code needs the full class
// definition.
QTEST_GUILESS_MAIN(PreviewValuesTest)
#include "preview_values_test.moc"
