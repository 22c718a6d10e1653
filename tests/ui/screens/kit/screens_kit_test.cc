// The widget kit, themes, dialogs, router and width steps, driven offscreen by objectName.
#include "host/host_contract.h"
#include "screens_test_support.h"
#include "ui/bridge/settings_store.h"
#include "ui/bridge/timing.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/kit/width_steps.h"
#include "ui/screens/recovery/recovery_flows.h"
#include "ui/screens/settings/settings_page.h"
#include "ui/screens/shell/recovery_app.h"
#include "ui/screens/shell/router.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/screens/shell/window_close_handler.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui_test_env.h"

#include <qcoro/qcorotimer.h>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

using namespace varnholt::ui;
using varnholt::test::answerFileDialog;
using varnholt::test::openOverlays;
using varnholt::test::saveScreenshot;
using varnholt::test::shownFileDialog;

namespace {

// Runs a coroutine that answers a bool and keeps its answer for the test to wait on.
struct Answer {
    // Empty until the coroutine has finished, so a test can tell a dialog that is still open from
    // one answered with false.
    std::optional<bool> value;
};

// The shared pointer is passed by value and so lives in the coroutine frame. The answer then has a
// valid place to go even if the test that asked has already returned after a failure.
QCoro::Task<> keep(QCoro::Task<bool> task, std::shared_ptr<Answer> answer) {
    answer->value = co_await task;
}

// The outer optional tells open from answered: no value means the dialog is still up, while an
// empty list means it was cancelled or its window went away.
QCoro::Task<> keepPaths(QCoro::Task<QStringList> task,
                        std::shared_ptr<std::optional<QStringList>> answer) {
    *answer = co_await task;
}

// QDesktopServices delivers a URL to a QObject by slot name, so the handler has to be a real
// object with a moc-generated slot. A lambda could not be registered.
class UrlSink : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    // Looked up at run time from the string "open" given to setUrlHandler. Renaming the slot would
    // still compile, but links would no longer arrive here.
    void open(const QUrl& url) { opened.append(url); }
};

// The advances of "i", "m", "W" and "0" in the dark theme's label, button and table cell,
// one line each: the child mode of this program, run under a font configuration of the test's.
int printDarkAdvances(int argc, char** argv) {
    // This mode makes its own application object and leaves main before the test runner is
    // reached, so nothing but the advance lines below is printed by this code.
    QApplication application(argc, argv);
    applyTheme(application, true);
    QWidget window;
    auto* label = new QLabel(QStringLiteral("主题 Theme"), &window);
    auto* button = makeButton(QStringLiteral("按钮"), ButtonRole::Text, &window);
    auto* table = new QTableWidget(1, 1, &window);
    window.show();
    // Lets the show and polish events run first, because a style sheet or theme may change a
    // widget's font when the widget is polished.
    QCoreApplication::processEvents();
    // The table's viewport is asked, not the table, because cells are painted there and inherit
    // its font.
    for (const QFont& font : {label->font(), button->font(), table->viewport()->font()}) {
        const QFontMetricsF metrics(font);
        // The family goes before a colon and the four numbers after it. The parent test cuts each
        // line at its last colon, so a family name that held a colon would not upset it.
        std::printf("%s:", qPrintable(QFontInfo(font).family()));
        // In a proportional face these four differ clearly, with a narrow "i" and a wide "W". In a
        // fixed-width face all four numbers on the line are equal.
        for (char glyph : {'i', 'm', 'W', '0'})
            std::printf(" %.3f", metrics.horizontalAdvance(glyph));
        std::printf("\n");
    }
    return 0;
}

}  // namespace

// One shared main window serves these tests. Dialogs open as overlay widgets over its central
// widget and are found by objectName. A typical test starts a dialog coroutine, waits for the
// overlay, sends it keys or clicks, then waits for the kept answer. The waits matter because the
// coroutines go on through the event loop.
class ScreensKitTest : public QObject {
    Q_OBJECT

  private:
    // Made in initTestCase and deleted in cleanupTestCase. It outlives every single test, so
    // widgets a test puts into it must be removed again.
    QMainWindow* window_ = nullptr;

    QWidget* content() { return window_->centralWidget(); }

    // Gives null both for no overlay and for more than one. Waiting on it therefore also checks
    // that a request did not open two dialogs at once.
    QWidget* onlyOverlay() {
        const QList<QWidget*> shown = openOverlays(content());
        return shown.size() == 1 ? shown.first() : nullptr;
    }

    // Starts the question and returns while it is still open. QCoro tasks start at once and run on
    // when the task object is dropped, so the local task may end here; the result arrives later
    // through the shared answer.
    std::shared_ptr<Answer> ask(ConfirmOptions options, bool chinese = true) {
        auto answer = std::make_shared<Answer>();
        QCoro::Task<> running =
            keep(confirmAction(content(), chinese, QStringLiteral("标题"), QStringLiteral("内容"),
                               QStringLiteral("删除"), options),
                 answer);
        return answer;
    }

  private slots:
    void initTestCase() {
        window_ = new QMainWindow();
        window_->setCentralWidget(new QWidget());
        // A fixed size keeps the centred frames well away from the top left corner, where the
        // tests click to hit the overlay beside a frame.
        window_->resize(1280, 800);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    void cleanupTestCase() { delete window_; }
    // Qt Test runs this after each data row, failed ones included. A row that stopped halfway
    // leaves its overlay open, and onlyOverlay would then see two in the next test.
    void cleanup() {
        for (QWidget* overlay : openOverlays(content())) delete overlay;
        // Rows start from the light theme, whatever the row before switched to.
        applyTheme(*qApp, false);
    }

    // Each step is tested on both sides of its edge: 2559 still gives font 13 and spacing 16,
    // while 2560 already gives 14 and 20. The same holds for 3839 and 3840.
    void widthSteps_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("font");
        QTest::addColumn<int>("spacing");
        QTest::newRow("2559") << 2559 << 13 << 16;
        QTest::newRow("2560") << 2560 << 14 << 20;
        QTest::newRow("3839") << 3839 << 14 << 20;
        QTest::newRow("3840") << 3840 << 15 << 24;
    }
    void widthSteps() {
        QFETCH(int, width);
        QFETCH(int, font);
        QFETCH(int, spacing);
        QCOMPARE(baseFontSize(width), font);
        QCOMPARE(pageSpacing(width), spacing);
    }

