/*
 * Builds the confirmation, help and about dialogs and the logo widget. Each dialog puts a frame on
 * a DialogOverlay, lets its buttons call finish through a guarded pointer, and waits for exec;
 * confirmAction returns the answer, while showInfoDialog, shared by help and about, drops it.
 * Support details come from definitions made at build time, which buildSupportInfo splits into
 * fields for the dialogs to show.
 */
#include "ui/screens/kit/common_dialogs.h"

#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#ifndef VARNHOLT_SUPPORT_WEB_ADDRESS
// Applies only when the build sets no value of its own. A replacement has to be a string literal,
// since buildSupportInfo reads it as UTF-8 text.
#define VARNHOLT_SUPPORT_WEB_ADDRESS ""
#endif
#ifndef VARNHOLT_SUPPORT_CONTACT
#define VARNHOLT_SUPPORT_CONTACT ""
#endif

namespace varnholt::ui {

// Makes the usual pair of buttons, dismissing on the left and confirming on the right. Both
// callbacks are called unchecked, so each must hold a function: an empty std::function would throw
// on the click.
QWidget* buildConfirmActions(std::function<void()> onCancel, std::function<void()> onConfirm,
                             const QString& caption, bool isChinese, bool destructive) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("confirm_actions"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QPushButton* cancel = makeButton(text(Text::Cancel, isChinese), ButtonRole::Text, row);
    cancel->setObjectName(QStringLiteral("confirm_cancel"));
    QPushButton* confirm =
        makeButton(caption, destructive ? ButtonRole::Destructive : ButtonRole::Filled, row);
    confirm->setObjectName(QStringLiteral("confirm_ok"));
    layout->addWidget(cancel);
    layout->addSpacing(12);
    layout->addWidget(confirm);
    // The row is the context object, so the connections end when it is destroyed.
    QObject::connect(cancel, &QPushButton::clicked, row, [onCancel] { onCancel(); });
    QObject::connect(confirm, &QPushButton::clicked, row, [onConfirm] { onConfirm(); });
    return row;
}

// Asks a yes or no question and returns true only when finish(true) was called by the confirming
// button. The texts are taken by value because the coroutine outlasts the caller's expression.
QCoro::Task<bool> confirmAction(QWidget* context, bool isChinese, QString title, QString message,
                                QString caption, ConfirmOptions options) {
    auto* overlay = new DialogOverlay(context, {});
    // Guards both answers: once the overlay is gone, a late click does nothing.
    QPointer<DialogOverlay> guard(overlay);
    auto no = [guard] {
        if (guard) guard->finish(false);
    };
    auto yes = [guard] {
        if (guard) guard->finish(true);
    };
    QWidget* actions = nullptr;
    // Here the dismissing button reads Continue instead of Cancel, and the destructive option has
    // no effect on the other one. The object names match those of the usual pair, so a lookup by
    // name works for both.
    if (options.continueDismiss) {
        actions = new QWidget();
        actions->setObjectName(QStringLiteral("confirm_actions"));
        auto* layout = new QHBoxLayout(actions);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        QPushButton* carryOn =
            makeButton(text(Text::Continue, isChinese), ButtonRole::Text, actions);
        carryOn->setObjectName(QStringLiteral("confirm_cancel"));
        QPushButton* confirm = makeButton(caption, ButtonRole::Filled, actions);
        confirm->setObjectName(QStringLiteral("confirm_ok"));
        layout->addWidget(carryOn);
        layout->addSpacing(12);
        layout->addWidget(confirm);
        QObject::connect(carryOn, &QPushButton::clicked, actions, no);
        QObject::connect(confirm, &QPushButton::clicked, actions, yes);
    } else {
        actions = buildConfirmActions(no, yes, caption, isChinese, options.destructive);
    }
    auto* body = new QLabel(message);
    body->setObjectName(QStringLiteral("confirm_message"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    DialogFrameLayout frame;
    frame.width = 400;
    frame.height = 200;
    frame.title = title;
    frame.body = body;
    frame.actions = {actions};
    overlay->setFrame(new DialogFrame(std::move(frame)));
    overlay->setProperty("dialog_kind", QStringLiteral("confirm"));
    const bool answer = co_await overlay->exec();
    co_return answer;
}

SupportInfo buildSupportInfo() {
    SupportInfo info;
    info.webAddress = QString::fromUtf8(VARNHOLT_SUPPORT_WEB_ADDRESS);
    // name|telephone|address in English|address in Chinese
    const QStringList parts = QString::fromUtf8(VARNHOLT_SUPPORT_CONTACT).split(u'|');
    // All four fields are needed, or none is taken. "A|B|C" splits into three and sets nothing,
    // while "A|B||" splits into four, the last two of them empty, and is accepted.
    if (parts.size() == 4) {
        info.name = parts[0];
        info.telephone = parts[1];
        info.addressEnglish = parts[2];
        info.addressChinese = parts[3];
    }
    return info;
}

// Returns whether the address was handed to the desktop, and turns every failure, exceptions
// included, into false. A bare host name parses as a relative address without a scheme and is
// refused.
bool openWebAddress(const QString& address) {
    try {
        const QUrl url(address, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty()) return false;
        return QDesktopServices::openUrl(url);
    } catch (...) {
        return false;
    }
}

namespace {

QString linkHtml(const QString& address) {
    const QColor primary = QApplication::palette().color(QPalette::Link);
    // All three values go in with one arg call, which replaces them in a single pass. With chained
    // calls, a percent sign followed by digits inside the address could be taken for a
    // placeholder.
    return QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration: underline;\">%3</a>")
        .arg(address.toHtmlEscaped(), primary.name(), address.toHtmlEscaped());
}

// The common ending of the help and about dialogs. It sets the frame's actions and onClose itself,
// so the caller fills in only the size, title and body.
QCoro::Task<> showInfoDialog(QWidget* context, DialogFrameLayout frame, QString closeCaption,
                             QString kind) {
    auto* overlay = new DialogOverlay(context, {});
    QPointer<DialogOverlay> guard(overlay);
    QPushButton* ok = makeButton(closeCaption, ButtonRole::Filled);
    ok->setObjectName(QStringLiteral("dialog_ok"));
    QObject::connect(ok, &QPushButton::clicked, ok, [guard] {
        if (guard) guard->finish(true);
    });
    frame.actions = {ok};
    frame.onClose = [guard] {
        if (guard) guard->finish(false);
    };
    overlay->setFrame(new DialogFrame(std::move(frame)));
    overlay->setProperty("dialog_kind", kind);
    co_await overlay->exec();
}

}  // namespace

QCoro::Task<> showHelpDialog(QWidget* context, bool isChinese, SupportInfo support) {
    auto* body = new QTextBrowser();
    body->setObjectName(QStringLiteral("help_text"));
    // Keeps the browser from following a link inside its own view; anchorClicked is still emitted
    // and passes the address to openWebAddress.
    body->setOpenLinks(false);
    body->setFrameShape(QFrame::NoFrame);
    // Only the %1 is replaced. The percent sign after 145 has no digit behind it and stays as it
    // is.
    QString html = QStringLiteral(
                       "<div style=\"font-size:14px; line-height:145%;\">"
                       "<span style=\"font-size:15px; font-weight:600;\">%1</span><br><br>")
                       .arg(QString::fromUtf16(kAppTitle));
    // Escaping has to come before the line breaks are put in, or the break tags would be escaped
    // too and show up as text.
    html += text(Text::HelpUsage, isChinese).toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
    if (support.hasContact()) {
        html += QStringLiteral("<br><br>") + text(Text::SupportHeading, isChinese).toHtmlEscaped() +
                QStringLiteral("<br>") +
                supportContactSentence(support.name, support.telephone, isChinese).toHtmlEscaped();
        if (!support.webAddress.isEmpty()) html += linkHtml(support.webAddress);
    }
    html += QStringLiteral("</div>");
    body->setHtml(html);
    QObject::connect(body, &QTextBrowser::anchorClicked, body,
                     [](const QUrl& url) { openWebAddress(url.toString()); });
    DialogFrameLayout frame;
    frame.width = 560;
    frame.height = 440;
    frame.title = text(Text::HelpTitle, isChinese);
    frame.body = body;
    co_await showInfoDialog(context, std::move(frame), text(Text::HelpOk, isChinese),
                            QStringLiteral("help"));
}

QCoro::Task<> showAboutDialog(QWidget* context, bool isChinese, SupportInfo support,
                              QString assetsFolder) {
    auto* scroll = new QScrollArea();
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* column = new QWidget();
    auto* layout = new QVBoxLayout(column);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* logo = new AppLogo(48, assetsFolder + QStringLiteral("/assets/app_icon.ico"), column);
    logo->setObjectName(QStringLiteral("about_logo"));
    layout->addWidget(logo, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    auto* title = new QLabel(QString::fromUtf16(kAppTitle), column);
    title->setObjectName(QStringLiteral("about_title"));
    QFont titleFont;
    titleFont.setWeight(QFont::DemiBold);
    setOwnFont(title, titleFont, darkTextFont(TextStyle::TitleMedium));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    if (support.hasContact()) {
        layout->addSpacing(12);
        auto* name = new QLabel(support.name, column);
        name->setObjectName(QStringLiteral("about_organisation"));
        setOwnFont(name, titleFont, darkTextFont(TextStyle::TitleSmall));
        layout->addWidget(name, 0, Qt::AlignHCenter);
        // The telephone number comes first, then the one address that suits the language.
        for (const QString& line :
             {support.telephone, isChinese ? support.addressChinese : support.addressEnglish}) {
            layout->addSpacing(8);
            layout->addWidget(new QLabel(line, column), 0, Qt::AlignHCenter);
        }
    }
    if (!support.webAddress.isEmpty()) {
        layout->addSpacing(8);
        auto* link = new QLabel(linkHtml(support.webAddress), column);
        link->setObjectName(QStringLiteral("about_link"));
        link->setCursor(Qt::PointingHandCursor);
        // The label does not open links by itself by default, so the click arrives here and goes
        // through the checks in openWebAddress.
        QObject::connect(link, &QLabel::linkActivated, link,
                         [](const QString& address) { openWebAddress(address); });
        layout->addWidget(link, 0, Qt::AlignHCenter);
    }
    // Set only after the column has its layout, which a scroll area needs in order to show its
    // content. The scroll area owns the column from here on.
    scroll->setWidget(column);
    DialogFrameLayout frame;
    frame.width = 520;
    frame.height = 480;
    frame.title = text(Text::AboutTitle, isChinese);
    frame.body = scroll;
    co_await showInfoDialog(context, std::move(frame), text(Text::AboutClose, isChinese),
                            QStringLiteral("about"));
}

// Looks for an installed icon font once and keeps the answer, an empty one included, for the life
// of the process. A font installed later is noticed only after a restart.
QString AppLogo::iconFontFamily() {
    static const QString family = [] {
        for (const QString& folder :
             {QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont"),
              QStringLiteral("/usr/share/fonts/opentype/material-design-icons-iconfont")}) {
            QDirIterator files(folder, {QStringLiteral("MaterialIcons-Regular.*")}, QDir::Files);
            while (files.hasNext()) {
                const int id = QFontDatabase::addApplicationFont(files.next());
                // A negative id means that Qt could not load the file, so the next one is tried.
                if (id < 0) continue;
                for (const QString& name : QFontDatabase::applicationFontFamilies(id)) {
                    // A family is accepted only if it really has the glyph that paintEvent draws.
                    if (QFontMetrics(QFont(name)).inFontUcs4(kFallbackGlyph)) return name;
                }
            }
        }
        return QString();
    }();
    return family;
}

// A picture that is missing or cannot be read leaves picture_ null, and paintEvent then draws the
// glyph.
AppLogo::AppLogo(int size, const QString& iconPath, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    QImageReader reader(iconPath);
    const QImage image = reader.read();
    if (!image.isNull()) picture_ = QPixmap::fromImage(image);
}

void AppLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!picture_.isNull()) {
        // Fits the picture inside the widget without distorting it and centres what is left. At 48
        // by 48, a picture of 64 by 32 becomes 48 by 24 and is drawn at x 0 and y (48 - 24) / 2 =
        // 12.
        const QPixmap fitted =
            picture_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawPixmap((width() - fitted.width()) / 2, (height() - fitted.height()) / 2,
                           fitted);
        return;
    }
    QFont font(iconFontFamily());
    font.setPixelSize(height());
    painter.setFont(font);
    painter.setPen(QApplication::palette().color(QPalette::Highlight));
    // Converted from UCS-4 because a code point above 0xFFFF would need two QChars.
    painter.drawText(rect(), Qt::AlignCenter, QString::fromUcs4(&kFallbackGlyph, 1));
}

}  // namespace varnholt::ui
