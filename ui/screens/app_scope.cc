/*
 * Keeps the app-wide language, theme mode and default save path, and emits a change signal only
 * when a value really differs. The AppScope built last becomes the one that current() and of()
 * return.
 */
#include "ui/screens/app_scope.h"

#include "ui/bridge/settings_store.h"

#include <QPointer>

namespace varnholt::ui {
namespace {
QPointer<AppScope>& currentScope() {
    static QPointer<AppScope> scope;
    return scope;
}
}  // namespace

AppScope::AppScope(std::optional<QString> defaultSavePath, QObject* parent)
    : QObject(parent), defaultSavePath_(std::move(defaultSavePath)) {
    currentScope() = this;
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
    emit languageChanged(chinese);
}

void AppScope::setThemeMode(ThemeMode mode) {
    if (mode == themeMode_) return;
    themeMode_ = mode;
    emit themeModeChanged(mode);
}

QCoro::Task<> AppScope::updateDefaultSavePath(std::optional<QString> value) {
    QPointer<AppScope> self(this);
    // The preference is persisted first, so if that throws, the field and its listeners stay as
    // they were. The scope may be destroyed during the wait, hence the guard.
    co_await persistDefaultSavePath(value);
    if (!self) co_return;
    if (self->defaultSavePath_ == value) co_return;
    self->defaultSavePath_ = std::move(value);
    emit self->defaultSavePathChanged();
}

}  // namespace varnholt::ui
