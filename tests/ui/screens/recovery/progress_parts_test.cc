// The progress card and the workflow step bar: what each shows for its content, and that
// figures of one length take one width.
#include "screens_test_support.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/workflow_step_bar.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <optional>

using namespace varnholt::ui;
using varnholt::test::saveScreenshot;

using OptPercent = std::optional<double>;
// QTest keeps its data columns as meta-type values, so the optional is declared as one for
// addColumn<OptPercent> and QFETCH to carry it.
Q_DECLARE_METATYPE(OptPercent)

class ProgressPartsTest : public QObject {
    Q_OBJECT

  private slots:
    // The light theme is set once for the whole run, because the bar test compares label colours
    // with the application palette that the theme sets up.
    void initTestCase() { applyTheme(*qApp, false); }

    // The text is trimmed at both ends, and a number with its sign is cut only where it ends the
    // text with no blank between digits and sign. So "45.5%" followed by blanks goes entirely,
    // while "45.5 %" and a percentage at the start of a sentence stay.
    void stripsOnlyAPercentRightAfterDigits_data() {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("stripped");
        QTest::newRow("integer") << "扫描中 45%"
                                 << "扫描中";
        QTest::newRow("decimal") << "扫描中 45.5%  "
                                 << "扫描中";
        QTest::newRow("blank before sign") << "扫描中 45.5 %"
                                           << "扫描中 45.5 %";
        QTest::newRow("no percent") << "  scanning  "
                                    << "scanning";
        QTest::newRow("percent only") << "12%"
                                      << "";
        QTest::newRow("percent inside") << "50% of pages read"
                                        << "50% of pages read";
    }
    void stripsOnlyAPercentRightAfterDigits() {
        QFETCH(QString, detail);
        QFETCH(QString, stripped);
        QCOMPARE(stripTrailingPercent(detail), stripped);
    }

    // Values are held to 0..100 and shown with one decimal: 37.54 gives 37.5%, -3 gives 0.0% and
    // 250 gives 100.0%. NaN needs its own row because it fails every ordered comparison, so a
    // plain clamp would let it through.
    void figuresAreClampedWithOneDecimal_data() {
        QTest::addColumn<double>("percent");
        QTest::addColumn<QString>("figure");
        QTest::newRow("inside") << 37.54 << "37.5%";
        QTest::newRow("below") << -3.0 << "0.0%";
        QTest::newRow("above") << 250.0 << "100.0%";
        QTest::newRow("nan") << std::nan("") << "0.0%";
    }
    void figuresAreClampedWithOneDecimal() {
        QFETCH(double, percent);
        QFETCH(QString, figure);
        QCOMPARE(percentFigure(percent), figure);
    }

    // The second bar appears when it has a value and the first bar is not still filling. With 60
    // and 10 the first stands alone; with 100 and 10 both show; with the first switched off or
    // absent the second stands alone.
    void cardShowsLineAndBarsByContent_data() {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<OptPercent>("first");
        QTest::addColumn<OptPercent>("second");
        QTest::addColumn<bool>("showFirst");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("firstBar");
        QTest::addColumn<bool>("secondBar");
        const OptPercent none;
        QTest::newRow("detail equal to title")
            << "扫描数据源" << none << none << true << "" << false << false;
        QTest::newRow("empty detail") << "" << none << none << true << "" << false << false;
        QTest::newRow("detail with percent")
            << "读取页面 45%" << OptPercent(45) << none << true << "读取页面" << true << false;
        QTest::newRow("first at 60")
            << "x" << OptPercent(60) << OptPercent(10) << true << "x" << true << false;
        QTest::newRow("first at 100")
            << "x" << OptPercent(100) << OptPercent(10) << true << "x" << true << true;
        QTest::newRow("first bar off")
            << "x" << OptPercent(60) << OptPercent(10) << false << "x" << false << true;
        QTest::newRow("first absent")
            << "x" << none << OptPercent(10) << true << "x" << false << true;
        // Stripping "45%" leaves nothing, so the line is hidden just as for an empty detail.
        QTest::newRow("detail of percent only")
            << "45%" << none << none << true << "" << false << false;
    }
    // Each row is checked twice: on the view computed by progressCardView, then on a real card
    // given the same content. A card that stopped following the computed view would fail in the
    // second half.
    void cardShowsLineAndBarsByContent() {
        QFETCH(QString, detail);
        QFETCH(OptPercent, first);
        QFETCH(OptPercent, second);
        QFETCH(bool, showFirst);
        QFETCH(QString, line);
        QFETCH(bool, firstBar);
        QFETCH(bool, secondBar);
        const ProgressCardContent content{QStringLiteral("扫描数据源"),
                                          detail,
                                          first,
                                          second,
                                          showFirst,
                                          QStringLiteral("扫描数据源"),
                                          QStringLiteral("整理恢复结果")};
        const ProgressCardView view = progressCardView(content);
        QCOMPARE(view.detailLine, line);
        QCOMPARE(view.firstBar, firstBar);
        QCOMPARE(view.secondBar, secondBar);

        ProgressCard card;
        card.setContent(content);
        auto* detailLabel = card.findChild<QLabel*>(QStringLiteral("progress_card_detail"));
        // The card is never shown, so isVisible() would be false for its children in any case.
        // isHidden() tells whether the card itself hid the label.
        QCOMPARE(!detailLabel->isHidden(), !line.isEmpty());
        QCOMPARE(detailLabel->text(), line);
        QCOMPARE(
            !card.findChild<PercentBar*>(QStringLiteral("progress_card_first_bar"))->isHidden(),
            firstBar);
        QCOMPARE(
            !card.findChild<PercentBar*>(QStringLiteral("progress_card_second_bar"))->isHidden(),
            secondBar);
    }