    // The expected sizes are three quarters of the display, with a floor of 1024 by 700 for each
    // side on its own. For 1000 x 600 that is 750 x 450, so both sides are raised.
    void windowSizeFollowsTheDisplay_data() {
        QTest::addColumn<std::optional<QSize>>("display");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("small display raised to the minimum")
            << std::optional<QSize>(QSize(1000, 600)) << QSize(1024, 700);
        // 3840 x 2160 physical at 1.5 is the logical size Qt reports.
        QTest::newRow("scaled 4k display")
            << std::optional<QSize>(QSize(2560, 1440)) << QSize(1920, 1080);
        // Three quarters of 1280 is 960, below the floor, so the width becomes 1024. Three
        // quarters of 1024 is 768, above 700, so the height stays.
        QTest::newRow("width raised, height kept")
            << std::optional<QSize>(QSize(1280, 1024)) << QSize(1024, 768);
        // Without a display there is nothing to take a share of, so a fixed 1280 x 800 is
        // expected.
        QTest::newRow("no display") << std::optional<QSize>() << QSize(1280, 800);
        // A display with an empty side counts as no display, although its height of 900 would be
        // usable. The floor of 1024 x 700 is not applied here.
        QTest::newRow("zero width") << std::optional<QSize>(QSize(0, 900)) << QSize(1280, 800);
    }
    void windowSizeFollowsTheDisplay() {
        QFETCH(std::optional<QSize>, display);
        QFETCH(QSize, expected);
        QCOMPARE(initialWindowSize(display), expected);
    }

