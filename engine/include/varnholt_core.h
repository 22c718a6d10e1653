/*
 * varnholt_core: the engine library's one public interface (plain C; compiles as C and C++).
 *
 * Contract for every caller:
 *  - Every function may be called from any thread at any time. Strings are NUL-terminated
 *    UTF-8. Structures are passed by pointer, belong to the caller and are only read, except
 *    TaskProgress, which the engine fills. The engine copies what it keeps before returning.
 *  - A function documented as returning a new string hands the caller a string that must be
 *    given back to zediz_free_string. zediz_version and zediz_last_error_message return
 *    strings the caller never frees.
 *  - Failures are reported through a process-wide last error (zediz_last_error_code,
 *    zediz_last_error_message) and the function's failure value: 0 for a task id, null for a
 *    string, 6 (FAILED) for zediz_task_get_status and 99 for other 32-bit codes.
 *  - Task work runs on engine worker threads; progress callbacks are called on those threads
 *    (or on the thread of an export call), never after the task's release was requested.
 *  - Unloading: call zediz_shutdown before the library is unloaded. It cancels and waits for
 *    every worker thread, so nothing of the library is still running when it is unmapped.
 *
 * The structure layouts are those of a 64-bit target (pointers and 64-bit numbers 8-aligned)
 * and are part of the interface; the assertions at the end of this file pin them.
 */
#ifndef VARNHOLT_CORE_H
#define VARNHOLT_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER)
#if defined(ZEDIZ_BUILDING_CORE)
#define ZEDIZ_API __declspec(dllexport)
#else
#define ZEDIZ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ZEDIZ_API __attribute__((visibility("default")))
#else
#define ZEDIZ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a task: stage 0 scan, 1 catalog, 2 recovery, 3 export; percent 0..100;
 * message may be null. user_data is handed back unchanged. */
typedef void (*ProgressCallback)(void* user_data, int64_t task_id, int32_t stage, double percent,
                                 const char* message);

/* Input of zediz_task_create (40 bytes). */
typedef struct TaskParams {
    const char* const* paths;  /* input paths; null entries and empty strings are skipped */
    uint32_t path_count;       /* number of entries in paths */
    int32_t pg_version;        /* PostgreSQL major; only 16 is accepted */
    int32_t kind;              /* 0 sector-scan inventory; any other value: recovery */
    ProgressCallback callback; /* at offset 24, after 4 bytes of padding; may be null */
    void* user_data;
} TaskParams;

/* One source of a version-2 scan (32 bytes). */
typedef struct ScanSourceV2 {
    uint32_t kind;         /* 0 detect, 1 raw image, 2 physical drive, 3 VMDK */
    const char* path;      /* required, not empty (offset 8) */
    uint64_t start_sector; /* first 512-byte sector */
    uint64_t sector_count; /* 0: to the end of the source */
} ScanSourceV2;

/* Input of zediz_scan_task_create_v2 (40 bytes). */
typedef struct ScanParamsV2 {
    uint32_t abi_version; /* must be 2 */
    uint32_t struct_size; /* size of the caller's structure; at least 40 */
    const ScanSourceV2* sources;
    uint32_t source_count; /* 1 to 4096 */
    int32_t pg_major;      /* must be 16 */
    ProgressCallback callback;
    void* user_data;
} ScanParamsV2;

/* Input of zediz_pair_task_create (48 bytes). */
typedef struct PairParams {
    const char* ddl_path;        /* file holding one CREATE TABLE statement */
    const char* heap_path;       /* raw heap file */
    int32_t pg_major;            /* must be 16 */
    const char* source_encoding; /* must be exactly "UTF-8" (offset 24) */
    ProgressCallback callback;
    void* user_data;
} PairParams;

/* One entry of the array of zediz_task_select_tables (16 bytes). */
typedef struct TableSelection {
    const char* table_id; /* required, not empty, unique within the array */
    const char* ddl_path; /* optional CREATE TABLE file for this table; null means none */
} TableSelection;

/* Output of zediz_task_get_progress (536 bytes). The padding is never written. */
typedef struct TaskProgress {
    int32_t stage;
    double percent;    /* offset 8 */
    char message[512]; /* at most 511 bytes, NUL-terminated */
    int32_t valid;     /* 1 when the task has stored any progress */
} TaskProgress;

/* Input of zediz_task_export_v3 (64 bytes). */
typedef struct ExportRequestV3 {
    uint32_t struct_size; /* must be 64 */
    uint32_t abi_version; /* must be 3 */
    int64_t task_id;
    int32_t mode;                 /* 1 schema, 2 data, 3 both */
    const char* const* table_ids; /* offset 24 */
    uint32_t table_count;         /* 1 to 65536 */
    const char* output_root;      /* offset 40 */
    ProgressCallback callback;
    void* user_data;
} ExportRequestV3;