    // A complete bar is drawn muted, an active one in the primary colour.
    void barIsActiveBelowHundred() {
        PercentBar bar;
        // Rounded to one decimal, 99.99 reads 100.0, so the active state has to follow the value
        // and not the printed figure.
        bar.setValue(QStringLiteral("扫描数据源"), 99.99);
        QVERIFY(bar.active());
        QCOMPARE(bar.figure()->palette().color(QPalette::WindowText),
                 QApplication::palette().color(QPalette::Highlight));
        // The same bar is reused, so the colour set while it was active has to be replaced. 140 is
        // beyond the range and must count as complete, with its figure held at 100.0%.
        bar.setValue(QStringLiteral("扫描数据源"), 140);
        QVERIFY(!bar.active());
        QCOMPARE(bar.figure()->text(), QStringLiteral("100.0%"));
        QVERIFY(bar.figure()->palette().color(QPalette::WindowText) !=
                QApplication::palette().color(QPalette::Highlight));
    }

    // In many fonts the digits differ in width, and a figure that counts up would then shift its
    // neighbours. The label has to give "11.1%" the same room as "88.8%".
    void figuresOfOneLengthTakeOneWidth() {
        EqualFiguresLabel label;
        QStringList texts;
        // arg() replaces every %1 at once, so 7 gives "77.7%". The last percent sign has no digit
        // after it and stays as text.
        for (int d = 0; d <= 9; ++d) texts << QStringLiteral("%1%1.%1%").arg(d);
        label.setText(texts.first());
        const int width = label.textWidth();
        QVERIFY(width > 0);
        for (const QString& text : texts) {
            label.setText(text);
            QCOMPARE(label.textWidth(), width);
            // The size hint must equal the text width exactly, so the layout sees neither an extra
            // margin nor a change between figures.
            QCOMPARE(label.sizeHint().width(), width);
        }
    }

    void stepBarMarksReachedAndCurrentChips_data() {
        QTest::addColumn<int>("step");
        for (int c = 0; c < 4; ++c) QTest::addRow("%d", c) << c;
    }
    void stepBarMarksReachedAndCurrentChips() {
        QFETCH(int, step);
        const auto current = static_cast<RecoveryWorkflowStep>(step);
        WorkflowStepBar bar(true, current);
        for (int j = 0; j < 4; ++j) {
            QCOMPARE(bar.chip(j)->state().reached, j <= step);
            QCOMPARE(bar.chip(j)->state().current, j == step);
            if (j > 0) QCOMPARE(bar.lineActive(j), j <= step);
        }
        QCOMPARE(bar.chip(0)->label(), QStringLiteral("扫描"));
        // Switching the language must relabel the chips that already exist; the bar is not built
        // again.
        bar.setChinese(false);
        QCOMPARE(bar.chip(1)->label(), QStringLiteral("Tables"));
        QCOMPARE(bar.chip(3)->label(), QStringLiteral("Preview"));
    }

    // The text form includes the type name, so renaming either the enum or a value would change
    // it.
    void stepNamesHaveTheirTextForm() {
        QCOMPARE(workflowStepName(RecoveryWorkflowStep::scan),
                 QStringLiteral("RecoveryWorkflowStep.scan"));
        QCOMPARE(workflowStepName(RecoveryWorkflowStep::preview),
                 QStringLiteral("RecoveryWorkflowStep.preview"));
    }

    void screenshots() {
        for (const bool chinese : {true, false}) {
            QWidget page;
            page.resize(520, 300);
            auto* column = new QVBoxLayout(&page);
            column->addWidget(new WorkflowStepBar(chinese, RecoveryWorkflowStep::recover, &page));
            auto* card = new ProgressCard(&page);
            // 100 and 11.1 put a complete and an active bar in one picture. The detail loses its
            // trailing 88.8% before it is shown.
            card->setContent(
                {chinese ? QStringLiteral("扫描数据源") : QStringLiteral("Scan data source"),
                 QStringLiteral("正在读取数据页 88.8%"), 100.0, 11.1, true,
                 chinese ? QStringLiteral("扫描数据源") : QStringLiteral("Scan data source"),
                 chinese ? QStringLiteral("整理恢复结果") : QStringLiteral("Prepare results")});
            column->addWidget(card);
            column->addStretch(1);
            page.show();
            // The picture is taken only once the window is exposed, so that the widgets have been
            // laid out at their shown size.
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            saveScreenshot(&page, chinese ? QStringLiteral("progress_card_zh")
                                          : QStringLiteral("progress_card_en"));
        }
    }
};

QTEST_MAIN(ProgressPartsTest)
#include "progress_parts_test.moc"
