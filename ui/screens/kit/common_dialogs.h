// The shared confirmation, its action row, the Help and About dialogs and the logo.
//
// Thread-safety: UI thread only. Every awaited answer is given after the dialog closed; the
// caller checks its own screen is still shown before acting on it.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <QWidget>

#include <functional>

namespace varnholt::ui {

struct ConfirmOptions {
    bool destructive = false;
    bool continueDismiss = false;
};

// The row of a confirmation-type dialog: "Cancel" (text button), 12 px, the filled button
// with the caption (in the destructive colour when asked).
QWidget* buildConfirmActions(std::function<void()> onCancel, std::function<void()> onConfirm,
                             const QString& caption, bool isChinese, bool destructive = false);

// True only when the confirm button was pressed; Cancel/Continue, Escape and a click beside
// the dialog answer false.
QCoro::Task<bool> confirmAction(QWidget* context, bool isChinese, QString title, QString message,
                                QString caption, ConfirmOptions options = {});

// What the Help and About dialogs show of support: empty values leave their block out.
struct SupportInfo {
    QString webAddress;
    QString name;
    QString telephone;
    QString addressEnglish;
    QString addressChinese;
    bool hasContact() const { return !name.isEmpty(); }
};

// The build's support settings.
SupportInfo buildSupportInfo();

// Parses the address and opens it in the default browser when the system can; never throws.
bool openWebAddress(const QString& address);

// Both close on their own buttons, the title row's close button, Escape and a click beside.
QCoro::Task<> showHelpDialog(QWidget* context, bool isChinese, SupportInfo support);
QCoro::Task<> showAboutDialog(QWidget* context, bool isChinese, SupportInfo support,
                              QString assetsFolder);

// A square of `size` with the application icon fitted into it, or the icon font's fallback
// glyph in the theme's primary colour when the icon cannot be read.
class AppLogo : public QWidget {
    Q_OBJECT
  public:
    AppLogo(int size, const QString& iconPath, QWidget* parent = nullptr);
    bool showsFallback() const { return picture_.isNull(); }
    static constexpr char32_t kFallbackGlyph = 0xE609;
    // The icon font's family, loaded once; empty when no font with the glyph is found.
    static QString iconFontFamily();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap picture_;
};

}  // namespace varnholt::ui
