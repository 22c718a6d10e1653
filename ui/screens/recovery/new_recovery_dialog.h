// The new recovery dialog: a task name, the PostgreSQL version and the inputs (a data folder,
// its base folder, loose relation files, or one table data file with the SQL file defining
// that table), checked and handed to a creation callback. Also the pieces the input dialogs
// share: the default task name, the Cancel/OK row and the failure dialog.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

class QEvent;
class QLineEdit;
class QPushButton;

namespace varnholt::ui {

class RecoveryApi;

// The kind word ("Recovery Task" / "恢复任务", "Scan Task" / "扫描任务"), a blank and the
// local time of Timing::now() as "yyyy-MM-dd HH:mm:ss".
QString defaultTaskName(bool isScanTask, bool isChinese);

// The task name field's focus rule: focusing a field that still holds the default name clears
// it, leaving it blank puts the default back. `event` is any event of the field; others pass.
void applyTaskNameFocus(QLineEdit* name, const QString& defaultName, const QEvent* event);

// The action row of the input dialogs: the text button "Cancel" (object name
// "dialog_cancel") and, 12 apart, the filled "OK" ("dialog_ok").
struct DialogActionButtons {
    QWidget* row = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
};
DialogActionButtons dialogActionButtons(bool isChinese, std::function<void()> onCancel,
                                        std::function<void()> onOk);

// The text a failure dialog shows of an error: a RecoveryApiException's message, else the
// error's text form.
QString failureText(const std::exception& error);
// "Failed" with the scrollable text and one "Close"; a click beside it closes it too.
QCoro::Task<> showFailure(QWidget* context, bool isChinese, QString text);

// What the dialog asks the creation callback for.
struct RecoveryCreateRequest {
    QString name;
    std::optional<QStringList> paths;
    QString pgVersion = QStringLiteral("16");
    QString dataFolder;
    bool isPair = false;
    QString ddlPath;
    QString heapPath;
    QString encoding = QStringLiteral("UTF-8");
};
using RecoveryCreateCallback =
    std::function<QCoro::Task<std::optional<QString>>(RecoveryCreateRequest)>;

// A pair task for a pair request, else a recovery task, through the facade.
QCoro::Task<std::optional<QString>> createFromRecoveryDialog(RecoveryApi& api,
                                                             RecoveryCreateRequest request);

// Completes with the new task's id, or none when cancelled or closed. Nothing closes the
// dialog while the callback runs (Escape included).
QCoro::Task<std::optional<QString>> showNewRecoveryDialog(QWidget* context, RecoveryApi& api,
                                                          bool isChinese,
                                                          RecoveryCreateCallback onCreate);

}  // namespace varnholt::ui
