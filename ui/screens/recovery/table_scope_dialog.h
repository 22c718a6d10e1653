// The table scope dialog: the user ticks the tables of a task to recover, database by
// database, and chooses per database the recovered structure or a CREATE TABLE file of their
// own (matched by the task service once picked). Shown as an in-window overlay.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <vector>

#include "ui/screens/recovery/table_scope_state.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QToolButton;

namespace varnholt::ui {

class DialogFrame;
class DialogOverlay;
class RecoveryApi;
class ScopeSection;

// Completes with the confirmed UI table ids, or none when the dialog was cancelled or
// closed. Neither a click beside the dialog nor Escape closes it. "Cancel" and "Start
// recovery" write a line to the UI logs without waiting for it; the frame's close button
// writes none. With `dismissalDiscards` (the caller deletes the task when nothing is chosen),
// "Cancel" and the close button first ask whether to discard the analysis; "no" keeps the
// dialog as it was.
QCoro::Task<std::optional<QStringList>> showTableScopeDialog(QWidget* context, RecoveryApi& api,
                                                             QSet<QString> initialDatabaseIds,
                                                             QSet<QString> initialTableIds,
                                                             bool isChinese, TaskListEntry entry,
                                                             QString taskId,
                                                             bool dismissalDiscards = false);

// The dialog's body (object name "table_scope"), reachable by tests while it is shown.
class TableScopeBody : public QWidget {
    Q_OBJECT

  public:
    TableScopeBody(RecoveryApi& api, bool isChinese, TaskListEntry entry, QString taskId,
                   QSet<QString> initialTableIds, QSet<QString> initialDatabaseIds);
    ~TableScopeBody() override;

    const TableScopeState& state() const { return state_; }
    // The frame's size for the current maximized flag and the size of `window`.
    QSize frameSize(const QWidget* window) const;
    void attach(DialogOverlay* overlay, DialogFrame* frame, QToolButton* maximize);
    const std::optional<QStringList>& result() const { return result_; }
    // "Start recovery", "Cancel" and the frame's close button.
    void confirm();
    void cancel();
    void closeByButton();
    void setDismissalDiscards(bool discards) { dismissalDiscards_ = discards; }
    // Every text of the dialog in the other language (the app's language switch).
    void setChinese(bool chinese);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class ScopeSection;

    void buildSections();
    void refreshAll();
    void refreshCounter();
    void refreshMaximize();
    void tickTable(ScopeSection* section, const QString& uiTableId, bool ticked);
    void clickDatabase(ScopeSection* section);
    QCoro::Task<> setStructureSource(int databaseIndex, QString source);
    QCoro::Task<> pickStructureSql(int databaseIndex);
    void writeSelectionLog(const QString& line);
    void notice(const QString& text);
    void finishOverlay(bool answer);
    QCoro::Task<> dismiss(bool logCancel);

    RecoveryApi& api_;
    bool isChinese_;
    QString taskId_;
    TableScopeState state_;
    // A plain widget pointer: the overlay's events reach this body's filter while the overlay
    // is being destroyed, when it is no longer a DialogOverlay.
    QPointer<QWidget> overlay_;
    QPointer<QWidget> frame_;
    QPointer<QToolButton> maximize_;
    QLabel* counter_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QLabel* empty_ = nullptr;
    std::vector<ScopeSection*> sections_;
    std::optional<QStringList> result_;
    bool dismissalDiscards_ = false;
    bool asking_ = false;
};

}  // namespace varnholt::ui
