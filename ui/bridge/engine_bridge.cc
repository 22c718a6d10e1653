/*
 * Calls a C library through addresses looked up at run time and turns its answers into Qt values
 * or exceptions. A typical call binds the function, which opens the library on first need,
 * converts the arguments into locals that outlive the call, and checks the result, with
 * lastError() supplying the exception for a refusal. Strings that must be given back to the
 * library go through takeString(), while borrowed ones go through decodeEngineText(). The handle,
 * the bound addresses and the initialized flag belong to one thread's object, so they need no
 * lock.
 */
#include "ui/bridge/engine_bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>

#include "ui/bridge/engine_library_path.h"
#include "ui/bridge/strict_utf8.h"
#include "varnholt_core.h"

namespace varnholt::ui {

// The engine's structures as the UI fills and reads them: a header that moves a field fails
// the UI's build.
static_assert(sizeof(TaskProgress) == 536);
static_assert(offsetof(TaskProgress, stage) == 0 && offsetof(TaskProgress, percent) == 8);
static_assert(offsetof(TaskProgress, message) == 16 && offsetof(TaskProgress, valid) == 528);
static_assert(sizeof(TaskParams) == 40 && offsetof(TaskParams, paths) == 0);
static_assert(offsetof(TaskParams, path_count) == 8 && offsetof(TaskParams, pg_version) == 12);
static_assert(offsetof(TaskParams, kind) == 16 && offsetof(TaskParams, callback) == 24);
static_assert(offsetof(TaskParams, user_data) == 32);
static_assert(sizeof(ScanParamsV2) == 40 && sizeof(ScanSourceV2) == 32);
static_assert(sizeof(PairParams) == 48 && sizeof(TableSelection) == 16);
static_assert(offsetof(TableSelection, table_id) == 0 && offsetof(TableSelection, ddl_path) == 8);

namespace {

// A text argument: UTF-8 and one NUL, freed when the call returns. A NUL inside the text would
// silently shorten what the engine sees, so it is refused.
QByteArray textArgument(const QString& text, const char* name) {
    if (text.contains(QChar(0))) {
        throw ArgumentError(QString::fromLatin1(name),
                            QStringLiteral("must not contain a NUL character"));
    }
    return text.toUtf8();
}

}  // namespace

EngineBridge& EngineBridge::instance() {
    // Each thread builds its own bridge on first use. The initialized flag is therefore per thread
    // too: after init() on one thread, isInitialized() on another thread's bridge is still false.
    thread_local EngineBridge bridge;
    return bridge;
}

void* EngineBridge::openLibrary() {
    if (handle_) return handle_;
    const QString path = packagedEngineLibraryPath(QCoreApplication::applicationDirPath());
    // RTLD_NOW resolves the library's undefined symbols here, so an unresolved one fails the load
    // with a message instead of surfacing at some later call. RTLD_LOCAL keeps its symbols from
    // being used to resolve libraries loaded afterwards.
    void* handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        throw StateError(QStringLiteral("Cannot load the core library: ") +
                         QString::fromLocal8Bit(error ? error : "unknown error"));
    }
    handle_ = handle;  // never closed: the engine's threads and strings live in it
    return handle_;
}

// Function must be the type of the export called name. The address is cast without any check,
// which is why callers take the type from the header's own declaration with decltype and repeat
// the same name as text.
template <typename Function>
Function EngineBridge::bind(const char* name) {
    auto found = bindings_.constFind(QByteArray(name));
    if (found != bindings_.constEnd()) return reinterpret_cast<Function>(found.value());
    // Opening comes before the dlerror() call that discards any older error, so the text read
    // after a failed dlsym() belongs to this lookup.
    void* library = openLibrary();
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (!symbol) {
        const char* error = ::dlerror();
        throw StateError(QStringLiteral("Cannot bind %1: %2")
                             .arg(QString::fromLatin1(name),
                                  QString::fromLocal8Bit(error ? error : "no such export")));
    }
    bindings_.insert(QByteArray(name), symbol);
    return reinterpret_cast<Function>(symbol);
}

