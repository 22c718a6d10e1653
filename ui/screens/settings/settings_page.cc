/*
 * Shows two folder settings, the default save path and the work directory, each in a card with a
 * read-only field and buttons to browse and clear. The button handlers are coroutines that store
 * the new value first and change the field only after that has succeeded. The save path comes from
 * the app scope, whose change signal also updates the field; the work directory is loaded by a
 * task that the constructor starts, and its buttons stay disabled while loading_ is set. Labels
 * are filled by retranslate, button states by refresh and font sizes by applyWidth.
 */
#include "ui/screens/settings/settings_page.h"

#include "ui/bridge/work_root.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/file_picker.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/kit/width_steps.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

// Carries the widgets of one card from makeCard to the constructor. It owns nothing: the frame
// belongs to the parent and the other widgets to the frame.
struct Card {
    QFrame* frame;
    QLabel* heading;
    QLabel* description;
    QLineEdit* field;
    QPushButton* browse;
    QPushButton* clear;
};

// Builds a card without texts, which retranslate fills in later. The prefix keeps the object names
// of the two cards apart: "settings_save" gives "settings_save_field", "settings_save_clear" and
// so on.
Card makeCard(const char* prefix, QWidget* parent) {
    const QString p = QString::fromLatin1(prefix);
    auto* frame = new QFrame(parent);
    frame->setObjectName(p + QStringLiteral("_card"));
    frame->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(6);
    auto* heading = new QLabel(frame);
    heading->setObjectName(p + QStringLiteral("_heading"));
    auto* description = new QLabel(frame);
    description->setObjectName(p + QStringLiteral("_description"));
    description->setWordWrap(true);
    QPalette secondary = description->palette();
    // lighter(160) multiplies the brightness of the normal text colour by 1.6, so a grey of 100
    // becomes 160 and the description stands back behind the heading.
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::WindowText).lighter(160));
    description->setPalette(secondary);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    auto* field = new QLineEdit(frame);
    field->setObjectName(p + QStringLiteral("_field"));
    field->setReadOnly(true);
    auto* browse = makeButton(QString(), ButtonRole::Outlined, frame);
    browse->setObjectName(p + QStringLiteral("_browse"));
    auto* clear = makeButton(QString(), ButtonRole::Text, frame);
    clear->setObjectName(p + QStringLiteral("_clear"));
    row->addWidget(field, 1);
    row->addWidget(browse);
    row->addWidget(clear);
    column->addWidget(heading);
    column->addWidget(description);
    column->addLayout(row);
    return Card{frame, heading, description, field, browse, clear};
}

}  // namespace

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("page_settings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("settings_title"));
    column->addWidget(title_);
    const Card save = makeCard("settings_save", this);
    saveHeading_ = save.heading;
    saveDescription_ = save.description;
    savePath_ = save.field;
    saveBrowse_ = save.browse;
    saveClear_ = save.clear;
    column->addWidget(save.frame);
    const Card work = makeCard("settings_work", this);
    workHeading_ = work.heading;
    workDescription_ = work.description;
    workRoot_ = work.field;
    workBrowse_ = work.browse;
    workClear_ = work.clear;
    column->addWidget(work.frame);
    column->addStretch(1);

    connect(saveBrowse_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this] { return browseDefaultSavePath(); }); });
    connect(saveClear_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this] { return clearDefaultSavePath(); }); });
    connect(workBrowse_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this] { return browseWorkDirectory(); }); });
    connect(workClear_, &QPushButton::clicked, this,
            [this] { startScreenTask(this, [this] { return clearWorkDirectory(); }); });
    // textChanged is also emitted for setText and clear from code, so the clear buttons follow the
    // fields without a refresh in each handler.
    connect(savePath_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(workRoot_, &QLineEdit::textChanged, this, [this] { refresh(); });
    if (AppScope* scope = AppScope::current()) {
        connect(scope, &AppScope::languageChanged, this, [this] { retranslate(); });
        connect(scope, &AppScope::defaultSavePathChanged, this, [this] { followSavePath(); });
    }
    followSavePath();
    // Fills the labels before the load starts; loadValues calls it again at its end, because the
    // placeholder of the work field depends on loading_.
    retranslate();
    startScreenTask(this, [this] { return loadValues(); });
}

// Without an app scope the texts are Chinese.
bool SettingsPage::chinese() const {
    return AppScope::current() ? AppScope::current()->isChinese() : true;
}

