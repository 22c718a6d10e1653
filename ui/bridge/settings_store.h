// The UI's preferences: one key, default_save_path, in a QSettings INI file of the user scope.
// Every write is followed by sync() and status(), so a write that did not reach the file is
// reported, never silently kept in memory only.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace varnholt::ui {

class SettingsStore {
  public:
    // The process's store, opened on first success; a failed open raises FileSystemError and
    // the next call tries again.
    static SettingsStore& open();
    ~SettingsStore();

    std::optional<QString> defaultSavePath() const;
    QCoro::Task<> setDefaultSavePath(QString path);
    QCoro::Task<> clearDefaultSavePath();
    QString fileName() const;

    // Forgets the process's store so that the next open() reads the file again (tests).
    static void resetForTests();

  private:
    explicit SettingsStore(std::unique_ptr<QSettings> settings);
    void syncOrThrow();

    std::unique_ptr<QSettings> settings_;
};

// A value not blank after trimming is stored trimmed; otherwise the key is removed.
QCoro::Task<> persistDefaultSavePath(std::optional<QString> value);

}  // namespace varnholt::ui
