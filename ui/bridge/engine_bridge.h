// The UI's only door to the engine library: finds and loads libvarnholt_core.so beside the
// running program (engine_library_path.h), binds each export by name the first time it is
// needed, converts values between Qt and the engine's plain C forms, and turns a failing result
// into a ZedizException carrying the engine's last error unchanged.
//
// One EngineBridge per execution context (thread), no shared mutable state: the export worker
// gets its own, and loading the library again yields the module already loaded. The library is
// never unloaded. A failed load or lookup is not remembered: the next call starts again, so a
// library put in place later works without a restart. Engine strings are decoded as strict
// UTF-8 (FormatError otherwise); every owned string is freed exactly once, also when decoding
// fails. Calls are synchronous.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QString>

#include <optional>

#include "ui/bridge/errors.h"

namespace varnholt::ui {

struct TaskProgressSnapshot {
    qint32 phase = 0;
    double percent = 0;
};

// What the engine answered about a task's progress: known tells a task the engine holds (with
// or without stored progress) from one it does not hold.
struct ProgressReading {
    bool known = false;
    std::optional<TaskProgressSnapshot> snapshot;
};

// One scan source before it becomes the engine's ScanSourceV2 (sectors of 512 bytes; a count
// of 0 reads to the end of the source).
struct ScanSourceItem {
    qint32 kind = 0;
    QString path;
    qint64 startSector = 0;
    quint64 sectorCount = 0;  // the engine's field: an end of 2^63-1 from 0 counts 2^63
};

// One table handed to the engine: its engine id and the user's CREATE TABLE file, if any.
struct TableSelectionItem {
    std::optional<QString> ddlPath;
    QString tableId;
};

class EngineBridge {
  public:
    static EngineBridge& instance();  // this thread's bridge

    bool isInitialized() const { return isInitialized_; }

    void init(const QString& workRoot);
    QString version();
    // Calls zediz_shutdown only when initialised; isInitialized is false afterwards whatever
    // happens, and an error then propagates.
    void shutdown();
    ZedizException lastError();
    // Nothing for null (nothing freed); otherwise the text, and the pointer given back to the
    // engine in every case.
    std::optional<QString> takeString(char* owned);

    qint32 getStatus(qint64 taskId);
    std::optional<TaskProgressSnapshot> getProgress(qint64 taskId);
    ProgressReading readProgress(qint64 taskId);
    qint64 attachTask(const QString& taskFolder);
    // An answer of 1 (a task the engine does not hold) raises the last error stored before.
    void cancelTask(qint64 taskId);
    void releaseTask(qint64 taskId);
    std::optional<QString> getTablesJson(qint64 taskId);

    // Task creation (major 16, no progress callback); each gives the engine's task id (1 or
    // more) or raises the last error. Every native copy is owned here and freed on every path.
    qint64 createTask(const QStringList& paths);
    qint64 createPairTask(const QString& ddlPath, const QString& heapPath,
                          const QString& encoding);
    // ArgumentError "sources": "must not be empty" for no item; "sector values must be
    // non-negative" for a negative start.
    qint64 createScanTask(const QList<ScanSourceItem>& items);
    // Hands the tables over; an empty or absent ddlPath goes as NULL. Raises the last error
    // when the engine answers other than 0.
    void selectTables(const QList<TableSelectionItem>& items, qint64 taskId);
    // The pair report object; nothing for no text or an empty one. FormatError for a text
    // that is not JSON, "invalid native pair recovery report" for one that is not an object.
    std::optional<QJsonObject> getPairReport(qint64 taskId);

    // The first page of preview rows (offset 0, limit 100) as the engine's text; nothing for
    // null. The id copy is freed on every path.
    std::optional<QString> previewPageJson(const QString& nativeTableId, qint64 taskId);
    // Exports the tables into outputFolder and gives the engine's result document of that
    // export. Blocks for the whole export: call it on a worker with that thread's bridge.
    // ArgumentError "nativeTableIds" for no id; the last error for a refused export, a size
    // answer other than 11 with more than 1 byte, or a failing read; FormatError for text that
    // is not UTF-8, and "invalid native export result" for anything but a JSON object.
    QJsonObject exportTables(const QStringList& nativeTableIds, const QString& outputFolder,
                             qint64 taskId);

    // The loaded library's handle (loads it when needed); raises the loading errors.
    void* openLibrary();

  private:
    template <typename Function>
    Function bind(const char* name);
    QString decodeEngineText(const char* text, const char* what);

    void* handle_ = nullptr;
    QHash<QByteArray, void*> bindings_;
    bool isInitialized_ = false;
};

}  // namespace varnholt::ui
