// Exports of the export family: the legacy exports, the version-3 export (its own checks
// and catch mapping, no shared frame) and the last export result (copied into the caller's
// buffer).

#include <new>

#include "tasks/capi_frame.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

using namespace zediz::internal;

extern "C" {

// Exports the table selection stored in the task. Codes such as 1, 9 and 10 come straight from the
// manager; 99 is also what the frame answers after an exception.
int32_t zediz_task_export_all(int64_t task_id, const char* output_dir, ProgressCallback callback,
                              void* user_data) {
    return run_in_frame<std::int32_t>(99, [&] {
        return TaskManager::instance().export_selected_tables(task_id, output_dir, callback,
                                                              user_data);
    });
}

int32_t zediz_task_export_table(int64_t task_id, const char* table_id, const char* output_dir,
                                ProgressCallback callback, void* user_data) {
    return run_in_frame<std::int32_t>(99, [&] {
        return TaskManager::instance().export_table(task_id, table_id, output_dir, callback,
                                                    user_data);
    });
}

// The list is not looked at here. The manager answers 1 for a count of 0 or above 65536, and for a
// null, empty or repeated id.
int32_t zediz_task_export_tables_v2(int64_t task_id, const char* const* table_ids, uint32_t count,
                                    const char* output_dir, ProgressCallback callback,
                                    void* user_data) {
    return run_in_frame<std::int32_t>(99, [&] {
        return TaskManager::instance().export_tables_v2(task_id, table_ids, count, output_dir,
                                                        callback, user_data);
    });
}

// A return of 0 means only that a result document was produced. The manager puts refusals such as
// an unknown task or a busy slot into that document, so a caller must read it to learn whether the
// export ran.
int32_t zediz_task_export_v3(const ExportRequestV3* request, char** result_json) {
    // This comes first because the later paths write through the pointer. It is nulled before the
    // request is looked at, so a failed call leaves null there.
    if (result_json == nullptr) {
        set_last_error_noexcept(LastErrorCode::INVALID_ARGUMENT, "v3 result pointer required");
        return 1;
    }
    *result_json = nullptr;
    if (request == nullptr) {
        set_last_error_noexcept(LastErrorCode::INVALID_ARGUMENT, "v3 request required");
        return 1;
    }
    // Size and version are compared before another field is read, since the other offsets hold
    // only for this layout.
    if (request->struct_size != 64 || request->abi_version != 3) {
        set_last_error_noexcept(LastErrorCode::ABI_MISMATCH, "v3 ABI size/version mismatch");
        return 13;
    }
    try {
        char* document = TaskManager::instance().export_v3(request);
        // A null document is treated as a failed allocation, so 0 comes with a document. bad_alloc
        // is caught ahead of std::exception, its base class, or it would answer 99 instead of 12.
        if (document == nullptr) throw std::bad_alloc();
        *result_json = document;
        return 0;
    } catch (const std::bad_alloc&) {
        *result_json = nullptr;
        set_last_error_noexcept(LastErrorCode::ALLOCATION, "v3 result allocation failed");
        return 12;
    } catch (const std::exception& e) {
        *result_json = nullptr;
        set_last_error_noexcept(LastErrorCode::INTERNAL, e.what());
        return 99;
    } catch (...) {
        *result_json = nullptr;
        set_last_error_noexcept(LastErrorCode::INTERNAL, "unknown v3 C ABI exception");
        return 99;
    }
}

// A caller can pass a null buffer first, take the 11 and the size from needed, then call again
// with a buffer that large.
int32_t zediz_task_get_last_export_result_json_v2(int64_t task_id, char* buffer,
                                                  uint32_t buffer_size, uint32_t* needed) {
    return run_in_frame<std::int32_t>(99, [&] {
        return TaskManager::instance().get_last_export_result_json(task_id, buffer, buffer_size,
                                                                   needed);
    });
}

}  // extern "C"
