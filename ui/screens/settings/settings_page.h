// The page of "/settings": the default folder of exported SQL files (the default_save_path
// preference, mirrored from the app scope) and the data work directory (work_root.txt, used
// by the engine only after a restart). Both fields are read-only; the buttons beside them
// change the stored values and the fields.
//
// The work directory is loaded once when the page is made; a work directory that cannot be
// resolved (an unreadable or non-UTF-8 work_root.txt) leaves the page loading. The two
// "Browse" operations and both clears fail silently: no message, the field keeps its text.
//
// Thread-safety: UI thread only. Results that arrive after the page went are dropped.
#pragma once

#include <qcoro/qcorotask.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsPage(QWidget* parent = nullptr);

    bool loading() const { return loading_; }
    QLineEdit* savePathField() const { return savePath_; }
    QLineEdit* workRootField() const { return workRoot_; }

    QCoro::Task<> loadValues();
    QCoro::Task<> browseDefaultSavePath();
    QCoro::Task<> clearDefaultSavePath();
    QCoro::Task<> browseWorkDirectory();
    QCoro::Task<> clearWorkDirectory();

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void followSavePath();
    void refresh();
    void retranslate();
    void applyWidth();
    bool chinese() const;

    bool loading_ = true;
    QObject* watchedWindow_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* saveHeading_ = nullptr;
    QLabel* saveDescription_ = nullptr;
    QLineEdit* savePath_ = nullptr;
    QPushButton* saveBrowse_ = nullptr;
    QPushButton* saveClear_ = nullptr;
    QLabel* workHeading_ = nullptr;
    QLabel* workDescription_ = nullptr;
    QLineEdit* workRoot_ = nullptr;
    QPushButton* workBrowse_ = nullptr;
    QPushButton* workClear_ = nullptr;
};

QWidget* makeSettingsPage(ShellHandlePtr shell, QWidget* parent);

}  // namespace varnholt::ui
