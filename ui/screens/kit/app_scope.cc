/*
 * Keeps track of the current scope and applies changes to its values. Each setter drops an
 * unchanged value and stores a new one before signalling, so listeners that read the scope see the
 * new state. A language change also switches Qt's own translator.
 */
#include "ui/screens/kit/app_scope.h"

#include "ui/bridge/settings_store.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace varnholt::ui {
namespace {
// The guarded pointer turns null by itself when the scope is destroyed, so current() never returns
// a dangling one.
QPointer<AppScope>& currentScope() {
    static QPointer<AppScope> scope;
    return scope;
}

// Qt's own texts (the file dialog's buttons, columns and messages) in the app's language:
// the installed Qt translation while Chinese, none (Qt's English) otherwise. Without the
// translation file Qt stays English.
void followQtLanguage(bool chinese) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    static QPointer<QTranslator> translator;
    // Created and loaded once. After a failed load the empty translator stays, so later calls stop
    // at isEmpty() below and do not try again.
    if (!translator) {
        translator = new QTranslator(application);
        if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            return;
        }
    }
    static bool installed = false;
    if (translator->isEmpty() || chinese == installed) return;
    installed = chinese;
    if (chinese) {
        QCoreApplication::installTranslator(translator);
    } else {
        QCoreApplication::removeTranslator(translator);
    }
}
}  // namespace

AppScope::AppScope(std::optional<QString> defaultSavePath, QObject* parent)
    : QObject(parent), defaultSavePath_(std::move(defaultSavePath)) {
    currentScope() = this;
    followQtLanguage(isChinese_);
}

AppScope* AppScope::current() { return currentScope().data(); }

AppScope& AppScope::of(const QObject*) {
    AppScope* scope = current();
    Q_ASSERT(scope);
    return *scope;
}

void AppScope::setChinese(bool chinese) {
    if (chinese == isChinese_) return;
    isChinese_ = chinese;
    // Done before the signal, so listeners already find Qt's texts in the new language.
    followQtLanguage(chinese);
    emit languageChanged(chinese);
}

void AppScope::setThemeMode(ThemeMode mode) {
    if (mode == themeMode_) return;
    themeMode_ = mode;
    emit themeModeChanged(mode);
}

QCoro::Task<> AppScope::updateDefaultSavePath(std::optional<QString> value) {
    QPointer<AppScope> self(this);
    // If storing throws, the lines below do not run and the scope keeps its old value.
    co_await persistDefaultSavePath(value);
    if (!self) co_return;
    if (self->defaultSavePath_ == value) co_return;
    self->defaultSavePath_ = std::move(value);
    emit self->defaultSavePathChanged();
}

}  // namespace varnholt::ui
