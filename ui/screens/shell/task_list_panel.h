// The task list panel: the left-hand column of the main shell. One card per task, expanding
// into database rows, a database into its table rows. The panel keeps display state only
// (open cards and databases, tasks being fetched); the list, the ticks, the percents and every
// action belong to the shell, which hands them in with setInput and hears requests through
// the callbacks.
//
// Cards and database rows are widgets kept by task and database id, so a new input updates
// them in place (open state, scroll position and hover survive); the table rows of an open
// database are one QListView over TableListModel, drawn by TableRowDelegate.
//
// UI thread only.
#pragma once

#include "ui/service/recovery_service.h"

#include <qcoro/qcorotask.h>

#include <QAbstractListModel>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace varnholt::ui {

class DatabaseCheckBox;

// True when the status, lower-cased, is "finished" and the node holds a table node.
bool isDatabaseReady(const DatabaseNode& database);
// Whether the full entry (with table nodes) must be fetched for the task.
bool needsTableLoad(const TaskListEntry& entry);
// The shown percent of a running row: one decimal and "%", clamped to 0..100; none (a
// spinner) for a missing, NaN or non-positive percent.
std::optional<QString> percentText(std::optional<double> percent);

// Text drawn with every digit in a cell of the widest digit's advance, so that figures of the
// same length take the same width ("11.1%" and "88.8%").
class FigureLabel : public QWidget {
    Q_OBJECT
  public:
    explicit FigureLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The width the text takes in this label's font.
    int textWidth() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// The table rows of one database: display name, raw name, id, tick and highlight per row.
class TableListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { UiTableIdRole = Qt::UserRole + 1, RawNameRole, CurrentRole };
    using QAbstractListModel::QAbstractListModel;

    // Resets only when the ids change; otherwise announces changed rows (or nothing).
    void setState(const QList<TableNode>& tables, bool ready, const QSet<QString>& selected,
                  const std::optional<QString>& currentTableId);
    const QList<TableNode>& tables() const { return tables_; }
    bool ready() const { return ready_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

  private:
    QList<TableNode> tables_;
    QStringList displayNames_;
    bool ready_ = false;
    QSet<QString> selected_;
    std::optional<QString> current_;
};

// Tick, icon and elided display name of a table row; the current row highlighted, the hovered
// one lightly.
class TableRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 28;
    using QStyledItemDelegate::QStyledItemDelegate;
    // Where the tick box of a row lies.
    static QRect checkRect(const QRect& row);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list of one database's tables: a click on the tick toggles, elsewhere opens; the press of
// the secondary button asks for the menu. A database that is not ready does not react.
class TableListView : public QListView {
    Q_OBJECT
  public:
    explicit TableListView(QWidget* parent = nullptr);
    TableListModel* tableModel() const { return model_; }
    void fitHeight();

  signals:
    void toggleRequested(int row);
    void openRequested(int row);
    void menuRequested(int row, QPoint globalPos);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    TableListModel* model_;
    int pressedRow_ = -1;
};

struct TaskListInput {
    QList<TaskListEntry> tasks;
    bool isLoading = false;
    QHash<QString, double> scanPercents;
    std::optional<QString> currentTableId;
    QSet<QString> selectedTableIds;
    bool expandAll = false;
    bool isChinese = true;
};

struct TaskListCallbacks {
    std::function<void(QString uiTableId, QString tableName)> onOpenTable;
    std::function<void(QSet<QString>)> onSelectionChanged;
    std::function<void(QString taskId)> onCancelTask;
    std::function<void(QString taskId)> onDeleteTask;
    std::function<void(QString taskId)> onEditTask;
    std::function<void(QStringList uiTableIds, QStringList displayNames)> onExportTables;
    std::function<void(QString uiTableId, QString tableName)> onShowTableStructure;
    std::function<QCoro::Task<std::optional<TaskListEntry>>(QString taskId)> onLoadTask;
    std::function<void(TaskListEntry)> onTaskEntryUpdated;
    // The 4-second message at the bottom of the window.
    std::function<void(QString)> showMessage;
};

class TaskCard;
class DatabaseRow;

class TaskListPanel : public QWidget {
    Q_OBJECT
  public:
    TaskListPanel(TaskListCallbacks callbacks, QWidget* parent = nullptr);
    ~TaskListPanel() override;

    void setInput(TaskListInput input);
    const TaskListInput& input() const { return input_; }
    void setWindowWidth(int logicalWidth);

    const QSet<QString>& expandedTaskIds() const { return expandedTaskIds_; }
    const QSet<QString>& expandedDatabaseIds() const { return expandedDatabaseIds_; }
    const QSet<QString>& loadingTaskIds() const { return loadingTaskIds_; }
    QScrollArea* scrollArea() const { return scroll_; }

    // The user's requests (also reached through the widgets).
    void toggleTask(const QString& taskId);
    void toggleDatabase(const QString& databaseId);
    void selectAll();
    void invertSelection();

  private:
    friend class TaskCard;
    friend class DatabaseRow;
    QCoro::Task<> loadTaskTables(QString taskId);
    void startLoad(const QString& taskId);
    void update();
    QSet<QString> readyTableIds() const;
    const TaskListEntry* entryOf(const QString& taskId) const;
    void openTaskMenu(const QString& taskId, QPoint globalPos);
    void openDatabaseMenu(const QString& taskId, const QString& databaseId, QPoint globalPos);
    void openTableMenu(const QString& taskId, const QString& databaseId, int row, QPoint globalPos);
    void exportNodes(const QList<const TableNode*>& tables, bool onlySelected);
    // `button`: the row's cancel button the request came from (the action then runs only while
    // it is still shown), or null for the task menu.
    void confirmCancel(const QString& taskId, QWidget* button);
    void confirmDelete(const QString& taskId, const QString& taskName);

    TaskListCallbacks callbacks_;
    TaskListInput input_;
    bool previousExpandAll_ = false;
    QSet<QString> expandedTaskIds_;
    QSet<QString> expandedDatabaseIds_;
    QSet<QString> loadingTaskIds_;
    int width_ = 0;

    QWidget* header_;
    QLabel* title_;
    QWidget* links_;
    QPushButton* selectAll_;
    QPushButton* invert_;
    QStackedWidget* body_;
    QWidget* spinnerPage_;
    QLabel* emptyText_;
    QScrollArea* scroll_;
    QWidget* cardsHolder_;
    QVBoxLayout* cardsLayout_;
    QHash<QString, TaskCard*> cards_;
};

}  // namespace varnholt::ui
