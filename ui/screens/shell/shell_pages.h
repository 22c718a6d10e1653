// The pieces of the main window's content area: the breadcrumb trail of the current location
// (its items, the bar that shows them), the home page of "/" and the page of "/new-recovery".
//
// UI thread only.
#pragma once

#include "ui/service/recovery_service.h"

#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace varnholt::ui {

struct BreadcrumbItem {
    QString label;
    QString path;
    friend bool operator==(const BreadcrumbItem&, const BreadcrumbItem&) = default;
};

// A URI component decoded strictly: none for a "%" not followed by two hex digits or for bytes
// that are not UTF-8.
std::optional<QString> decodeUriComponent(const QString& text);
// Every character outside the unreserved set percent-encoded as UTF-8.
QString encodeUriComponent(const QString& text);

// The previewed UI table id of a location ("/preview/<encoded id>"), decoded once; none for
// any other location, an empty id or a malformed encoding.
std::optional<QString> previewTableIdOf(const QString& location);

// "<database>:<display name>" of the first table node whose id is `uiTableId`; empty when none.
QString previewCrumbLabel(const QList<TaskListEntry>& entries, const QString& uiTableId);

// The trail of a location: always Home first, then the page's item.
QList<BreadcrumbItem> buildBreadcrumbs(const QString& location, const QList<TaskListEntry>& entries,
                                       bool isChinese);

// The header height of the task list and the breadcrumb bar for a window width.
inline int headerBarHeight(int logicalWidth) { return logicalWidth >= 3840 ? 52 : 48; }

// The trail as one line of segments ("crumb_<i>"), each after the first behind an arrow; every
// segment but the last is a link. No items: the bar takes no space.
class BreadcrumbBar : public QWidget {
    Q_OBJECT
  public:
    explicit BreadcrumbBar(QWidget* parent = nullptr);
    void setItems(const QList<BreadcrumbItem>& items);
    void setWindowWidth(int logicalWidth);
    const QList<BreadcrumbItem>& items() const { return items_; }
    int fontSize() const { return fontSize_; }

  signals:
    void navigate(const QString& path);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void rebuild();
    QList<BreadcrumbItem> items_;
    int width_ = 0;
    int fontSize_ = 13;
};

// The page of "/": an icon and the hint to pick a table ("home_hint").
class HomePage : public QWidget {
    Q_OBJECT
  public:
    explicit HomePage(QWidget* parent = nullptr);
    void setWindowWidth(int logicalWidth);
    void retranslate(bool isChinese);

  private:
    QLabel* icon_;
    QLabel* hint_;
};

// The page of "/new-recovery": heading, the filled button ("new_recovery_button") that runs
// `onStart`, and the hint below it.
class NewRecoveryPage : public QWidget {
    Q_OBJECT
  public:
    NewRecoveryPage(std::function<void()> onStart, QWidget* parent = nullptr);
    void setWindowWidth(int logicalWidth);
    void retranslate(bool isChinese);

  private:
    QLabel* heading_;
    QPushButton* button_;
    QLabel* hint_;
};

}  // namespace varnholt::ui
