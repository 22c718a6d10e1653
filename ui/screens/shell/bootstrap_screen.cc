/*
 * Shows a loading page while the recovery service initializes, then swaps it for either the main
 * app or a failure page. startCore begins the one coroutine that does this. The main app is built
 * only after initialization succeeded, so its code may count on a ready service. Each outcome ends
 * with one signal, sent after the page and the state behind the getters are in place.
 */
#include "ui/screens/shell/bootstrap_screen.h"

#include "ui/bridge/errors.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/service/recovery_service.h"

#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

QLabel* label(const QString& text, int pixelSize, bool bold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font;
    font.setPixelSize(pixelSize);
    if (bold) font.setWeight(QFont::Medium);
    setOwnFont(label, font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// The loading page is the first one added, so the stack shows it without further calls. Nothing is
// initialized here; that waits for startCore.
BootstrapScreen::BootstrapScreen(RecoveryService& service, std::function<QWidget*()> makeChild,
                                 QWidget* parent)
    : QStackedWidget(parent), service_(service), makeChild_(std::move(makeChild)) {
    setObjectName(QStringLiteral("bootstrap"));
    loadingPage_ = new QWidget(this);
    loadingPage_->setObjectName(QStringLiteral("bootstrap_loading"));
    auto* column = new QVBoxLayout(loadingPage_);
    column->addStretch(1);
    column->addWidget(makeBusyIndicator(loadingPage_), 0, Qt::AlignHCenter);
    column->addSpacing(24);
    QLabel* title = label(QString::fromUtf16(kBootstrapLoading), 22, true, loadingPage_);
    title->setObjectName(QStringLiteral("bootstrap_title"));
    column->addWidget(title);
    column->addSpacing(8);
    column->addWidget(label(QString::fromUtf16(kBootstrapLoadingCore), 12, false, loadingPage_));
    column->addStretch(1);
    addWidget(loadingPage_);
}

void BootstrapScreen::startCore() {
    QCoro::Task<> running = runStartCore();  // runs on after this handle is dropped
}

QCoro::Task<> BootstrapScreen::runStartCore() {
    // The widget may be deleted during the await; this guard is checked before any member is
    // touched again.
    QPointer<BootstrapScreen> self(this);
    std::optional<QString> error;
    try {
        co_await service_.initialize();
    } catch (const std::exception& failure) {
        error = textFormOf(failure);
    } catch (...) {
        // Something thrown that is no std::exception has no text to read, so a fixed one stands in
        // and the failure page still appears.
        error = QStringLiteral("Unknown error");
    }
    if (!self) co_return;
    if (error) {
        errorText_ = bootstrapFailureText(*error);
        showFailure();
        emit failed();
        co_return;
    }
    ready_ = true;
    // The new page becomes current before the loading page leaves the stack, so there is no moment
    // without a page. The signal comes last: a listener already finds ready() true and child()
    // set.
    child_ = makeChild_();
    addWidget(child_);
    setCurrentWidget(child_);
    removeWidget(loadingPage_);
    loadingPage_->deleteLater();
    loadingPage_ = nullptr;
    emit readyChanged();
}

// Needs errorText_ to be set, as it is dereferenced below. The page is added beside the loading
// page, which stays in the stack, hidden.
void BootstrapScreen::showFailure() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("bootstrap_failure"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 0, 32, 0);
    column->addStretch(1);
    auto* icon = new QLabel(page);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(16);
    auto* message = new QLabel(*errorText_, page);
    message->setObjectName(QStringLiteral("bootstrap_error"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    QPalette palette = message->palette();
    palette.setColor(QPalette::WindowText, lightColors().error);
    icon->setPalette(palette);
    column->addWidget(message);
    column->addStretch(1);
    addWidget(page);
    setCurrentWidget(page);
}

}  // namespace varnholt::ui