QString EngineBridge::decodeEngineText(const char* text, const char* what) {
    // Null must be caught before strlen(), which cannot take it. An empty string is not an error
    // and is passed on for decoding.
    if (!text) throw FormatError(QStringLiteral("The engine gave no %1").arg(QLatin1String(what)));
    return decodeUtf8Strict(QByteArrayView(text, qsizetype(std::strlen(text))),
                            QString::fromLatin1(what));
}

void EngineBridge::init(const QString& workRoot) {
    auto call = bind<decltype(&zediz_init)>("zediz_init");
    const QByteArray root = textArgument(workRoot, "workRoot");
    if (call(root.constData()) != 0) throw lastError();
    // Set only after the engine answered 0, so a refused init() leaves the flag as it was and
    // shutdown() will not call an engine that was never started through this bridge.
    isInitialized_ = true;
}

QString EngineBridge::version() {
    auto call = bind<decltype(&zediz_version)>("zediz_version");
    return decodeEngineText(call(), "version text");
}

void EngineBridge::shutdown() {
    // A bridge that was not initialized returns before bind(), so shutting it down never loads the
    // library.
    if (!isInitialized_) return;
    isInitialized_ = false;  // also when binding or the call raises
    auto call = bind<decltype(&zediz_shutdown)>("zediz_shutdown");
    call();
}

// Returns the exception rather than throwing it, so callers write throw lastError(). Call it right
// after the failing call, before another engine call can replace the stored error. If binding
// fails or the message cannot be decoded, that exception leaves instead of the engine's error.
ZedizException EngineBridge::lastError() {
    auto code = bind<decltype(&zediz_last_error_code)>("zediz_last_error_code");
    auto message = bind<decltype(&zediz_last_error_message)>("zediz_last_error_message");
    const qint32 value = code();
    return ZedizException(value, decodeEngineText(message(), "last error message"));
}

std::optional<QString> EngineBridge::takeString(char* owned) {
    if (!owned) return std::nullopt;
    auto release = bind<decltype(&zediz_free_string)>("zediz_free_string");
    std::unique_ptr<char, decltype(release)> guard(owned, release);  // freed on every path
    // The text is converted into a QString of its own before the guard gives the bytes back, so
    // the result does not depend on engine memory.
    return decodeUtf8Strict(QByteArrayView(owned, qsizetype(std::strlen(owned))),
                            QStringLiteral("engine text"));
}

qint32 EngineBridge::getStatus(qint64 taskId) {
    return bind<decltype(&zediz_task_get_status)>("zediz_task_get_status")(taskId);
}

ProgressReading EngineBridge::readProgress(qint64 taskId) {
    auto call = bind<decltype(&zediz_task_get_progress)>("zediz_task_get_progress");
    auto block = std::make_unique<TaskProgress>();  // zero-filled, freed on every path
    std::memset(block.get(), 0, sizeof(TaskProgress));
    ProgressReading reading;
    // Any answer other than 0 is reported as an unknown task and not raised, unlike in most other
    // calls here, so lastError() is not consulted.
    if (call(taskId, block.get()) != 0) return reading;
    reading.known = true;
    // A block marked not valid leaves known true and the snapshot empty: the task exists but has
    // no progress to show.
    if (block->valid != 0) reading.snapshot = TaskProgressSnapshot{block->stage, block->percent};
    return reading;
}

std::optional<TaskProgressSnapshot> EngineBridge::getProgress(qint64 taskId) {
    // An unknown task and a task without stored progress both come out as nothing here; use
    // readProgress() to tell them apart.
    return readProgress(taskId).snapshot;
}

qint64 EngineBridge::attachTask(const QString& taskFolder) {
    auto call = bind<decltype(&zediz_task_attach)>("zediz_task_attach");
    const QByteArray folder = textArgument(taskFolder, "taskFolder");
    const qint64 id = call(folder.constData(), 16);
    // Task ids start at 1, so 0 and negative answers both mean that the call failed. The creating
    // methods below use the same test.
    if (id < 1) throw lastError();
    return id;
}

void EngineBridge::cancelTask(qint64 taskId) {
    auto call = bind<decltype(&zediz_task_cancel)>("zediz_task_cancel");
    if (call(taskId) != 0) throw lastError();
}

void EngineBridge::releaseTask(qint64 taskId) {
    // No answer is examined, so the only error raised here is one from binding the function.
    bind<decltype(&zediz_task_release)>("zediz_task_release")(taskId);
}