/* Set-up and errors. */
ZEDIZ_API int32_t zediz_init(const char* work_root);
ZEDIZ_API void zediz_shutdown(void);
ZEDIZ_API const char* zediz_version(void);
ZEDIZ_API int32_t zediz_last_error_code(void);
ZEDIZ_API const char* zediz_last_error_message(void);
ZEDIZ_API void zediz_free_string(char* text);
ZEDIZ_API char* zediz_list_disks_json(void);

/* Tasks. */
ZEDIZ_API int64_t zediz_task_create(const TaskParams* params);
ZEDIZ_API int64_t zediz_scan_task_create_v2(const ScanParamsV2* params);
ZEDIZ_API int64_t zediz_pair_task_create(const PairParams* params);
ZEDIZ_API int64_t zediz_task_attach(const char* task_dir, int32_t pg_version);
ZEDIZ_API int32_t zediz_task_get_status(int64_t task_id);
ZEDIZ_API int32_t zediz_task_get_progress(int64_t task_id, TaskProgress* out);
ZEDIZ_API int32_t zediz_task_cancel(int64_t task_id);
ZEDIZ_API void zediz_task_release(int64_t task_id);

/* Tables and selection. */
ZEDIZ_API char* zediz_task_get_tables_json(int64_t task_id);
ZEDIZ_API int32_t zediz_task_select_tables(int64_t task_id, const TableSelection* items,
                                           uint32_t count, ProgressCallback callback,
                                           void* user_data);

/* Preview. */
ZEDIZ_API char* zediz_preview_get_page_json(int64_t task_id, const char* table_id, uint32_t offset,
                                            uint32_t limit);
ZEDIZ_API char* zediz_preview_query_json(int64_t task_id, const char* table_id, const char* sql);

/* Export. */
ZEDIZ_API int32_t zediz_task_export_all(int64_t task_id, const char* output_dir,
                                        ProgressCallback callback, void* user_data);
ZEDIZ_API int32_t zediz_task_export_table(int64_t task_id, const char* table_id,
                                          const char* output_dir, ProgressCallback callback,
                                          void* user_data);
ZEDIZ_API int32_t zediz_task_export_tables_v2(int64_t task_id, const char* const* table_ids,
                                              uint32_t count, const char* output_dir,
                                              ProgressCallback callback, void* user_data);
ZEDIZ_API int32_t zediz_task_export_v3(const ExportRequestV3* request, char** result_json);
ZEDIZ_API int32_t zediz_task_get_last_export_result_json_v2(int64_t task_id, char* buffer,
                                                            uint32_t buffer_size, uint32_t* needed);

/* Reports. */
ZEDIZ_API char* zediz_scan_task_get_report_json(int64_t task_id);
ZEDIZ_API char* zediz_pair_task_get_report_json(int64_t task_id);

#ifdef __cplusplus
}
#endif

/* The layouts are part of the interface. */
#ifdef __cplusplus
#define ZEDIZ_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
#else
#define ZEDIZ_LAYOUT_ASSERT(condition) _Static_assert(condition, #condition)
#endif

ZEDIZ_LAYOUT_ASSERT(sizeof(TaskParams) == 40);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, paths) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, path_count) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, pg_version) == 12);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, kind) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, callback) == 24);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskParams, user_data) == 32);

ZEDIZ_LAYOUT_ASSERT(sizeof(ScanParamsV2) == 40);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, abi_version) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, struct_size) == 4);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, sources) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, source_count) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, pg_major) == 20);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, callback) == 24);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanParamsV2, user_data) == 32);

ZEDIZ_LAYOUT_ASSERT(sizeof(ScanSourceV2) == 32);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanSourceV2, kind) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanSourceV2, path) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanSourceV2, start_sector) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(ScanSourceV2, sector_count) == 24);

ZEDIZ_LAYOUT_ASSERT(sizeof(PairParams) == 48);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, ddl_path) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, heap_path) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, pg_major) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, source_encoding) == 24);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, callback) == 32);
ZEDIZ_LAYOUT_ASSERT(offsetof(PairParams, user_data) == 40);

ZEDIZ_LAYOUT_ASSERT(sizeof(TableSelection) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(TableSelection, table_id) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(TableSelection, ddl_path) == 8);

ZEDIZ_LAYOUT_ASSERT(sizeof(TaskProgress) == 536);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskProgress, stage) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskProgress, percent) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskProgress, message) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(TaskProgress, valid) == 528);

ZEDIZ_LAYOUT_ASSERT(sizeof(ExportRequestV3) == 64);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, struct_size) == 0);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, abi_version) == 4);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, task_id) == 8);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, mode) == 16);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, table_ids) == 24);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, table_count) == 32);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, output_root) == 40);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, callback) == 48);
ZEDIZ_LAYOUT_ASSERT(offsetof(ExportRequestV3, user_data) == 56);

#undef ZEDIZ_LAYOUT_ASSERT

#endif /* VARNHOLT_CORE_H */
