/*
 * Turns a location into a breadcrumb trail, shows the trail, and builds the pages of "/" and
 * "/new-recovery". buildBreadcrumbs picks the page's item from the location; for a preview it
 * decodes the table id and looks up a label in the task entries. BreadcrumbBar replaces its labels
 * whenever the items or the window width change, and emits navigate with the path stored on the
 * clicked label. The two pages store neither language nor width, so their owner has to call
 * retranslate and setWindowWidth again when one of them changes.
 */
#include "ui/screens/shell/shell_pages.h"

#include "ui/bridge/strict_utf8.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/kit/width_steps.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>

namespace varnholt::ui {

namespace {

// Takes both letter cases; -1 marks a character that is no hex digit and makes the decoder give
// up.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Without a current AppScope the language falls back to Chinese, so a page can be built before a
// scope exists.
bool currentChinese() { return AppScope::current() ? AppScope::current()->isChinese() : true; }

}  // namespace

// Works on the UTF-8 bytes, not on characters: one character may be spread over several escapes.
// "%E4%BD%A0" yields three bytes that are valid UTF-8 only together, which is why the check comes
// after the loop.
std::optional<QString> decodeUriComponent(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        // Both digits must lie inside the text. In "a%4" the percent is at 1 and the size is 3, so
        // 1 + 2 >= 3 and the result is none.
        if (i + 2 >= utf8.size()) return std::nullopt;
        const int high = hexValue(utf8[i + 1]);
        const int low = hexValue(utf8[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
        bytes.append(char(high * 16 + low));
        // Steps to the second digit; the loop's own increment then moves past it.
        i += 2;
    }
    // A throw from the strict decoder becomes the same empty result as a malformed escape, so
    // callers have one failure to handle.
    try {
        return decodeUtf8Strict(bytes, QStringLiteral("URI component"));
    } catch (...) {
        return std::nullopt;
    }
}

// A slash is encoded too ("a/b" becomes "a%2Fb"), so an id stays a single path segment. The
// encoded bytes are plain ASCII, so reading them as Latin-1 loses nothing.
QString encodeUriComponent(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

std::optional<QString> previewTableIdOf(const QString& location) {
    static const QString kPrefix = QStringLiteral("/preview/");
    if (!location.startsWith(kPrefix) || location.size() <= kPrefix.size()) return std::nullopt;
    // One decoding pass: an id written as "%2541" comes out as "%41", not as "A".
    std::optional<QString> id = decodeUriComponent(location.mid(kPrefix.size()));
    if (!id || id->isEmpty()) return std::nullopt;
    return id;
}

QString previewCrumbLabel(const QList<TaskListEntry>& entries, const QString& uiTableId) {
    for (const TaskListEntry& entry : entries) {
        for (const DatabaseNode& database : entry.databases) {
            for (const TableNode& table : database.tables) {
                if (table.uiTableId == uiTableId) {
                    return database.name + u':' + displayTableName(table.name);
                }
            }
        }
    }
    // The empty string tells buildBreadcrumbs to fall back to the id itself.
    return {};
}

QList<BreadcrumbItem> buildBreadcrumbs(const QString& location, const QList<TaskListEntry>& entries,
                                       bool isChinese) {
    QList<BreadcrumbItem> items{{text(Text::CrumbHome, isChinese), QStringLiteral("/")}};
    if (location.isEmpty() || location == u"/") return items;
    // Matched by prefix, so a longer location such as "/settings/x" still gets the settings item,
    // whose path is the plain "/settings". A location that fits no branch keeps just the Home
    // item.
    if (location.startsWith(QLatin1String("/new-recovery"))) {
        items.append({text(Text::CrumbNewRecovery, isChinese), QStringLiteral("/new-recovery")});
    } else if (location.startsWith(QLatin1String("/settings"))) {
        items.append({text(Text::CrumbSettings, isChinese), QStringLiteral("/settings")});
    } else if (location.startsWith(QLatin1String("/preview/"))) {
        const std::optional<QString> id = previewTableIdOf(location);
        // The label falls back in steps: database and table name, then the decoded id while no
        // entry lists that table, then the generic preview caption when the id can't be decoded.
        QString label = id ? previewCrumbLabel(entries, *id) : QString();
        if (label.isEmpty() && id) label = *id;
        if (label.isEmpty()) label = text(Text::CrumbPreview, isChinese);
        items.append({label, location});
    }
    return items;
}

BreadcrumbBar::BreadcrumbBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("breadcrumb_bar"));
    // A plain QWidget subclass paints its stylesheet border only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#breadcrumb_bar { border-bottom: 1px solid palette(mid); }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 0);
    layout->setSpacing(6);
    setVisible(false);
}

void BreadcrumbBar::setWindowWidth(int logicalWidth) {
    width_ = logicalWidth;
    // The font follows the window width but stays within 12 to 15 pixels, so the trail fits the
    // header bar. Labels are elided by font metrics, hence the rebuild below.
    fontSize_ = std::clamp(baseFontSize(logicalWidth), 12, 15);
    setFixedHeight(headerBarHeight(logicalWidth));
    rebuild();
}

void BreadcrumbBar::setItems(const QList<BreadcrumbItem>& items) {
    // Equal items are skipped so that a repeated call doesn't replace the labels. The count check
    // still lets the call through while the layout is empty.
    if (items == items_ && layout()->count() > 0) return;
    items_ = items;
    rebuild();
}

void BreadcrumbBar::rebuild() {
    QLayout* row = layout();
    // takeAt hands over the layout item but not its widget, so the two are disposed of separately:
    // the item at once, the widget later.
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Possibly the segment whose click is being handled: deleted later, hidden now.
            widget->hide();
            // The old label lives on until the event loop deletes it; without its name a lookup
            // for "crumb_0" can't find it in place of the new one.
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
    setVisible(!items_.isEmpty());
    if (items_.isEmpty()) return;
    setFixedHeight(headerBarHeight(width_));
    const QColor primary = palette().color(QPalette::Highlight);
    // The line box is one and a half times the font size, rounded up: 13 pixels give 19.5, so 20.
    const int boxHeight = int(std::ceil(fontSize_ * 1.5));
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (i > 0) {
            auto* arrow = new QLabel(QStringLiteral("›"), this);
            arrow->setObjectName(QStringLiteral("crumb_arrow"));
            row->addWidget(arrow);
        }
        const bool last = i == items_.size() - 1;
        auto* segment = new QLabel(items_[i].label, this);
        segment->setObjectName(QStringLiteral("crumb_%1").arg(i));
        segment->setProperty("path", items_[i].path);
        segment->setProperty("last", last);
        QFont font;
        font.setPixelSize(fontSize_);
        font.setWeight(last ? QFont::DemiBold : QFont::Normal);
        setOwnFont(segment, font);
        segment->setFixedHeight(boxHeight);
        segment->setStyleSheet(QStringLiteral("color: %1;").arg(primary.name()));
        segment->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        // Has to follow setOwnFont, because the 600 pixel limit is measured with the label's own
        // font metrics.
        segment->setText(segment->fontMetrics().elidedText(items_[i].label, Qt::ElideRight, 600));
        if (!last) {
            segment->setCursor(Qt::PointingHandCursor);
            segment->installEventFilter(this);
        }
        row->addWidget(segment);
    }
    // The cast holds because the constructor installs a QHBoxLayout. The stretch keeps the
    // segments to the left.
    static_cast<QHBoxLayout*>(row)->addStretch(1);
}