std::optional<QString> EngineBridge::getTablesJson(qint64 taskId) {
    auto call = bind<decltype(&zediz_task_get_tables_json)>("zediz_task_get_tables_json");
    return takeString(call(taskId));
}

// ---- task creation and selection ----------------------------------------------------------
// The texts live in QByteArrays and the arrays in vectors of this frame: whatever raises half
// way (a NUL in a text, a refused source, the engine's refusal) frees everything made so far.

qint64 EngineBridge::createTask(const QStringList& paths) {
    auto call = bind<decltype(&zediz_task_create)>("zediz_task_create");
    std::vector<QByteArray> texts;
    texts.reserve(size_t(paths.size()));
    for (const QString& path : paths) texts.push_back(textArgument(path, "paths"));
    // These pointers refer to bytes owned by texts. Both vectors must stay alive and unchanged
    // until the engine call returns.
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    for (const QByteArray& text : texts) pointers.push_back(text.constData());
    // The braces zero every field, so the callback and its user data, which are not set below, go
    // over as null.
    TaskParams params{};
    params.paths = pointers.data();
    params.path_count = uint32_t(pointers.size());
    params.pg_version = 16;
    params.kind = 1;
    const qint64 id = call(&params);
    if (id < 1) throw lastError();
    return id;
}

qint64 EngineBridge::createPairTask(const QString& ddlPath, const QString& heapPath,
                                    const QString& encoding) {
    auto call = bind<decltype(&zediz_pair_task_create)>("zediz_pair_task_create");
    const QByteArray ddl = textArgument(ddlPath, "ddlPath");
    const QByteArray heap = textArgument(heapPath, "heapPath");
    const QByteArray sourceEncoding = textArgument(encoding, "encoding");
    PairParams params{};
    params.ddl_path = ddl.constData();
    params.heap_path = heap.constData();
    params.pg_major = 16;
    params.source_encoding = sourceEncoding.constData();
    const qint64 id = call(&params);
    if (id < 1) throw lastError();
    return id;
}

qint64 EngineBridge::createScanTask(const QList<ScanSourceItem>& items) {
    // Checked before bind(), so an empty list gives this error even when the library cannot be
    // loaded.
    if (items.isEmpty()) {
        throw ArgumentError(QStringLiteral("sources"), QStringLiteral("must not be empty"));
    }
    auto call = bind<decltype(&zediz_scan_task_create_v2)>("zediz_scan_task_create_v2");
    std::vector<QByteArray> texts;
    std::vector<ScanSourceV2> sources(size_t(items.size()));
    texts.reserve(sources.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        const ScanSourceItem& item = items[i];
        // The field is unsigned in the engine's structure: a start of -1 would turn into 2^64-1 in
        // the conversion below, so negative values are stopped here.
        if (item.startSector < 0) {
            throw ArgumentError(QStringLiteral("sources"),
                                QStringLiteral("sector values must be non-negative"));
        }
        texts.push_back(textArgument(item.path, "path"));
        ScanSourceV2& source = sources[size_t(i)];
        source.kind = uint32_t(item.kind);
        source.path = texts.back().constData();
        source.start_sector = uint64_t(item.startSector);
        source.sector_count = item.sectorCount;
    }
    ScanParamsV2 params{};
    params.abi_version = 2;
    // Taken from sizeof so that it follows the structure the UI was built with; the assertion at
    // the top fixes it at 40.
    params.struct_size = uint32_t(sizeof(ScanParamsV2));
    params.sources = sources.data();
    params.source_count = uint32_t(sources.size());
    params.pg_major = 16;
    const qint64 id = call(&params);
    if (id < 1) throw lastError();
    return id;
}