// An unset path and a missing scope both show as an empty field.
void SettingsPage::followSavePath() {
    const AppScope* scope = AppScope::current();
    const QString value = scope ? scope->defaultSavePath().value_or(QString()) : QString();
    // setText would reset the cursor and the selection, so an equal value is skipped. No
    // textChanged is emitted in that case, hence the direct refresh below.
    if (savePath_->text() != value) savePath_->setText(value);
    refresh();
}

// Both reads go into locals, so no member is touched until they are done and one test of self is
// enough.
QCoro::Task<> SettingsPage::loadValues() {
    QPointer<SettingsPage> self(this);
    std::optional<QString> saved;
    QString resolved;
    try {
        QCoro::Task<std::optional<QString>> reading = readSavedWorkRoot();
        saved = co_await reading;
        QCoro::Task<QString> resolving = resolveWorkRoot();
        resolved = co_await resolving;
    } catch (...) {
        // An unreadable work_root.txt: the page stays loading.
        co_return;
    }
    if (!self) co_return;
    // A saved folder takes precedence; without one the field shows the folder that resolveWorkRoot
    // gave.
    self->workRoot_->setText(saved.value_or(resolved));
    self->loading_ = false;
    // The refresh triggered by setText still saw loading_ set. This call replaces the loading
    // placeholder and, through its own refresh, enables the work buttons.
    self->retranslate();
}

// Picks a folder and stores it as the default save path. An answer without a usable path changes
// nothing and shows no notice.
QCoro::Task<> SettingsPage::browseDefaultSavePath() {
    QPointer<SettingsPage> self(this);
    try {
        QCoro::Task<QStringList> picking =
            FilePicker::current().pickFolder(this, text(Text::SavePathPickerTitle, chinese()));
        const QStringList answer = co_await picking;
        if (!self) co_return;
        const QStringList paths = pickedPaths(answer);
        if (paths.isEmpty()) co_return;
        const QString chosen = paths.first();
        // Looked up after the picker has answered, because the scope may have gone during that
        // wait.
        AppScope* scope = AppScope::current();
        if (!scope) co_return;
        QCoro::Task<> storing = scope->updateDefaultSavePath(chosen);
        co_await storing;
        if (!self) co_return;
        // The scope's change signal may already have filled the field through followSavePath;
        // setting an equal text emits no second textChanged.
        self->savePath_->setText(chosen);
        showNotice(self, text(Text::DefaultPathSaved, self->chinese()));
    } catch (...) {
        // Any failure ends the operation without a message.
    }
}

QCoro::Task<> SettingsPage::clearDefaultSavePath() {
    QPointer<SettingsPage> self(this);
    try {
        AppScope* scope = AppScope::current();
        if (!scope) co_return;
        // nullopt unsets the value instead of storing an empty path, so currentDefaultSavePath
        // then returns nothing.
        QCoro::Task<> clearing = scope->updateDefaultSavePath(std::nullopt);
        co_await clearing;
    } catch (...) {
        // A preference that cannot be removed: no message, the field stays.
        co_return;
    }
    if (!self) co_return;
    self->savePath_->clear();
    showNotice(self, text(Text::DefaultPathCleared, self->chinese()));
}

// Works like browseDefaultSavePath but stores through writeSavedWorkRoot, so it needs no app
// scope. No signal updates this field, which makes the setText below its only update after a save.
QCoro::Task<> SettingsPage::browseWorkDirectory() {
    QPointer<SettingsPage> self(this);
    try {
        QCoro::Task<QStringList> picking =
            FilePicker::current().pickFolder(this, text(Text::WorkDirHeading, chinese()));
        const QStringList answer = co_await picking;
        if (!self) co_return;
        const QStringList paths = pickedPaths(answer);
        if (paths.isEmpty()) co_return;
        const QString chosen = paths.first();
        // Both places receive it; when only the second cannot be written the first holds the
        // value, which the next start uses, so the save succeeds (with a warning in the log).
        QCoro::Task<> writing = writeSavedWorkRoot(chosen);
        co_await writing;
        if (!self) co_return;
        self->workRoot_->setText(chosen);
        showNotice(self, text(Text::WorkDirSaved, self->chinese()));
    } catch (...) {
        // Any failure ends the operation without a message.
    }
}

