// The recovery progress dialog: follows a task from its creation to its result by polling the
// task service every 500 ms, hands over to the table scope dialog when the engine waits for a
// selection, starts the recovery of the chosen tables and ends with a summary or an error.
// Every failure is shown in the dialog (or, for a refused Cancel, in a 4-second notice),
// never raised to the caller.
//
// Thread-safety: UI thread only. Every wait goes through Timing.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "ui/service/recovery_service.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace varnholt::ui {

class RecoveryApi;

enum class ProgressStep { analyzing, selecting, recovering, done, error };

struct RecoveryProgressOptions {
    // Open the scope dialog at once over every table of the task; no Cancel button.
    bool startAtScopeSelection = false;
    // Hand the scan and catalog percentages to the progress card.
    bool showPercentages = true;
    // A dismissed scope dialog cancels (and so removes) the task, and Cancel goes through the
    // cancel that removes it.
    bool discardOnCancel = true;
};

// False for no entry; true when a table of any database has a positive row estimate, or
// any database lists a table.
bool hasRecoveredTables(const std::optional<TaskListEntry>& entry);

// Sets progressDialogOpen() while the dialog is shown (cleared also when showing fails) and
// completes when it is closed. A click beside it does not close it.
QCoro::Task<> showRecoveryProgressDialog(QWidget* context, RecoveryApi& api, bool isChinese,
                                         QString taskId, RecoveryProgressOptions options = {});

// The dialog's body (object name "recovery_progress"), reachable by tests while shown.
class RecoveryProgressBody : public QWidget {
    Q_OBJECT

  public:
    RecoveryProgressBody(RecoveryApi& api, bool isChinese, QString taskId,
                         RecoveryProgressOptions options);
    ~RecoveryProgressBody() override;

    ProgressStep step() const { return step_; }
    const QString& taskId() const { return taskId_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    bool scanReady() const { return scanReady_; }
    // Starts polling, or the scope selection after the first frame.
    void open(QWidget* overlay, QWidget* frame, std::function<void()> close);

    // The Cancel button.
    QCoro::Task<> cancel();
    // Every text of the dialog in the other language (the app's language switch); a failure
    // already shown is shown in that language too.
    void setChinese(bool chinese);

  signals:
    void changed();

  private:
    void startPolling();
    void stopPolling() { ++pollGeneration_; }
    QCoro::Task<> pollLoop(quint64 generation);
    QCoro::Task<> poll();
    QCoro::Task<> pollSteps();
    QCoro::Task<bool> waitForRecoveredTables();
    QCoro::Task<> selectScopeAndRecover();
    void enterError(const std::function<QString(bool)>& textIn);
    void closeDialog();
    void rebuild();

    RecoveryApi& api_;
    bool isChinese_;
    QString taskId_;
    RecoveryProgressOptions options_;
    QPointer<QWidget> overlay_;
    QPointer<QWidget> frame_;
    std::function<void()> close_;

    ProgressStep step_ = ProgressStep::analyzing;
    std::optional<double> scanPercent_;
    std::optional<double> catalogPercent_;
    QString message_;
    bool showScanPercent_ = false;
    std::optional<QString> errorText_;
    std::optional<std::pair<QString, QString>> errorTexts_;  // English, Chinese
    bool ownMessage_ = false;  // message_ is this dialog's own text, not the engine's
    quint64 pollGeneration_ = 0;
    bool pollInFlight_ = false;
    bool cancelling_ = false;
    qint64 emptyAnswers_ = 0;
    std::optional<qint64> recoveryStartedAt_;
    bool scopeSubmitted_ = false;
    bool recoveringSeen_ = false;
    bool scanReady_ = false;
    std::optional<QJsonObject> pairReport_;

    QVBoxLayout* content_ = nullptr;
    QWidget* shown_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;

    friend QCoro::Task<> showRecoveryProgressDialog(QWidget*, RecoveryApi&, bool, QString,
                                                    RecoveryProgressOptions);
};

}  // namespace varnholt::ui
