// The History dialog's parts: the body over the listed past tasks (ticks, per-row Open, load and
// delete of the ticked ones) and what follows a successful open.
//
// Opening and loading close the dialog first and go on from the main window; deletions go on
// while the dialog stays open. Every answer is acted on only while its screen is still shown.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QList>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/shell/shell_flows.h"
#include "ui/service/history_tasks.h"

class QAbstractListModel;
class QLabel;
class QListView;
class QStyledItemDelegate;
class QPushButton;
class QVBoxLayout;

namespace varnholt::ui {

class DialogOverlay;
class RecoveryApi;

// The progress dialog's options for an opened task, or nothing when no dialog follows (no
// result, an empty "session_id", or a restored task that is "finished"). A reopened task is
// never discarded by a dismissed scope dialog: its folder may hold the only recovered copy of an
// earlier run; only an explicit Cancel cancels it.
std::optional<RecoveryProgressOptions> historyFollowUpOptions(
    const std::optional<QVariantMap>& result);

// What follows a successful open: the recovery progress dialog of the task when one follows,
// awaited until it closed.
QCoro::Task<> showHistoryFollowUp(QWidget* context, RecoveryApi& api, bool isChinese,
                                  std::optional<QVariantMap> result);

// The dialog (body "history_dialog") over `shell`; completes once the dialog closed and what
// it handed to the main window (a follow-up, the loading of the ticked tasks) ended.
QCoro::Task<> showHistoryDialog(ShellHandlePtr shell, QStringList openTaskDbPaths,
                                std::function<void()> onTasksChanged);

class HistoryTasksBody : public QWidget {
    Q_OBJECT

  public:
    HistoryTasksBody(ShellHandlePtr shell, bool isChinese, QStringList openTaskDbPaths,
                     std::function<void()> onTasksChanged);

    bool loading() const { return loading_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    const QList<HistoryTaskInfo>& tasks() const { return tasks_; }
    const QStringList& selectedPaths() const { return selected_; }
    bool busy() const { return openingPath_.has_value(); }
    bool isOpenInTaskTree(const QString& path) const;
    // The ticked paths, in tick order, of listed tasks that can be loaded.
    QStringList loadableSelection() const;

    QCoro::Task<> loadHistory();
    QCoro::Task<> openTask(QString path);
    QCoro::Task<> loadSelected();
    QCoro::Task<> deleteSelected();
    QCoro::Task<> deleteTasks(QStringList paths);
    void selectAll();
    void selectNone();
    void invertSelection();
    void toggle(const QString& path);
    void close();

    // What the list shows of one listed task (nothing when not listed), and where its row, tick
    // box and Open area lie in the list's viewport (empty when not listed).
    struct RowView {
        QString title;
        bool ticked = false;
        bool tickEnabled = false;
        bool opening = false;  // the progress indicator in place of Open
        bool openEnabled = false;
        bool openInTree = false;
        bool cannotLoad = false;
    };
    std::optional<RowView> rowView(const QString& path) const;
    QRect rowRect(const QString& path) const;
    QRect checkBoxRect(const QString& path) const;
    QRect openButtonRect(const QString& path) const;
    QListView* listView() const { return view_; }

    // Set by the dialog: closes it (once), and what runs from the main window once it closed.
    std::function<void()> closeDialog;
    std::function<QCoro::Task<>()> afterClose;

  signals:
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The content anew (after the list changed), then refresh().
    void rebuild();
    // Ticks, counts and what is enabled, in place.
    void refresh();
    void showMessage(const QString& text);

    ShellHandlePtr shell_;
    bool isChinese_;
    QSet<QString> openPaths_;  // normalised and lower-cased
    std::function<void()> onTasksChanged_;

    bool loading_ = true;
    std::optional<QString> errorText_;
    QList<HistoryTaskInfo> tasks_;
    QStringList selected_;  // in tick order
    std::optional<QString> openingPath_;

    QAbstractListModel* model_ = nullptr;
    QStyledItemDelegate* delegate_ = nullptr;
    QListView* view_ = nullptr;
    QList<QPushButton*> selectionButtons_;
    QLabel* countLabel_ = nullptr;
    QVBoxLayout* content_ = nullptr;
    QWidget* shown_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* loadButton_ = nullptr;

    friend QCoro::Task<> showHistoryDialog(ShellHandlePtr, QStringList, std::function<void()>);
};

}  // namespace varnholt::ui