    void routesDecodeTheirParameterOnce_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("route");
        QTest::addColumn<QString>("tableId");
        // The second id holds a slash and the literal text %2F. Encoding turns that text into
        // %252F; decoding once gives %2F back, while decoding twice would give a slash and so the
        // wrong id.
        const QString ids[] = {QStringLiteral("zediz::17::s2b:3:4"), QStringLiteral("库/表 名%2F"),
                               QStringLiteral("")};
        for (const QString& id : ids) {
            // Percent-encoding also covers the slashes inside an id, so the whole id stays one
            // path segment and the route still matches.
            QTest::newRow(qPrintable(QStringLiteral("preview ") + id))
                << QStringLiteral("/preview/") + QString::fromUtf8(QUrl::toPercentEncoding(id))
                << int(Route::Preview) << id;
        }
        // Preview matches without an id as well, and its parameter is then empty, just as for the
        // row whose id is the empty string.
        QTest::newRow("preview without id")
            << QStringLiteral("/preview") << int(Route::Preview) << QString();
        QTest::newRow("home") << QStringLiteral("/") << int(Route::Home) << QString();
        QTest::newRow("settings") << QStringLiteral("/settings") << int(Route::Settings)
                                  << QString();
        QTest::newRow("new recovery")
            << QStringLiteral("/new-recovery") << int(Route::NewRecovery) << QString();
        // A route of -1 stands for no match. It is outside what the test casts from Route and is
        // checked before any comparison.
        QTest::newRow("unknown") << QStringLiteral("/nowhere") << -1 << QString();
        QTest::newRow("raw slash is a deeper path")
            << QStringLiteral("/preview/a/b") << -1 << QString();
    }
    void routesDecodeTheirParameterOnce() {
        QFETCH(QString, location);
        QFETCH(int, route);
        QFETCH(QString, tableId);
        const std::optional<RouteMatch> match = matchRoute(location);
        // Locations without a match end here, so the shell below is asked to go only to places
        // that exist.
        if (route < 0) {
            QVERIFY(!match);
            return;
        }
        QVERIFY(match);
        QCOMPARE(int(match->route), route);
        QCOMPARE(match->parameters.value(QStringLiteral("tableId")), tableId);

        // The same location goes through a real shell too, which shows that the decoded id reaches
        // the page and is not decoded a second time on the way.
        MainShell shell;
        QVERIFY(shell.go(location));
        // A page without this property yields an invalid variant, whose string is empty. That
        // equals the empty id expected for home, settings and new recovery.
        QCOMPARE(shell.currentPage()->property("tableId").toString(), tableId);
        QCOMPARE(shell.objectName(), QStringLiteral("main_shell"));
    }

    void themePalettesHoldTheKeyColours_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void themePalettesHoldTheKeyColours() {
        QFETCH(bool, dark);
        // The palette is read straight from the theme function, so these colours are checked apart
        // from what the style or the application does with them.
        const QPalette palette = themePalette(dark);
        const QColor expected[][2] = {
            {palette.color(QPalette::Highlight),
             dark ? QColor(0x5E, 0x62, 0x68) : QColor(0x2B, 0x57, 0x9A)},
            {palette.color(QPalette::HighlightedText),
             dark ? QColor(0, 0, 0) : QColor(0xFF, 0xFF, 0xFF)},
            {palette.color(QPalette::Window),
             dark ? QColor(0x1A, 0x1D, 0x24) : QColor(0xFF, 0xFF, 0xFF)},
            {palette.color(QPalette::WindowText),
             dark ? QColor(0xB0, 0xB5, 0xBC) : QColor(0x33, 0x33, 0x33)},
            {palette.color(QPalette::Text),
             dark ? QColor(0xB0, 0xB5, 0xBC) : QColor(0x33, 0x33, 0x33)},
            {palette.color(QPalette::Base),
             dark ? QColor(0x1A, 0x1D, 0x24) : QColor(0xFF, 0xFF, 0xFF)},
            {palette.color(QPalette::AlternateBase),
             dark ? QColor(0x2C, 0x30, 0x38) : QColor(0xF5, 0xF5, 0xF5)},
        };
        // A plain loop over pairs: a failure reports the two colours but not which role they
        // belong to, so the order of the list above is the way to find it.
        for (const auto& pair : expected) QCOMPARE(pair[0], pair[1]);
        const ThemeColors& colors = colorsOf(dark);
        QCOMPARE(colors.dialog, dark ? QColor(0x1A, 0x1D, 0x24) : QColor(0xF5, 0xF5, 0xF5));
        QCOMPARE(colors.border, dark ? QColor(0x3A, 0x3F, 0x48) : QColor(0xE0, 0xE0, 0xE0));
        QCOMPARE(colors.tableHeading, dark ? QColor(0x2C, 0x30, 0x38) : QColor(0xF5, 0xF5, 0xF5));
        QCOMPARE(colors.error, dark ? QColor(0xCF, 0x66, 0x79) : QColor(0xB0, 0x00, 0x20));
        QCOMPARE(colors.card, dark ? QColor(0x2C, 0x30, 0x38) : QColor(0xF5, 0xF5, 0xF5));

        // The widgets below are made after the switch, so they take the font and colours of the
        // theme under test from the start.
        applyTheme(*qApp, dark);
        auto* label = new QLabel(QStringLiteral("主题 Theme"), content());
        auto* button = new QPushButton(QStringLiteral("按钮"), content());
        auto* table = new QTableWidget(2, 2, content());
        table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("cell")));
        table->move(0, 60);
        // A child added to a window that is already visible stays hidden until it is shown, so
        // each of the three needs its own call.
        label->show();
        button->show();
        table->show();
        QApplication::processEvents();
        if (dark) {
            // Every text of the dark theme is monospace, buttons and table cells included.
            // Measured, not asked of the font file: a fixed-width face may lack the flag.
            const QFont cell = table->item(0, 0)
                                   ->data(Qt::FontRole)
                                   .value<QFont>()
                                   .resolve(table->viewport()->font());
            // The cell's font is its own FontRole value with the viewport's font filling in what
            // it leaves unset. If the item has no font of its own, the viewport's is used whole.
            for (const QFont& font : {label->font(), button->font(), cell}) {
                const QFontMetricsF metrics(font);
                // The narrow "i" is the yardstick: in a proportional face "m" and "W" would be far
                // wider and fail the comparison.
                const qreal advance = metrics.horizontalAdvance(u'i');
                for (QChar glyph : {u'm', u'W', u'0'}) {
                    QVERIFY2(qFuzzyCompare(metrics.horizontalAdvance(glyph), advance),
                             qPrintable(QFontInfo(font).family() + u' ' + glyph));
                }
            }
        }
        saveScreenshot(window_,
                       dark ? QStringLiteral("theme_dark") : QStringLiteral("theme_light"));
        // The parent is the shared central widget, which lives on, so these three are deleted by
        // hand to keep them out of later tests and screenshots.
        delete label;
        delete button;
        delete table;
    }

    // A disabled button of every role looks unlike its enabled twin, in both themes.
    void disabledButtonsLookDisabled_data() {
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("dark");
        // These words only label the rows. The test itself casts the row's number to ButtonRole,
        // so the list and the enumeration have to be kept in the same order for a failure to name
        // the right role.
        const char* names[] = {"filled", "text", "outlined", "destructive"};
        for (int role = 0; role < 4; ++role) {
            for (bool dark : {false, true}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(
                    QString::fromLatin1(names[role]), dark ? "dark" : "light")))
                    << role << dark;
            }
        }
    }
    void disabledButtonsLookDisabled() {
        QFETCH(int, role);
        QFETCH(bool, dark);
        applyTheme(*qApp, dark);
        // The twins share text, role and theme, and get the same size below. The enabled state is
        // then the one difference left that can change their pixels.
        QPushButton* enabled = makeButton(QStringLiteral("删除所选"), ButtonRole(role), content());
        QPushButton* disabled = makeButton(QStringLiteral("删除所选"), ButtonRole(role), content());
        disabled->setEnabled(false);
        for (QPushButton* button : {enabled, disabled}) {
            button->resize(120, 40);
            button->show();
        }
        // Handles the pending show and style events before the pictures are taken.
        QCoreApplication::processEvents();
        // Grabbing renders each button by itself, so it does not matter that both lie on the same
        // spot of the window. One differing pixel is enough.
        QVERIFY(enabled->grab().toImage() != disabled->grab().toImage());
        delete enabled;
        delete disabled;
    }

    // The first notice on a window that never showed one is as high as the next one with the
    // same text: the bar is measured with its padding from the start.
    void firstNoticeIsWhole_data() {
        QTest::addColumn<QString>("notice");
        QTest::newRow("short") << QStringLiteral("已保存默认路径");
        // Thirteen characters eight times make 104. On one line of a 900 pixel window each could
        // be at most 8 pixels wide, so this text has to wrap.
        QTest::newRow("two lines") << QStringLiteral("已保存，请重启软件后生效。").repeated(8);
    }
    void firstNoticeIsWhole() {
        QFETCH(QString, notice);
        // A fresh window is needed here. On the shared one an earlier test may already have made
        // and styled the bar, and the first measurement could no longer be observed.
        QWidget host;
        host.resize(900, 600);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        showNotice(&host, notice);
        // The bar is made as a child of the window the notice is shown on, so it can be found
        // there by name after the first call.
        auto* bar = host.findChild<NoticeBar*>("notice_bar");
        QVERIFY(bar && bar->isVisible());
        const QRect first = bar->geometry();
        // Hidden but not deleted, so the second notice reuses the same bar, which by now has been
        // shown and styled. Its geometry is the reference for the first one.
        bar->hide();
        showNotice(&host, notice);
        QCOMPARE(bar->geometry(), first);
        // Equal sizes alone would also hold if both were too low, so the padding is checked
        // against the font's height as well.
        QVERIFY(first.height() >= bar->fontMetrics().height() + 20);  // 10 px above and below
    }

    // A dialog's title keeps its own size and weight in both themes, over the theme's family.
    void frameTitlesKeepTheirStyle_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void frameTitlesKeepTheirStyle() {
        QFETCH(bool, dark);
        applyTheme(*qApp, !dark);  // a switch, as the settings menu makes it
        applyTheme(*qApp, dark);
        auto* body = new QLabel(QStringLiteral("正文 body"));
        DialogFrame frame(
            {.width = 400, .height = 300, .title = QStringLiteral("标题 Title"), .body = body});
        frame.show();
        QCoreApplication::processEvents();
        // QFontInfo tells which font is really used, not which one was asked for, so a title style
        // that was lost or could not be met shows up here.
        const QFontInfo title(frame.findChild<QLabel*>("dialog_title")->font());
        const QFontInfo text(body->font());
        // DemiBold is weight 600; a bold title of 700 passes as well.
        QVERIFY2(title.weight() >= QFont::DemiBold, qPrintable(QString::number(title.weight())));
        QVERIFY(title.pixelSize() > text.pixelSize());
        // Size and weight belong to the title, but the family has to follow the theme. A title
        // that fixed its whole font would keep the old family after the switch.
        QCOMPARE(title.family(), text.family());
        QCOMPARE(QFontInfo(frame.font()).family(), QFontInfo(QApplication::font()).family());
    }

    // Each kind of text takes the dark theme's size and weight for its style, made in either
    // theme; back in light every one is as a fresh light start makes it.
    void darkTextStylesHaveTheirSizes_data() {
        // This column does two jobs: it chooses what the test builds, and for the labels it is
        // also the objectName by which they are found.
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("weight");
        QTest::newRow("dialog title: large title at 600")
            << QStringLiteral("dialog_title") << 16 << 600;
        QTest::newRow("structure name: large title")
            << QStringLiteral("structure_name") << 16 << 700;
        QTest::newRow("settings title: large title at 600")
            << QStringLiteral("settings_title") << 16 << 600;
        QTest::newRow("new recovery heading: large title at 600")
            << QStringLiteral("new_recovery_heading") << 16 << 600;
        QTest::newRow("about version: medium title") << QStringLiteral("about_title") << 15 << 600;
        QTest::newRow("about organisation: small title")
            << QStringLiteral("about_organisation") << 14 << 600;
        QTest::newRow("dialog text: medium body") << QStringLiteral("body_text") << 14 << 400;
        QTest::newRow("text field: large body") << QStringLiteral("text_field") << 14 << 400;
        QTest::newRow("table cell: medium body") << QStringLiteral("table_cell") << 14 << 400;
        QTest::newRow("button: large label") << QStringLiteral("button") << 14 << 400;
    }
    void darkTextStylesHaveTheirSizes() {
        QFETCH(QString, text);
        QFETCH(int, pixels);
        QFETCH(int, weight);
        // Owns the pages, tables and frames made below and removes them at the end of the row. The
        // overlay dialogs are children of the central widget instead and are closed separately.
        QWidget holder(content());
        holder.show();
        // Makes a widget showing that kind of text; dialogs open over the window.
        const auto make = [&]() -> QWidget* {
            // The dialog made in light is still open when the dark one is made, so two overlays
            // exist by then and the last in the list is taken as the new one.
            const auto inNewestOverlay = [&]() -> QWidget* {
                const QList<QWidget*> shown = openOverlays(content());
                return shown.isEmpty() ? nullptr : shown.last()->findChild<QLabel*>(text);
            };
            if (text == "structure_name") {
                // The task is dropped on return, but the coroutine keeps waiting on its open
                // dialog. It is brought to its end at the bottom of the test.
                QCoro::Task<> running = showTableStructureDialog(
                    content(), true, QStringLiteral("CREATE TABLE t (a int);"),
                    QStringLiteral("public.t"));
                return inNewestOverlay();
            }
            if (text.startsWith("about_")) {
                SupportInfo support;
                support.name = QStringLiteral("数据恢复中心");
                support.telephone = QStringLiteral("010-12345678");
                QCoro::Task<> running = showAboutDialog(content(), true, support, QString());
                return inNewestOverlay();
            }
            if (text == "settings_title") {
                auto* page = new SettingsPage(&holder);
                page->show();
                return page->findChild<QLabel*>(text);
            }
            if (text == "new_recovery_heading") {
                auto* page = new NewRecoveryPage([] {}, &holder);
                page->show();
                return page->findChild<QLabel*>(text);
            }
            if (text == "table_cell") {
                auto* table = new QTableWidget(1, 1, &holder);
                table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("cell")));
                table->show();
                // Gives the viewport, since its font is what cells fall back to. The size helper
                // below recognises this case by the viewport's parent being a table.
                return table->viewport();
            }
            // The remaining kinds share one ordinary dialog frame with a title, a label, a text
            // field and a button, and the row's name picks the widget to return.
            auto* body = new QWidget;
            auto* column = new QVBoxLayout(body);
            column->addWidget(new QLabel(QStringLiteral("正文 body")));
            column->addWidget(new QLineEdit(QStringLiteral("/data")));
            DialogFrameLayout layout;
            layout.width = 400;
            layout.height = 300;
            layout.title = QStringLiteral("标题 Title");
            layout.body = body;
            layout.actions = {makeButton(QStringLiteral("确定"), ButtonRole::Filled)};
            auto* frame = new DialogFrame(std::move(layout), &holder);
            frame->show();
            if (text == "dialog_title") return frame->findChild<QLabel*>(text);
            if (text == "body_text") return body->findChild<QLabel*>();
            if (text == "text_field") return body->findChild<QLineEdit*>();
            // Of all the rows, just the one named "button" gets this far.
            return frame->findChild<QPushButton*>();
        };
        // Returns pixel size and weight. A font set in points reports a pixel size of -1, so in
        // that case the size in real use is taken from QFontInfo.
        const auto sizeOf = [&](QWidget* widget) {
            QFont font = widget->font();
            // For a cell, the item's own font comes first and the viewport's fills the gaps. For
            // the other widgets the cast gives null and their font is used as it is.
            if (auto* table = qobject_cast<QTableWidget*>(widget->parentWidget())) {
                font = table->item(0, 0)->data(Qt::FontRole).value<QFont>().resolve(font);
            }
            return QPair<int, int>(
                font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize(),
                font.weight());
        };

        // The order is the test: make in light, note its size, switch to dark, make a second one,
        // compare both, switch back, compare both again. Each widget thus lives through at least
        // one theme change.
        applyTheme(*qApp, false);
        QPointer<QWidget> madeLight = make();
        QVERIFY(madeLight);
        QCoreApplication::processEvents();
        // Must be read before the switch to dark, since it is the reference for the return to
        // light.
        const QPair<int, int> light = sizeOf(madeLight);
        applyTheme(*qApp, true);
        QPointer<QWidget> madeDark = make();
        QVERIFY(madeDark);
        QCoreApplication::processEvents();
        // One widget was restyled while it existed and one was made under the dark theme, and both
        // must end with the same size and weight.
        for (QWidget* widget : {madeLight.data(), madeDark.data()}) {
            QCOMPARE(sizeOf(widget), qMakePair(pixels, weight));
            // The first check reads the size that was asked for, this one the size of the font
            // that was found for it.
            QCOMPARE(QFontInfo(widget->font()).pixelSize(), pixels);
        }
        applyTheme(*qApp, false);
        QCoreApplication::processEvents();
        // The widget made in dark never had a light style before, so this shows that nothing of
        // the dark style sticks to it.
        for (QWidget* widget : {madeLight.data(), madeDark.data()}) QCOMPARE(sizeOf(widget), light);
        // Open dialogs are answered, so that their coroutines end.
        for (QWidget* overlay : openOverlays(content()))
            qobject_cast<DialogOverlay*>(overlay)->finish(false);
        // Finishing an overlay lets its coroutine go on, and the overlay disappears some time
        // later in the event loop. The row waits for that before its holder is destroyed.
        QTRY_VERIFY(openOverlays(content()).isEmpty());
    }

    // The dark theme's text is fixed-width on a machine where none of its named faces exists
    // and fontconfig knows no alias for them: the generic monospace is the last fallback.
    void darkTextIsFixedWidthWithoutTheNamedFaces_data() {
        QTest::addColumn<bool>("forgetNames");
        QTest::newRow("this machine's fonts") << false;
        QTest::newRow("none of the named faces") << true;
    }
    void darkTextIsFixedWidthWithoutTheNamedFaces() {
        QFETCH(bool, forgetNames);
        QTemporaryDir dir;
        // Starts from the full system environment, so the child still finds its libraries and
        // fonts, and changes just the entries set below.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child needs no screen, whatever platform this process itself was started with.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (forgetNames) {
            // Before the system's rules, so that no alias of theirs sees the three names.
            QByteArray config =
                "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                "<fontconfig>\n";
            // One rule for each face: it matches a font request that names the face and deletes
            // that name, so the request goes on as if the face had not been asked for.
            for (const char* name : {"Consolas", "Monaco", "Courier New"}) {
                config += QByteArray("<match target=\"pattern\"><test name=\"family\"><string>") +
                          name +
                          "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n";
            }
            // The system's own rules are still loaded afterwards. Without them the child would
            // know no font folders and no generic monospace to fall back on.
            config +=
                "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
                "</fontconfig>\n";
            varnholt::test::writeFile(dir.path() + "/fonts.conf", config);
            // Fontconfig reads this variable when it loads its configuration. This process has
            // already done so, which is why the check needs a process of its own.
            env.insert("FONTCONFIG_FILE", dir.path() + "/fonts.conf");
        }
        QProcess child;
        child.setProcessEnvironment(env);
        // The child is this same program. Its main looks for the argument first and prints the
        // advances instead of running tests.
        child.start(QCoreApplication::applicationFilePath(), {"--print-dark-advances"});
        QVERIFY(child.waitForFinished(120000));
        QCOMPARE(child.exitCode(), 0);
        // Trimming drops the last line break; without it the split would give a fourth, empty line
        // and the count below would fail.
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);  // label, button, table cell
        for (const QByteArray& line : lines) {
            // From "Some Mono: 8.400 8.400 8.400 8.400" this keeps the part after the last colon
            // and splits it into four numbers.
            const QList<QByteArray> advances =
                line.mid(line.lastIndexOf(':') + 1).trimmed().split(' ');
            QCOMPARE(advances.size(), 4);
            // Compared as printed text, so advances that agree to three decimals count as equal
            // and no rounding rule is needed here.
            for (const QByteArray& advance : advances)
                QVERIFY2(advance == advances[0], line.constData());
        }
    }

    void chineseTextsRender() {
        // Without a font that covers Simplified Chinese the picture comparison below could not
        // succeed, so this is checked first and gives a clearer failure.
        QVERIFY(!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        const QString chinese = QString::fromUtf16(kBootstrapLoading);
        QString unassigned;
        // U+0378 is an unassigned code point, so fonts have no letter for it. This string is as
        // long as the Chinese one but draws as missing glyphs.
        for (qsizetype i = 0; i < chinese.size(); ++i) unassigned += QChar(0x0378);
        // Both strings are drawn with the same size, font and place, so the pictures can differ
        // only through the glyphs themselves.
        auto render = [](const QString& text) {
            QImage image(400, 60, QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            QFont font;
            font.setPixelSize(24);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(image.rect(), Qt::AlignCenter, text);
            return image;
        };
        // If the Chinese characters were missing from the font too, both pictures would show the
        // same row of placeholder glyphs.
        QVERIFY(render(chinese) != render(unassigned));
    }

    void confirmationAnswers_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("expected");
        QTest::newRow("escape") << QStringLiteral("escape") << false;
        QTest::newRow("click beside") << QStringLiteral("beside") << false;
        QTest::newRow("cancel") << QStringLiteral("cancel") << false;
        QTest::newRow("confirm") << QStringLiteral("confirm") << true;
    }
    void confirmationAnswers() {
        QFETCH(QString, way);
        QFETCH(bool, expected);
        auto answer = ask({});
        // The overlay is waited for, not expected at once, because the dialog may open in a later
        // turn of the event loop.
        QTRY_VERIFY(onlyOverlay());
        QWidget* overlay = onlyOverlay();
        if (way == QLatin1String("escape")) {
            QTest::keyClick(overlay, Qt::Key_Escape);
        } else if (way == QLatin1String("beside")) {
            // This point is in the overlay's corner, outside the centred frame, and so counts as a
            // click beside the dialog.
            QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(5, 5));
        } else {
            QTest::mouseClick(overlay->findChild<QPushButton*>(
                                  way == QLatin1String("cancel") ? QStringLiteral("confirm_cancel")
                                                                 : QStringLiteral("confirm_ok")),
                              Qt::LeftButton);
        }
        QTRY_VERIFY(answer->value.has_value());
        QCOMPARE(*answer->value, expected);
        // The answer and the removal of the overlay are waited for separately, since the overlay
        // may still exist for a moment after the answer is there.
        QTRY_VERIFY(openOverlays(content()).isEmpty());
    }

    void aClickInsideTheFrameKeepsTheDialog() {
        auto answer = ask({});
        QTRY_VERIFY(onlyOverlay());
        QWidget* overlay = onlyOverlay();
        auto* frame = overlay->findChild<QWidget*>(QStringLiteral("dialog_frame"));
        // The click is sent to the overlay itself at the frame's centre, so the overlay must judge
        // by position and not merely by having received a click.
        QTest::mouseClick(overlay, Qt::LeftButton, {}, frame->geometry().center());
        // Gives an answer that was wrongly queued the chance to arrive, so that the check for no
        // answer means something.
        QApplication::processEvents();
        QVERIFY(!answer->value);
        // Shows that the dialog still reacts after the click, and ends its coroutine before the
        // test returns.
        QTest::keyClick(overlay, Qt::Key_Escape);
        QTRY_VERIFY(answer->value.has_value());
    }

    void destructiveConfirmIsRedWithWhiteText() {
        auto answer = ask({.destructive = true});
        QTRY_VERIFY(onlyOverlay());
        auto* ok = onlyOverlay()->findChild<QPushButton*>(QStringLiteral("confirm_ok"));
        auto* cancel = onlyOverlay()->findChild<QPushButton*>(QStringLiteral("confirm_cancel"));
        QCOMPARE(cancel->text(), QStringLiteral("取消"));
        const QImage image = ok->grab().toImage();
        // Four pixels in from the left edge at half height lies in the button's fill, left of its
        // centred text and clear of the border.
        QCOMPARE(QColor(image.pixel(4, image.height() / 2)), QColor(0xD3, 0x2F, 0x2F));
        // Letter edges are blended with the red, so the scan looks for one fully white pixel and
        // stops at the first.
        bool white = false;
        for (int x = 0; x < image.width() && !white; ++x) {
            for (int y = 0; y < image.height() && !white; ++y) {
                white = QColor(image.pixel(x, y)) == QColor(Qt::white);
            }
        }
        QVERIFY(white);
        // The same spot on the other button must not be red, or the two choices would look alike.
        QVERIFY(QColor(cancel->grab().toImage().pixel(4, cancel->height() / 2)) !=
                QColor(0xD3, 0x2F, 0x2F));
        saveScreenshot(window_, QStringLiteral("confirm_destructive"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY(answer->value.has_value());
    }

    void continueDismissPutsContinueLeft() {
        auto answer = ask({.continueDismiss = true});
        QTRY_VERIFY(onlyOverlay());
        // With this option the left button has another label but keeps the objectName of the
        // cancel button, and it still answers false.
        auto* carryOn = onlyOverlay()->findChild<QPushButton*>(QStringLiteral("confirm_cancel"));
        auto* ok = onlyOverlay()->findChild<QPushButton*>(QStringLiteral("confirm_ok"));
        QCOMPARE(carryOn->text(), QStringLiteral("继续"));
        // Both positions are mapped to the window first, because an x relative to different
        // parents could not be compared.
        QVERIFY(carryOn->mapTo(window_, QPoint()).x() < ok->mapTo(window_, QPoint()).x());
        QCOMPARE(ok->property("role").toString(), QStringLiteral("filled"));
        QTest::mouseClick(carryOn, Qt::LeftButton);
        QTRY_VERIFY(answer->value.has_value());
        // "Continue" means carrying on with what was running, so it declines the action the dialog
        // asked about.
        QCOMPARE(*answer->value, false);
    }

    void helpShowsTheUsageTextInEachLanguage_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("english") << false;
        QTest::newRow("chinese") << true;
    }
    void helpShowsTheUsageTextInEachLanguage() {
        QFETCH(bool, chinese);
        UrlSink sink;
        // Takes https links away from the system while the test runs, so the click below is
        // recorded and no browser opens.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
        SupportInfo support{QStringLiteral("https://support.invalid/help"), QStringLiteral("Org"),
                            QStringLiteral("010-1"), QStringLiteral("Road 1"),
                            QStringLiteral("路 1")};
        QCoro::Task<> running = showHelpDialog(content(), chinese, support);
        QTRY_VERIFY(onlyOverlay());
        auto* body = onlyOverlay()->findChild<QTextBrowser*>(QStringLiteral("help_text"));
        auto* ok = onlyOverlay()->findChild<QPushButton*>(QStringLiteral("dialog_ok"));
        QCOMPARE(ok->text(), chinese ? QStringLiteral("知道了") : QStringLiteral("OK"));
        QCOMPARE(onlyOverlay()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
                 chinese ? QStringLiteral("使用说明") : QStringLiteral("Help"));
        const QString usage = text(Text::HelpUsage, chinese);
        // Goes through select and copy, not just the document, to show that a user can take the
        // text out of the dialog.
        body->selectAll();
        body->copy();
        // Only the first 40 and last 20 characters are compared, so the way paragraph breaks in
        // between are copied plays no part.
        QVERIFY(QApplication::clipboard()->text().contains(usage.left(40)));
        QVERIFY(QApplication::clipboard()->text().contains(usage.right(20)));
        QVERIFY(body->toPlainText().contains(
            supportContactSentence(QStringLiteral("Org"), QStringLiteral("010-1"), chinese)));
        saveScreenshot(window_,
                       chinese ? QStringLiteral("help_chinese") : QStringLiteral("help_english"));

        // Clicking the link reaches the system's URL handler.
        QTextCursor found = body->document()->find(support.webAddress);
        // A search without a hit gives a null cursor, and the click position worked out from it
        // would be meaningless.
        QVERIFY(!found.isNull());
        QTextCursor middle(body->document());
        // The middle of the address keeps the click away from the link's edges. A 28 character
        // address starting at position 100 is clicked at position 114.
        middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
        // The cursor rectangle is in viewport coordinates, which is why the click goes to the
        // viewport and not to the text browser.
        const QPoint at = body->cursorRect(middle).center();
        QTest::mouseClick(body->viewport(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(sink.opened.size(), 1);
        QCOMPARE(sink.opened.first(), QUrl(support.webAddress));
        // The handler refers to a local object, so it is unregistered before that object goes out
        // of scope.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_VERIFY(openOverlays(content()).isEmpty());
    }

    void helpWithoutSupportHasNoSupportBlock() {
        QCoro::Task<> running = showHelpDialog(content(), true, SupportInfo{});
        QTRY_VERIFY(onlyOverlay());
        auto* body = onlyOverlay()->findChild<QTextBrowser*>(QStringLiteral("help_text"));
        // With no support details at all the heading has to go too, not just the lines below it.
        QVERIFY(!body->toPlainText().contains(text(Text::SupportHeading, true)));
        QTest::keyClick(onlyOverlay(), Qt::Key_Escape);
        QTRY_VERIFY(openOverlays(content()).isEmpty());
    }

    void logoFallsBackAtTheSameSize() {
        QVERIFY(!AppLogo::iconFontFamily().isEmpty());
        // The family name alone proves little: the font must also contain the very glyph that the
        // fallback draws.
        QVERIFY(QFontMetrics(QFont(AppLogo::iconFontFamily())).inFontUcs4(AppLogo::kFallbackGlyph));
        AppLogo missing(48, QStringLiteral("/nonexistent/app_icon.ico"));
        AppLogo real(48, QStringLiteral(VARNHOLT_UI_ICON));
        QVERIFY(missing.showsFallback());
        QVERIFY(!real.showsFallback());
        // Both variants keep the requested 48 x 48, so a missing icon file does not shift the
        // layout around the logo.
        QCOMPARE(missing.size(), QSize(48, 48));
        QCOMPARE(real.size(), missing.size());
        const QImage fallback = missing.grab().toImage();
        // Glyph edges are blended with the background, so a single pixel of the exact colour is
        // searched for rather than one at a fixed place.
        bool primary = false;
        for (int x = 0; x < fallback.width() && !primary; ++x) {
            for (int y = 0; y < fallback.height() && !primary; ++y) {
                primary = QColor(fallback.pixel(x, y)) == QColor(0x2B, 0x57, 0x9A);
            }
        }
        QVERIFY2(primary, "the fallback glyph is drawn in the primary colour");
    }

    void framesOfEveryDialogSize_data() {
        QTest::addColumn<QSize>("size");
        for (QSize size : {QSize(360, 280), QSize(360, 320), QSize(640, 560), QSize(600, 560),
                           QSize(560, 440), QSize(520, 300), QSize(520, 480)}) {
            QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())))
                << size;
        }
    }
    void framesOfEveryDialogSize() {
        QFETCH(QSize, size);
        // Gives the frames their full room again, since a window smaller than a frame would change
        // its size or place.
        window_->resize(1280, 800);
        auto* overlay = new DialogOverlay(content(), {});
        // Filled by position, so the order of the values must follow the order of the struct's
        // fields. The sixth is the close action, which finishes the overlay with false.
        DialogFrameLayout requested{size.width(),
                                    size.height(),
                                    QStringLiteral("对话框"),
                                    new QLabel(QStringLiteral("正文")),
                                    {},
                                    [overlay] { overlay->finish(false); },
                                    {}};
        // The one size with a height of 280 is tested without a button row; the other six get a
        // single button.
        if (size.height() != 280) requested.actions = {new QPushButton(QStringLiteral("确定"))};
        overlay->setFrame(new DialogFrame(std::move(requested)));
        auto answer = std::make_shared<Answer>();
        QCoro::Task<> running = keep(overlay->exec(), answer);
        QTRY_VERIFY(overlay->isVisible());
        auto* frame = overlay->findChild<QWidget*>(QStringLiteral("dialog_frame"));
        QCOMPARE(frame->size(), size);
        // Centring is checked in whole pixels. In 1280 a 360 wide frame runs from 460 to 819,
        // centre 639, the same as for 0 to 1279.
        QCOMPARE(frame->geometry().center(), overlay->rect().center());
        QCOMPARE(frame->findChild<QWidget*>(QStringLiteral("dialog_close"))->toolTip(),
                 QStringLiteral("Close"));
        saveScreenshot(window_, QStringLiteral("frame_%1x%2").arg(size.width()).arg(size.height()));
        // The close button runs the action given above, which finishes the overlay. That ends
        // exec, and the kept answer gets its value.
        QTest::mouseClick(frame->findChild<QWidget*>(QStringLiteral("dialog_close")),
                          Qt::LeftButton);
        QTRY_VERIFY(answer->value.has_value());
    }

    void coroutineErrorsBecomeNotices() {
        startScreenTask(content(), []() -> QCoro::Task<> {
            // Yielding first makes the throw happen after startScreenTask has returned, so the
            // error must be caught in the resumed coroutine and not by the caller.
            co_await Timing::current().yieldOnce();
            throw std::runtime_error("boom");
        });
        QLabel* bar = nullptr;
        // The search is repeated until the bar exists and is visible; the pointer it finds is used
        // by the checks below.
        QTRY_VERIFY((bar = content()->findChild<QLabel*>(QStringLiteral("notice_bar"))) &&
                    bar->isVisible());
        // The expected text is built from an error with a different message. It can match only if
        // the notice does not show the exception's own words.
        QCOMPARE(bar->text(), errorTextForDisplay(std::runtime_error("other"), true));
        // An int is no std::exception, so a handler for that type alone would let it through. It
        // must not leave runGuarded.
        runGuarded(content(), [] { throw 7; });
        QVERIFY(bar->isVisible());
    }

    void closeDialogSpeaksTheCurrentLanguage_data() {
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("english") << false
                                 << QStringList{"Exit application", "Close the application?",
                                                "Exit", "Cancel"};
        QTest::newRow("chinese") << true
                                 << QStringList{"退出软件", "确定要关闭软件吗？", "退出", "取消"};
    }
    void closeDialogSpeaksTheCurrentLanguage() {
        QFETCH(bool, chinese);
        QFETCH(QStringList, texts);
        // Stands in for the host's window so that hiding and the close lock are just recorded. The
        // real test window stays visible for the dialog.
        struct StubWindow : varnholt::host::WindowServices {
            QMainWindow* target = nullptr;
            QMainWindow* window() override { return target; }
            void setSize(QSize) override {}
            void center() override {}
            void setMinimumSize(QSize) override {}
            void setTitle(const QString&) override {}
            void show() override {}
            void hide() override { ++hides; }
            void setPreventClose(bool prevent) override { preventing = prevent; }
            bool isPreventingClose() const override { return preventing; }
            // Starts as true, the state in which the window holds back a close until the question
            // is answered.
            bool preventing = true;
            int hides = 0;
        } stub;
        stub.target = window_;
        // Service, api and handler each use the one before, so they are declared in this order and
        // destroyed in reverse.
        RecoveryService service;
        RecoveryApi api(service);
        int exits = 0;
        WindowCloseHandler handler(
            api, [chinese] { return chinese; }, [&exits](int) { ++exits; }, stub,
            [this] { return content(); });
        handler.onWindowCloseRequest();
        // A second request while the question is open must not open a second dialog, which the two
        // checks below confirm.
        handler.onWindowCloseRequest();
        QTRY_VERIFY(onlyOverlay());
        QCOMPARE(openOverlays(content()).size(), 1);
        QWidget* overlay = onlyOverlay();
        // The row's texts come in the order title, message, confirm button, cancel button.
        QCOMPARE(overlay->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), texts[0]);
        QCOMPARE(overlay->findChild<QLabel*>(QStringLiteral("confirm_message"))->text(), texts[1]);
        QCOMPARE(overlay->findChild<QPushButton*>(QStringLiteral("confirm_ok"))->text(), texts[2]);
        QCOMPARE(overlay->findChild<QPushButton*>(QStringLiteral("confirm_cancel"))->text(),
                 texts[3]);
        if (!chinese) saveScreenshot(window_, QStringLiteral("close_dialog_english"));
        // Escape is a no: the window stays, nothing is shut down, and the next request asks again.
        QTest::keyClick(overlay, Qt::Key_Escape);
        // Pending is cleared only after the answer has travelled back through the coroutine, so it
        // is waited for before the other state is read.
        QTRY_VERIFY(!handler.state().pending);
        QVERIFY(!handler.state().confirmed);
        QCOMPARE(stub.hides, 0);
        QVERIFY(stub.preventing);
        // Asking again after a refusal shows that the first answer was not remembered.
        handler.onWindowCloseRequest();
        QTRY_VERIFY(onlyOverlay());
        QTest::mouseClick(onlyOverlay(), Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(!handler.state().pending);
        // Neither Escape nor the click beside the frame may have reached the exit function in the
        // whole test.
        QCOMPARE(exits, 0);
    }

    void closingBeforeTheMainAppAsksNothing() {
        // While the bootstrap page is shown (loading or failed) there is no main app to ask in.
        struct StubWindow : varnholt::host::WindowServices {
            QMainWindow* window() override { return nullptr; }
            void setSize(QSize) override {}
            void center() override {}
            void setMinimumSize(QSize) override {}
            void setTitle(const QString&) override {}
            void show() override {}
            void hide() override { ++hides; }
            void setPreventClose(bool prevent) override { preventing = prevent; }
            bool isPreventingClose() const override { return preventing; }
            bool preventing = true;
            int hides = 0;
        } stub;
        RecoveryService service;
        RecoveryApi api(service);
        QList<int> exits;
        // The last argument yields no widget to ask in, so the handler has to go straight on to
        // closing.
        WindowCloseHandler handler(
            api, [] { return true; }, [&exits](int code) { exits.append(code); }, stub,
            []() -> QWidget* { return nullptr; });
        handler.onWindowCloseRequest();
        // The second request comes while the first is already closing, and still the checks expect
        // one exit with code 0 and one hide.
        handler.onWindowCloseRequest();
        QTRY_COMPARE(exits, QList<int>{0});
        QVERIFY(openOverlays(content()).isEmpty());
        QCOMPARE(stub.hides, 1);
        // The close lock must be released, or the window would go on holding back the close that
        // is now wanted.
        QVERIFY(!stub.preventing);
        QVERIFY(appClosing());
        // The flag is reached through a reference and outlives this test, so it is reset by hand.
        // Otherwise later tests would run as if the app were closing.
        appClosing() = false;
    }

    // Qt's own file dialog, answered as a user would: the answer reaches the caller whole,
    // and a cancel or a window that goes answers nothing.
    void qtPickersAnswerWhatWasChosen_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("ending");
        // Three kinds of picker times three endings make nine rows.
        for (const char* kind : {"folder", "files", "sql file"}) {
            for (const char* ending : {"accept", "reject", "window gone"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(kind, ending)))
                    << QString::fromLatin1(kind) << QString::fromLatin1(ending);
            }
        }
    }
    void qtPickersAnswerWhatWasChosen() {
        QFETCH(QString, kind);
        QFETCH(QString, ending);
        // Only Qt's own dialog is a widget tree that the test can find and operate; a native one
        // would be out of its reach.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        FilePicker::install(nullptr);
        QTemporaryDir dir;
        // Spaces, Chinese characters and an umlaut in the path show whether it comes back
        // unchanged by any encoding or splitting step.
        const QString folder = dir.path() + QStringLiteral("/数据 目录 ü/pg data");
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/base")));
        const QStringList files{folder + QStringLiteral("/16384"),
                                folder + QStringLiteral("/页 2.bin")};
        const QString sql = folder + QStringLiteral("/建表 schema.sql");
        // The files are really created, because a dialog for opening files accepts only existing
        // ones.
        for (const QString& path : files + QStringList{sql}) varnholt::test::writeFile(path, "x");

        // A window of its own, so that it can go while its dialog is open.
        auto* window = new QWidget();
        window->resize(800, 600);
        window->show();
        // Turns null when the window is deleted, which is how the end of the test knows whether
        // there is still something to clean up.
        QPointer<QWidget> alive(window);
        auto answer = std::make_shared<std::optional<QStringList>>();
        QStringList chosen;
        QCoro::Task<> running;
        if (kind == u"folder") {
            // What is chosen here is both fed to the dialog and expected back, so the two cannot
            // drift apart.
            chosen = {folder};
            running = keepPaths(FilePicker::current().pickFolder(window, "选择目录"), answer);
        } else if (kind == u"files") {
            chosen = files;
            running = keepPaths(FilePicker::current().pickFiles(window, "选择文件"), answer);
        } else {
            chosen = {sql};
            running =
                keepPaths(FilePicker::current().pickFile(window, "选择建表 SQL", {"sql"}), answer);
        }
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = shownFileDialog(window)) != nullptr, 30000);
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog) ||
                QCoreApplication::testAttribute(Qt::AA_DontUseNativeDialogs));
        if (ending == u"accept") {
            answerFileDialog(dialog, chosen);
        } else if (ending == u"reject") {
            answerFileDialog(dialog, {});
        } else {
            // Takes the open dialog away together with its window. The waiting coroutine must
            // still finish, with an empty list, and not wait for ever.
            delete window;
        }
        QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 15000);
        QCOMPARE(**answer, ending == u"accept" ? chosen : QStringList());
        if (alive) {
            // The picker frees its dialog once answered.
            QTRY_VERIFY_WITH_TIMEOUT(window->findChildren<QFileDialog*>().isEmpty(), 30000);
            delete window;
        }
    }

    // Qt's file dialog speaks the app's language: its accept button is Chinese while the app
    // is, and English again after a switch.
    void fileDialogSpeaksTheAppsLanguage_data() {
        QTest::addColumn<bool>("chinese");
        QTest::newRow("Chinese") << true;
        QTest::newRow("English") << false;
    }
    void fileDialogSpeaksTheAppsLanguage() {
        QFETCH(bool, chinese);
        const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!QFileInfo::exists(translations + QStringLiteral("/qtbase_zh_CN.qm")))
            QSKIP("Qt's Chinese translation (qt6-translations-l10n) is not installed");
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        FilePicker::install(nullptr);
        AppScope scope(std::nullopt);
        // Sets the other language first, so that the next line is a real change and its effect on
        // Qt's translations is tested in both rows.
        scope.setChinese(!chinese);
        scope.setChinese(chinese);
        // Both spellings are listed because the button text may carry the ampersand that marks its
        // shortcut key.
        const QStringList english{"&Choose", "Choose", "&Open", "Open"};
        for (const bool folder : {true, false}) {
            auto answer = std::make_shared<std::optional<QStringList>>();
            QCoro::Task<> running =
                keepPaths(folder ? FilePicker::current().pickFolder(window_, "目录")
                                 : FilePicker::current().pickFiles(window_, "文件"),
                          answer);
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((dialog = shownFileDialog(window_)) != nullptr, 30000);
            auto* box = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(box);
            // Depending on how the dialog was set up, its accept button sits in the Open or the
            // Save place, so both are tried.
            QPushButton* accept = box->button(QDialogButtonBox::Open);
            if (!accept) accept = box->button(QDialogButtonBox::Save);
            QVERIFY(accept);
            // One comparison serves both rows: the text must be in the English list when the app
            // is English and must not be there when it is Chinese.
            QCOMPARE(english.contains(accept->text()), !chinese);
            // An empty choice cancels the dialog, so the second round starts with no dialog left
            // from the first.
            answerFileDialog(dialog, {});
            QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 15000);
        }
        scope.setChinese(true);
    }

    void savedFolderIsStoredTrimmedAndKeptAsPassed() {
        AppScope scope(std::nullopt);
        // Runs one update to its end before the checks read anything, since the store and the
        // scope are compared right after it.
        auto run = [&](std::optional<QString> value) {
            bool done = false;
            // The coroutine lambda captures nothing and gets all it needs as parameters.
            // Parameters are kept in the coroutine frame, while captures would die with the
            // temporary lambda at the first suspension.
            QCoro::Task<> running = [](AppScope& s, std::optional<QString> v,
                                       bool& d) -> QCoro::Task<> {
                co_await s.updateDefaultSavePath(v);
                d = true;
            }(scope, value, done);
            QTRY_VERIFY(done);
        };
        run(QStringLiteral("  /x  "));
        // The two places differ on purpose: the stored value loses its outer spaces, while the
        // scope keeps exactly what was passed in.
        QCOMPARE(SettingsStore::open().defaultSavePath(),
                 std::optional<QString>(QStringLiteral("/x")));
        QCOMPARE(scope.defaultSavePath(), std::optional<QString>(QStringLiteral("  /x  ")));
        run(QStringLiteral("   "));
        // Three spaces trim to nothing, and that is stored as no path at all rather than as an
        // empty one.
        QCOMPARE(SettingsStore::open().defaultSavePath(), std::optional<QString>());
        QCOMPARE(scope.defaultSavePath(), std::optional<QString>(QStringLiteral("   ")));
        run(std::nullopt);
        QCOMPARE(scope.defaultSavePath(), std::optional<QString>());
    }
};

int main(int argc, char** argv) {
    // The preference file lives in this run's own folder.
    QTemporaryDir config;
    // Set before the application or any settings object exists, so that the preference path is
    // worked out from this folder. The child mode gets it as well.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Handled before the test runner sees the arguments, because Qt Test would reject an option it
    // does not know.
    if (argc > 1 && std::strcmp(argv[1], "--print-dark-advances") == 0) {
        return printDarkAdvances(argc, argv);
    }
    QApplication application(argc, argv);
    ScreensKitTest test;
    // Returns the number of failed tests, so the program's exit code is zero only when none
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "screens_kit_test.moc"
