// The display form of table names and the database tick box, offscreen.
#include "ui/screens/kit/shared_bits.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace varnholt::ui;

// Checks two things of the kit: each row of displayNames_data feeds one call of displayTableName,
// and one DatabaseCheckBox is taken through four pairs of counts, with a real mouse click after
// each pair.
class SharedBitsTest : public QObject {
    Q_OBJECT

  private slots:
    void displayNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("plain kept whole") << QStringLiteral("orders") << QStringLiteral("orders");
        // The blank at the end survives here, while the outer blanks of the "correction after
        // cleaning" row are gone from its result.
        QTest::newRow("plain keeps its own blanks at the ends")
            << QStringLiteral("orders ") << QStringLiteral("orders ");
        QTest::newRow("correction") << QStringLiteral("sys config") << QStringLiteral("sys_config");
        QTest::newRow("correction after cleaning")
            << QStringLiteral("\uFEFF ison\u00A0 sinale   column ")
            << QStringLiteral("json_single_column");
        QTest::newRow("ison prefix") << QStringLiteral("ison a b") << QStringLiteral("json_a_b");
        // A run of blanks gives a single underscore and a tab counts as a blank, so two spaces and
        // a tab yield my_big_table.
        QTest::newRow("blanks become underscores")
            << QStringLiteral("my  big\ttable") << QStringLiteral("my_big_table");
        QTest::newRow("CJK untouched") << QStringLiteral("订单") << QStringLiteral("订单");
        QTest::newRow("mark alone is cleaned away, name kept")
            << QStringLiteral("\uFEFForders") << QStringLiteral("\uFEFForders");
    }
    void displayNames() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(displayTableName(name), shown);
    }

    void databaseBoxDerivesItsStateAndAsksOnClick() {
        DatabaseCheckBox box;
        box.setObjectName(QStringLiteral("database_box"));
        box.show();
        QSignalSpy all(&box, &DatabaseCheckBox::tickAllRequested);
        QSignalSpy none(&box, &DatabaseCheckBox::clearRequested);

        struct Case {
            qsizetype ticked, total;
            Qt::CheckState state;
            bool asksAll;
        };
        // 0 of 0 shows as unchecked although both counts are equal, and a partly ticked box asks
        // to clear, not to tick the rest.
        const Case cases[] = {{0, 3, Qt::Unchecked, true},
                              {1, 3, Qt::PartiallyChecked, false},
                              {3, 3, Qt::Checked, false},
                              {0, 0, Qt::Unchecked, true}};
        for (const Case& c : cases) {
            box.showCounts(c.ticked, c.total);
            QCOMPARE(box.checkState(), c.state);
            // The box and both spies serve all cases, so the signals of the previous click must be
            // dropped before the counts below mean this click alone.
            all.clear();
            none.clear();
            QTest::mouseClick(&box, Qt::LeftButton);
            // A click asks; the shown state waits for the owner's answer.
            QCOMPARE(box.checkState(), c.state);
            QCOMPARE(all.count(), c.asksAll ? 1 : 0);
            QCOMPARE(none.count(), c.asksAll ? 0 : 1);
        }
    }
};

QTEST_MAIN(SharedBitsTest)
#include "shared_bits_test.moc"