void EngineBridge::selectTables(const QList<TableSelectionItem>& items, qint64 taskId) {
    auto call = bind<decltype(&zediz_task_select_tables)>("zediz_task_select_tables");
    std::vector<QByteArray> texts;
    // An item adds one text for its id and at most one more for its file, so three items need room
    // for no more than six.
    texts.reserve(size_t(items.size()) * 2);
    std::vector<TableSelection> entries(size_t(items.size()));  // zero-filled
    for (qsizetype i = 0; i < items.size(); ++i) {
        texts.push_back(textArgument(items[i].tableId, "tableId"));
        entries[size_t(i)].table_id = texts.back().constData();
        if (items[i].ddlPath && !items[i].ddlPath->isEmpty()) {
            texts.push_back(textArgument(*items[i].ddlPath, "ddlPath"));
            entries[size_t(i)].ddl_path = texts.back().constData();
        }
    }
    // An empty list is not refused here, unlike in createScanTask() and exportTables(); it reaches
    // the engine with a count of 0.
    if (call(taskId, entries.data(), uint32_t(entries.size()), nullptr, nullptr) != 0) {
        throw lastError();
    }
}

std::optional<QJsonObject> EngineBridge::getPairReport(qint64 taskId) {
    auto call =
        bind<decltype(&zediz_pair_task_get_report_json)>("zediz_pair_task_get_report_json");
    const std::optional<QString> text = takeString(call(taskId));
    // No report is a normal answer, so it is separated from malformed text before parsing; an
    // empty text would otherwise fail as invalid JSON.
    if (!text || text->isEmpty()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    // Broken JSON carries the parser's own message, while well-formed JSON of another shape, such
    // as [], gets the fixed message below.
    if (error.error != QJsonParseError::NoError) throw FormatError(error.errorString());
    if (!document.isObject()) {
        throw FormatError(QStringLiteral("invalid native pair recovery report"));
    }
    return document.object();
}

// ---- preview and export ------------------------------------------------------------------

std::optional<QString> EngineBridge::previewPageJson(const QString& nativeTableId, qint64 taskId) {
    auto call = bind<decltype(&zediz_preview_get_page_json)>("zediz_preview_get_page_json");
    const QByteArray id = textArgument(nativeTableId, "nativeTableId");
    return takeString(call(taskId, id.constData(), 0, 100));
}

QJsonObject EngineBridge::exportTables(const QStringList& nativeTableIds,
                                       const QString& outputFolder, qint64 taskId) {
    if (nativeTableIds.isEmpty()) {
        throw ArgumentError(QStringLiteral("nativeTableIds"), QStringLiteral("must not be empty"));
    }
    // Both functions are bound before the export starts, so a missing result function is reported
    // before any table is exported.
    auto exportCall = bind<decltype(&zediz_task_export_tables_v2)>("zediz_task_export_tables_v2");
    auto resultCall = bind<decltype(&zediz_task_get_last_export_result_json_v2)>(
        "zediz_task_get_last_export_result_json_v2");
    std::vector<QByteArray> texts;
    texts.reserve(size_t(nativeTableIds.size()));
    for (const QString& id : nativeTableIds) texts.push_back(textArgument(id, "nativeTableIds"));
    std::vector<const char*> pointers(texts.size(), nullptr);
    for (size_t i = 0; i < texts.size(); ++i) pointers[i] = texts[i].constData();
    const QByteArray folder = textArgument(outputFolder, "outputFolder");
    if (exportCall(taskId, pointers.data(), uint32_t(pointers.size()), folder.constData(), nullptr,
                   nullptr) != 0) {
        throw lastError();
    }
    uint32_t needed = 0;
    // The first call passes no buffer and only asks for the size; 11 is the expected answer to
    // that, not a failure. The size includes the closing NUL, so 1 would mean an empty text. For
    // the result {} the size is 3, and the decoding below takes 3 - 1 = 2 bytes.
    if (resultCall(taskId, nullptr, 0, &needed) != 11 || needed <= 1) throw lastError();
    std::vector<char> buffer(needed, '\0');
    // The second call may write to needed again, so the size of the allocated buffer is kept apart
    // and used for both the read and the decoding.
    const uint32_t size = needed;
    if (resultCall(taskId, buffer.data(), size, &needed) != 0) throw lastError();
    const QString text = decodeUtf8Strict(QByteArrayView(buffer.data(), qsizetype(size) - 1),
                                          QStringLiteral("export result"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Unlike in getPairReport(), a parse error and a document that is not an object give the same
    // message.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw FormatError(QStringLiteral("invalid native export result"));
    }
    return document.object();
}

}  // namespace varnholt::ui
