// The two dialogs of an export: the export dialog asks for the save folder and an export type
// and shows the tables; the export's progress dialog runs the export as soon as it opens, shows
// the percent and ends with a success or a failure view. Every failure of the export ends in
// the failure view (never raised) and a "failed: " line in the logs.
//
// Thread-safety: UI thread only. Every answer is acted on only while its dialog still exists.
#pragma once

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace varnholt::ui {

class RecoveryApi;

// The export types in the order shown, and the one chosen at first.
inline constexpr const char* kExportTypes[] = {"data_only", "structure_only", "structure_and_data"};
inline constexpr const char* kDefaultExportType = "structure_and_data";

// What OK of the export dialog hands on, after the dialog closed: the trimmed save folder and
// the export type. A failure of it reaches the caller of showExportDialog.
using ExportStart = std::function<QCoro::Task<>(QString saveFolder, QString exportType)>;

// Opens the export dialog (object name "export_dialog") and completes once it closed and, after
// OK, once `onExport` completed. The save field starts with `defaultSavePath` trimmed.
QCoro::Task<> showExportDialog(QWidget* context, QString defaultSavePath, bool isChinese,
                               ExportStart onExport, QStringList tableNames);

// Opens the progress dialog (body "export_progress") and runs the export; completes when the
// user closed the finished dialog. It cannot be closed while the export runs.
QCoro::Task<> showExportProgressDialog(QWidget* context, RecoveryApi& api, QString exportType,
                                       bool isChinese, QString saveFolder, QStringList uiTableIds);

// The saved default export folder as the export dialog starts with it: the app's scope when it
// holds one, else the stored preference; empty when there is none or the store cannot be read.
QString exportDefaultSavePath();

// The progress dialog's body, reachable by tests while shown.
class ExportProgressBody : public QWidget {
    Q_OBJECT

  public:
    ExportProgressBody(RecoveryApi& api, bool isChinese, QString exportType, QString saveFolder,
                       QStringList uiTableIds);

    bool finished() const { return finished_; }
    bool success() const { return success_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    const std::optional<QString>& outputPath() const { return outputPath_; }
    double percent() const { return percent_; }
    // The text under the bar: the whole percent, "%", and two blanks and the phase when known.
    QString percentText() const;

    // Runs the export once.
    QCoro::Task<> runExport();
    void onProgress(double percent);
    // Shows the state; also sets the frame's title and close controls once inside a frame.
    void rebuild();

  signals:
    void changed();

  private:
    RecoveryApi& api_;
    bool isChinese_;
    QString exportType_;
    QString saveFolder_;
    QStringList uiTableIds_;

    bool finished_ = false;
    bool success_ = true;
    std::optional<QString> errorText_;
    std::optional<QString> outputPath_;
    double percent_ = 0;
    QString phase_;

    QVBoxLayout* content_ = nullptr;
    QWidget* shown_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* percentLabel_ = nullptr;
};

}  // namespace varnholt::ui