// Clearing does not leave the field empty as it does for the save path: it shows the folder that
// applies without a saved one.
QCoro::Task<> SettingsPage::clearWorkDirectory() {
    QPointer<SettingsPage> self(this);
    QString resolved;
    try {
        QCoro::Task<> deleting = writeSavedWorkRoot(std::nullopt);
        co_await deleting;
        // Must follow the completed delete; resolved earlier, the answer could still be the saved
        // folder that is being removed.
        QCoro::Task<QString> resolving = resolveWorkRoot();
        resolved = co_await resolving;
    } catch (...) {
        // A file that cannot be deleted: no message, the field stays.
        co_return;
    }
    if (!self) co_return;
    self->workRoot_->setText(resolved);
    showNotice(self, text(Text::WorkDirSaved, self->chinese()));
}

// Derives the button states from the field texts and loading_. Both work buttons stay off during
// the load, because loadValues would otherwise overwrite a folder chosen in the meantime.
void SettingsPage::refresh() {
    saveClear_->setEnabled(!savePath_->text().isEmpty());
    workBrowse_->setEnabled(!loading_);
    workClear_->setEnabled(!loading_ && !workRoot_->text().isEmpty());
}

// Sets the texts in the current language and leaves the paths in the fields alone. Notices and
// picker titles are absent here because the handlers look up the language when they show them.
void SettingsPage::retranslate() {
    const bool isChinese = chinese();
    title_->setText(text(Text::SettingsTitle, isChinese));
    saveHeading_->setText(text(Text::SavePathHeading, isChinese));
    saveDescription_->setText(text(Text::SavePathDescription, isChinese));
    savePath_->setPlaceholderText(text(Text::SavePathHint, isChinese));
    saveBrowse_->setText(text(Text::SettingsBrowse, isChinese));
    saveClear_->setText(text(Text::SettingsClear, isChinese));
    workHeading_->setText(text(Text::WorkDirHeading, isChinese));
    workDescription_->setText(text(Text::WorkDirDescription, isChinese));
    workRoot_->setPlaceholderText(loading_ ? QStringLiteral("\u2026")
                                           : text(Text::WorkDirDefaultHint, isChinese));
    workBrowse_->setText(text(Text::SettingsBrowse, isChinese));
    workClear_->setText(text(Text::SettingsClear, isChinese));
    refresh();
}

// The page's window is settled only once the page is shown and can differ at a later show. The
// filter moves from the old window to the new one, so that resizes of a former window no longer
// reach the page.
void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        watchedWindow_->installEventFilter(this);
    }
    // The window may already have its final size, in which case no resize event would follow to
    // set the fonts.
    applyWidth();
}

// The window is watched rather than the page because applyWidth measures the window. The event is
// only observed and goes on to its receiver.
bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize) applyWidth();
    return QWidget::eventFilter(watched, event);
}

// Sizes derive from one base value for the window's width: if baseFontSize gives 14, headings,
// fields and buttons get 14 pixels, descriptions 13 and the title 23.
void SettingsPage::applyWidth() {
    const int body = baseFontSize(window()->width());
    auto sized = [](QWidget* widget, int pixels, QFont::Weight weight) {
        QFont font;
        font.setPixelSize(pixels);
        font.setWeight(weight);
        setOwnFont(widget, font);
    };
    QFont title;
    title.setPixelSize(body + 9);
    title.setWeight(QFont::DemiBold);
    // The title has a separate font for the dark theme, whose size comes from the TitleLarge style
    // and not from the window's width; only the weight is set to match.
    QFont darkTitle = darkTextFont(TextStyle::TitleLarge);
    darkTitle.setWeight(QFont::DemiBold);
    setOwnFont(title_, title, darkTitle);
    for (QLabel* heading : {saveHeading_, workHeading_}) sized(heading, body, QFont::Medium);
    for (QLabel* description : {saveDescription_, workDescription_})
        sized(description, body - 1, QFont::Normal);
    sized(savePath_, body, QFont::Normal);
    sized(workRoot_, body, QFont::Normal);
    // Buttons through the style sheet: the theme's button rules are style sheet rules too.
    for (QWidget* button : {saveBrowse_, saveClear_, workBrowse_, workClear_})
        button->setStyleSheet(QStringLiteral("font-size: %1px;").arg(body));
}

// The shell handle is not used: the page reaches shared state through AppScope::current. The
// parent owns the returned widget.
QWidget* makeSettingsPage(ShellHandlePtr, QWidget* parent) { return new SettingsPage(parent); }

}  // namespace varnholt::ui