bool BreadcrumbBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (auto* segment = qobject_cast<QLabel*>(watched);
            segment && !segment->property("last").toBool()) {
            // The path is copied out before the signal: a receiver may call setItems, which
            // replaces the very label being handled.
            const QString path = segment->property("path").toString();
            emit navigate(path);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

HomePage::HomePage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("page_home"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("home_icon"));
    icon_->setAlignment(Qt::AlignCenter);
    icon_->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(72, 72));
    icon_->setEnabled(false);  // the muted look
    layout->addWidget(icon_);
    hint_ = new QLabel(this);
    hint_->setObjectName(QStringLiteral("home_hint"));
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setWordWrap(true);
    layout->addWidget(hint_);
    layout->addStretch(1);
    retranslate(currentChinese());
    // Gives the page usable sizes before a real width is known. It reads layout() and hint_, so
    // both must exist by now.
    setWindowWidth(0);
}

void HomePage::setWindowWidth(int logicalWidth) {
    static_cast<QVBoxLayout*>(layout())->setSpacing(pageSpacing(logicalWidth));
    QFont font;
    font.setPixelSize(baseFontSize(logicalWidth) + 1);
    setOwnFont(hint_, font);
    QPalette palette = hint_->palette();
    // The palette is a copy, so the muted text colour takes effect only with the setPalette call
    // that follows.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    hint_->setPalette(palette);
}

void HomePage::retranslate(bool isChinese) { hint_->setText(text(Text::HomeHint, isChinese)); }

NewRecoveryPage::NewRecoveryPage(std::function<void()> onStart, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("page_new_recovery"));
    auto* layout = new QVBoxLayout(this);
    // The layout adds no spacing of its own; the gaps of 24 and 16 are explicit.
    layout->setSpacing(0);
    heading_ = new QLabel(this);
    heading_->setObjectName(QStringLiteral("new_recovery_heading"));
    QFont headingFont;
    headingFont.setWeight(QFont::DemiBold);
    headingFont.setPixelSize(18);
    QFont darkHeading = darkTextFont(TextStyle::TitleLarge);
    darkHeading.setWeight(QFont::DemiBold);
    setOwnFont(heading_, headingFont, darkHeading);
    layout->addWidget(heading_);
    layout->addSpacing(24);
    button_ = makeButton(QString(), ButtonRole::Filled, this);
    button_->setObjectName(QStringLiteral("new_recovery_button"));
    button_->setStyleSheet(QStringLiteral("border-radius: 8px; padding: 14px 20px;"));
    // The callback moves into the connection, which ends with the page. It must not be empty,
    // since calling an empty std::function throws.
    connect(button_, &QPushButton::clicked, this, [onStart = std::move(onStart)] { onStart(); });
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(button_);
    buttonRow->addStretch(1);
    layout->addLayout(buttonRow);
    layout->addSpacing(16);
    hint_ = new QLabel(this);
    hint_->setObjectName(QStringLiteral("new_recovery_hint"));
    hint_->setWordWrap(true);
    layout->addWidget(hint_);
    layout->addStretch(1);
    retranslate(currentChinese());
    setWindowWidth(0);
}

// Margins and hint scale with the width; the heading keeps the size set in the constructor.
void NewRecoveryPage::setWindowWidth(int logicalWidth) {
    const int margin = pageSpacing(logicalWidth);
    layout()->setContentsMargins(margin, margin, margin, margin);
    QFont font;
    font.setPixelSize(baseFontSize(logicalWidth));
    setOwnFont(hint_, font);
}

void NewRecoveryPage::retranslate(bool isChinese) {
    heading_->setText(text(Text::CrumbNewRecovery, isChinese));
    button_->setText(text(Text::ToolNewRecovery, isChinese));
    hint_->setText(text(Text::NewRecoveryHint, isChinese));
}

}  // namespace varnholt::ui
