// The bars of the main shell: the toolbar (logo, the eight tiles, the settings controls at its
// right end) and the status bar (ready text, selection text). They only show and report: the
// shell connects the signals to its actions.
//
// UI thread only.
#pragma once

#include "ui/screens/kit/theme.h"

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QToolButton>

namespace varnholt::ui {

enum class ToolbarAction { NewRecovery, NewScan, Export, Refresh, Expand, Collapse, History, Help };

// A 60 x 60 tile: icon (28) above a one-line label (font size 10, elided). Always enabled.
class ToolbarButton : public QToolButton {
    Q_OBJECT
  public:
    static constexpr int kSize = 60;
    static constexpr int kIconSize = 28;
    ToolbarButton(const QIcon& icon, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    const QString& label() const { return label_; }

  private:
    QString label_;
};

class MainToolbar : public QFrame {
    Q_OBJECT
  public:
    static constexpr int kHeight = 76;
    MainToolbar(const QString& logoPath, QWidget* parent = nullptr);
    void retranslate(bool isChinese);
    // The export tile's tooltip follows whether anything is ticked.
    void setSelectionEmpty(bool empty, bool isChinese);
    ToolbarButton* tile(ToolbarAction action) const { return tiles_.at(int(action)); }
    // Theme and language menus open below their controls (popup, never blocking).
    void openThemeMenu();
    void openLanguageMenu();

  signals:
    void triggered(ToolbarAction action);
    void themeChosen(ThemeMode mode);
    void languageChosen(bool chinese);
    void settingsRequested();
    void aboutRequested();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    // Every tile's icon at exactly its size, and the glyph-like icons in the theme's text
    // colour, so that they stay visible on either background.
    void refreshIcons();
    QList<ToolbarButton*> tiles_;
    QToolButton* theme_ = nullptr;
    QToolButton* language_ = nullptr;
    QToolButton* settings_ = nullptr;
    QToolButton* about_ = nullptr;
    bool chinese_ = true;
};

// 28 high (32 from 3840), horizontal margin 16 / 20 / 24, a thin top border; "Ready" at the
// left and the selection text at the right, both at size 12.
class ShellStatusBar : public QFrame {
    Q_OBJECT
  public:
    explicit ShellStatusBar(QWidget* parent = nullptr);
    void setWindowWidth(int logicalWidth);
    void setTexts(const QString& ready, const QString& selection);

  private:
    QLabel* ready_;
    QLabel* selection_;
};

}  // namespace varnholt::ui
