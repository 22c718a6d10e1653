// The main shell: the frame of the main window around every routed page. Toolbar on top, the
// task list panel beside the breadcrumb bar and the page, the status bar below. Its state owns
// the tasks shown, the ticked tables, the percents of running tasks and the 2-second poll
// that keeps them current while a task is being analysed; the screens of the other flows are
// reached through the one ShellFlows it is given.
//
// Loads are ordered by a generation counter (an answer applies only while its generation is
// current) and by the polling flag (one poll cycle at a time). The poll is a coroutine loop
// over Timing::pause, stopped through the token the shell holds. The list is replaced, never
// changed in place, and published through entries() and entriesChanged (the preview route
// reads it).
//
// UI thread only.
#pragma once

#include "ui/screens/shell/router.h"
#include "ui/screens/shell/shell_flows.h"
#include "ui/service/recovery_service.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QSet>
#include <QStackedWidget>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace varnholt::ui {

class BreadcrumbBar;
class MainToolbar;
class RecoveryApi;
class ShellStatusBar;
class TaskListPanel;
enum class ToolbarAction;

// Equal by id, status, error and the database nodes' ids, names, statuses and table counts;
// names, types and table nodes are not compared.
bool sameTaskEntry(const TaskListEntry& a, const TaskListEntry& b);
bool sameTaskEntries(const QList<TaskListEntry>& a, const QList<TaskListEntry>& b);
bool sameScanPercents(const QHash<QString, double>& a, const QHash<QString, double>& b);
// Whether a ticked id belongs to the task: by its parsed task id, or, for an id that does not
// parse, by the text before its first ":".
bool tableIdBelongsToTask(const QString& uiTableId, const QString& taskId);
// The task list's width for a window width: 0.28 W kept within 340 and 0.38 W.
int taskListWidth(int windowWidth);

class MainShell : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kFadeMs = 80;
    static constexpr int kPollMs = 2000;

    // Over the service singleton, with the placeholder flows.
    explicit MainShell(QWidget* parent = nullptr);
    MainShell(std::shared_ptr<RecoveryApi> api, std::unique_ptr<ShellFlows> flows,
              QWidget* parent = nullptr);
    ~MainShell() override;

    // Shows the page of the location; false (and nothing changes) for an unknown path.
    bool go(const QString& location);
    const QString& location() const { return location_; }
    QWidget* currentPage() const { return stack_->currentWidget(); }

    // The state.
    const QList<TaskListEntry>& entries() const { return entries_; }
    bool isLoading() const { return isLoading_; }
    const QHash<QString, double>& scanPercents() const { return scanPercents_; }
    const QSet<QString>& selectedTableIds() const { return selectedTableIds_; }
    const QSet<QString>& hiddenTaskIds() const { return hiddenTaskIds_; }
    bool expandAll() const { return expandAll_; }
    int generation() const { return generation_; }
    bool pollRunning() const { return poll_ != nullptr; }
    bool isShownState() const { return !disposed_; }
    RecoveryApi& api() { return *api_; }
    ShellHandlePtr handle();

    TaskListPanel* taskList() const { return panel_; }
    MainToolbar* toolbar() const { return toolbar_; }
    ShellStatusBar* statusBar() const { return status_; }
    BreadcrumbBar* breadcrumbs() const { return crumbs_; }

    // The operations.
    QCoro::Task<> refreshTasks();
    QCoro::Task<> pollActiveTasks();
    QCoro::Task<QHash<QString, double>> collectScanPercents(QList<TaskListEntry> entries);
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString taskId);
    void replaceEntry(const TaskListEntry& entry);
    void hideTask(const QString& taskId);
    QCoro::Task<> deleteTask(QString taskId);
    QCoro::Task<> cancelTask(QString taskId);
    void setSelection(QSet<QString> selected);
    void setExpandAll(bool expand);
    void exportSelection();
    // The raw names of the ticked tables, in list order.
    QStringList selectedTableNames() const;
    void openPreview(const QString& uiTableId);
    // The shell stops: the poll ends and every later answer is dropped.
    void dispose();

  signals:
    void locationChanged(const QString& location);
    // A new entries list was published.
    void entriesChanged(const QList<TaskListEntry>& entries);

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct PollToken {
        bool stopped = false;
    };
    void build();
    QWidget* buildPage(const RouteMatch& match);
    void rebuild();
    void retranslate();
    void applyWidth();
    void setEntries(QList<TaskListEntry> entries);
    QList<TaskListEntry> withoutHidden(const QList<TaskListEntry>& entries) const;
    void startPoll();
    void stopPoll();
    void onToolbar(ToolbarAction action);
    QCoro::Task<> endTask(QString taskId, bool cancel);
    bool chinese() const;

    std::shared_ptr<RecoveryApi> api_;
    std::unique_ptr<ShellFlows> flows_;
    ShellHandlePtr handle_;

    QList<TaskListEntry> entries_;
    bool isLoading_ = false;
    QHash<QString, double> scanPercents_;
    QSet<QString> selectedTableIds_;
    QSet<QString> hiddenTaskIds_;
    bool expandAll_ = false;
    std::shared_ptr<PollToken> poll_;
    bool polling_ = false;
    int generation_ = 0;
    bool disposed_ = false;
    bool firstShown_ = false;
    int baseFontSize_ = 0;

    MainToolbar* toolbar_ = nullptr;
    TaskListPanel* panel_ = nullptr;
    BreadcrumbBar* crumbs_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    ShellStatusBar* status_ = nullptr;
    QString location_;
};

}  // namespace varnholt::ui
