/*
 * The public header compiled as C11 (-Wall -Wextra -Wpedantic -Werror) by a program that
 * calls every prototype. It checks the answers a C caller relies on: the version text, the
 * failure values and last errors of bad input, a task created on an empty folder ending
 * FAILED with code 4, and progress filled through the caller's structure.
 *
 * Usage: varnholt_core_c_test <scratch folder>
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "varnholt_core.h"

static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run can show several
   failures. The do-while makes the macro a single statement. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* A released task is gone (1) once the engine's release worker has finished with it, and is
   refused as being released (10) until then. */
#define CHECK_RELEASED(call)                         \
    do {                                             \
        const int32_t answer_ = (call);              \
        CHECK(answer_ == 1 || answer_ == 10);        \
    } while (0)

/* Splits the time because tv_nsec must stay below one billion: 1500 ms becomes 1 s and 500000000
   ns. */
static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static int calls = 0;
/* user_data is the address of calls, handed to the library with each callback; the casts to void
   keep the unused parameters from failing a build with -Werror. */
static void on_progress(void* user_data, int64_t task_id, int32_t stage, double percent,
                        const char* message) {
    (void)task_id;
    (void)stage;
    (void)percent;
    (void)message;
    *(int*)user_data += 1;
}

int main(int argc, char** argv) {
    char root[4096];
    /* root holds at most 4095 characters, and /empty_input with its end zero adds 13, so the 4108
       bytes fit. */
    char input[4200];
    const char* paths[2];
    TaskParams params;
    ScanSourceV2 source;
    ScanParamsV2 scan;
    PairParams pair;
    TableSelection selection;
    TaskProgress progress;
    ExportRequestV3 request;
    const char* table_ids[1];
    char* text = NULL;
    char buffer[16];
    uint32_t needed = 0;
    int64_t id;
    int64_t scan_id;
    int32_t state;
    int32_t answer;
    int rounds;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <scratch folder>\n", argv[0]);
        return 2;
    }
    snprintf(root, sizeof root, "%s", argv[1]);
    /* An existing folder makes mkdir fail, which is ignored, so the same scratch folder can be
       used again. */
    mkdir(root, 0700);
    snprintf(input, sizeof input, "%s/empty_input", root);
    mkdir(input, 0700);

    CHECK(strcmp(zediz_version(), "1.7.5") == 0);
    CHECK(zediz_init(root) == 0);
    CHECK(zediz_last_error_code() == 0);
    CHECK(strcmp(zediz_last_error_message(), "") == 0);

    text = zediz_list_disks_json();
    CHECK(text != NULL && strcmp(text, "[]") == 0);
    zediz_free_string(text);
    /* Freeing NULL must be harmless, as with free(). */
    zediz_free_string(NULL);

    /* Creation answers a task id above 0, or 0 on failure; the reason is then read from the last
       error. */
    CHECK(zediz_task_create(NULL) == 0);
    CHECK(zediz_last_error_code() == 1);
    CHECK(strcmp(zediz_last_error_message(), "paths required") == 0);

    paths[0] = input;
    /* The path count of 2 includes this NULL entry, and creation must still succeed. */
    paths[1] = NULL;
    memset(&params, 0, sizeof params);
    params.paths = paths;
    params.path_count = 2;
    params.pg_version = 16;
    params.kind = 1;
    params.callback = on_progress;
    params.user_data = &calls;
    id = zediz_task_create(&params);
    CHECK(id > 0);
    state = zediz_task_get_status(id);
    /* States 0 and 1 count as not finished. The bound of 20000 rounds of 1 ms gives the task about
       20 s, then lets the check below fail instead of waiting forever. */
    for (rounds = 0; rounds < 20000 && (state == 0 || state == 1); ++rounds) {
        sleep_ms(1);
        state = zediz_task_get_status(id);
    }
    CHECK(state == 6);
    CHECK(zediz_last_error_code() == 4);
    CHECK(calls >= 1);
    /* Filled with 0x5a first, so valid == 1 and stage == 0 can only come from the call. */
    memset(&progress, 0x5a, sizeof progress);
    CHECK(zediz_task_get_progress(id, &progress) == 0);
    CHECK(progress.valid == 1 && progress.stage == 0);
    CHECK(zediz_task_get_progress(id, NULL) == 1);
    /* Cancelling a task that has already ended is still answered with 0. */
    CHECK(zediz_task_cancel(id) == 0);
    /* The id is kept after the release: calls further down use it to test the answers for a
       released task. */
    zediz_task_release(id);

    memset(&source, 0, sizeof source);
    source.path = input;
    memset(&scan, 0, sizeof scan);
    scan.abi_version = 2;
    scan.struct_size = (uint32_t)sizeof scan;
    scan.sources = &source;
    scan.source_count = 1;
    scan.pg_major = 15;
    CHECK(zediz_scan_task_create_v2(&scan) == 0);
    CHECK(zediz_last_error_code() == 14);
    /* Back to 16, so that the size is the only wrong field. Each refusal in this group comes from
       one bad value, which is put right before the next is tried. */
    scan.pg_major = 16;
    scan.struct_size = 39;
    CHECK(zediz_scan_task_create_v2(&scan) == 0);
    CHECK(zediz_last_error_code() == 13);
    scan.struct_size = (uint32_t)sizeof scan;
    source.kind = 4;
    CHECK(zediz_scan_task_create_v2(&scan) == 0);
    CHECK(zediz_last_error_code() == 1);
    CHECK(strcmp(zediz_last_error_message(), "invalid scan v2 source") == 0);
    /* A folder is no disk image: the task is created and its sector scan fails. */
    source.kind = 0;
    scan_id = zediz_scan_task_create_v2(&scan);
    CHECK(scan_id > 0);
    state = zediz_task_get_status(scan_id);
    for (rounds = 0; rounds < 60000 && (state == 0 || state == 1); ++rounds) {
        sleep_ms(1);
        state = zediz_task_get_status(scan_id);
    }
    CHECK(state == 6);
    CHECK(zediz_last_error_code() == 2);
    zediz_task_release(scan_id);

    memset(&pair, 0, sizeof pair);
    /* The same empty folder serves as both inputs, and unlike the scan above, the pair task is
       refused at creation. */
    pair.ddl_path = input;
    pair.heap_path = input;
    pair.pg_major = 16;
    pair.source_encoding = "UTF-8";
    CHECK(zediz_pair_task_create(&pair) == 0);
    CHECK(zediz_task_attach(input, 16) == 0);

    CHECK(zediz_task_get_tables_json(id) == NULL);
    selection.table_id = "db_1__rel_2";
    selection.ddl_path = NULL;
    /* The macro stores the answer first, so the call runs once although its answer is compared
       twice. */
    CHECK_RELEASED(zediz_task_select_tables(id, &selection, 1, on_progress, &calls));
    CHECK(zediz_preview_get_page_json(id, "db_1__rel_2", 0, 10) == NULL);
    CHECK(zediz_preview_query_json(id, "db_1__rel_2", "select 1") == NULL);
    CHECK_RELEASED(zediz_task_export_all(id, root, NULL, NULL));
    CHECK_RELEASED(zediz_task_export_table(id, "db_1__rel_2", root, NULL, NULL));
    table_ids[0] = "db_1__rel_2";
    CHECK_RELEASED(zediz_task_export_tables_v2(id, table_ids, 1, root, NULL, NULL));

    CHECK(zediz_task_export_v3(NULL, NULL) == 1);
    memset(&request, 0, sizeof request);
    request.struct_size = 64;
    request.abi_version = 2;
    /* A non-null start value shows that a refused call clears the output pointer. This text is a
       literal and must not reach zediz_free_string. */
    text = (char*)"not touched";
    CHECK(zediz_task_export_v3(&request, &text) == 13);
    CHECK(text == NULL);
    CHECK(strcmp(zediz_last_error_message(), "v3 ABI size/version mismatch") == 0);

    /* The result reader knows no "being released" answer: a task still in the registry has
       no result yet (9); once gone it is unknown (1). */
    answer = zediz_task_get_last_export_result_json_v2(id, buffer, sizeof buffer, &needed);
    CHECK(answer == 1 || answer == 9);
    CHECK(zediz_scan_task_get_report_json(id) == NULL);
    CHECK(zediz_pair_task_get_report_json(id) == NULL);

    zediz_shutdown();
    /* The id was released and the engine is shut down, yet the query must still return 6, the same
       number the failed tasks gave. */
    CHECK(zediz_task_get_status(id) == 6);
    CHECK(strcmp(zediz_version(), "1.7.5") == 0);

    /* The exit code is 1 for failed checks, 2 for the wrong usage above and 0 otherwise. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
