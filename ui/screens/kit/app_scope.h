// The app-wide scope every screen reads: the language flag, the theme mode and the default
// export folder of the root, with a change signal per value. Screens retranslate or restyle
// on the signals. UI thread only.
#pragma once

#include "ui/screens/kit/theme.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>

#include <optional>

namespace varnholt::ui {

class AppScope : public QObject {
    Q_OBJECT
  public:
    explicit AppScope(std::optional<QString> defaultSavePath, QObject* parent = nullptr);

    // The scope of the running app (the last one made that still lives).
    static AppScope* current();
    // The scope above a widget: the current one (there is one app per process).
    static AppScope& of(const QObject* context);

    bool isChinese() const { return isChinese_; }
    ThemeMode themeMode() const { return themeMode_; }
    const std::optional<QString>& defaultSavePath() const { return defaultSavePath_; }

    void setChinese(bool chinese);
    void setThemeMode(ThemeMode mode);
    // Stores the value (trimmed, or removes the key when blank or none); then, if this scope
    // still lives, defaultSavePath() becomes the value exactly as passed. Raises what the
    // store raises.
    QCoro::Task<> updateDefaultSavePath(std::optional<QString> value);

  signals:
    void languageChanged(bool isChinese);
    void themeModeChanged(ThemeMode mode);
    void defaultSavePathChanged();

  private:
    bool isChinese_ = true;
    ThemeMode themeMode_ = ThemeMode::Light;
    std::optional<QString> defaultSavePath_;
};

}  // namespace varnholt::ui
