#!/usr/bin/env python3
"""Independent peer of the engine library's C interface.

The structure layouts below are written from the interface's offset tables, not from the
public header, so a header that drifted from the documented layout fails here. The script
loads the library with ctypes and drives init, task creation (with a progress callback),
status, progress, release and shutdown.

Usage: abi_peer.py <path to libvarnholt_core.so>
Exit status 0 when every check holds.
"""

import ctypes
import os
import sys
import tempfile
import time

PROGRESS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32,
                                     ctypes.c_double, ctypes.c_char_p)


class TaskParams(ctypes.Structure):
    # offset 0 paths, 8 path_count, 12 pg_version, 16 kind, 20 padding, 24 callback,
    # 32 user_data; 40 bytes.
    _fields_ = [
        ("paths", ctypes.POINTER(ctypes.c_char_p)),
        ("path_count", ctypes.c_uint32),
        ("pg_version", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("_padding", ctypes.c_uint8 * 4),
        ("callback", PROGRESS_CALLBACK),
        ("user_data", ctypes.c_void_p),
    ]


class TaskProgress(ctypes.Structure):
    # offset 0 stage, 4 padding, 8 percent, 16 message[512], 528 valid, 532 padding; 536.
    _fields_ = [
        ("stage", ctypes.c_int32),
        ("_padding0", ctypes.c_uint8 * 4),
        ("percent", ctypes.c_double),
        ("message", ctypes.c_char * 512),
        ("valid", ctypes.c_int32),
        ("_padding1", ctypes.c_uint8 * 4),
    ]


EXPECTED_LAYOUT = {
    TaskParams: (40, {"paths": 0, "path_count": 8, "pg_version": 12, "kind": 16,
                      "callback": 24, "user_data": 32}),
    TaskProgress: (536, {"stage": 0, "percent": 8, "message": 16, "valid": 528}),
}

NO_HEAP_PAGES = (b"no heap pages found under base/; select a PostgreSQL data directory or "
                 b"base/{db_oid} path")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def bind(lib):
    lib.zediz_init.argtypes = [ctypes.c_char_p]
    lib.zediz_init.restype = ctypes.c_int32
    lib.zediz_shutdown.argtypes = []
    lib.zediz_shutdown.restype = None
    lib.zediz_version.restype = ctypes.c_char_p
    lib.zediz_last_error_code.restype = ctypes.c_int32
    lib.zediz_last_error_message.restype = ctypes.c_char_p
    lib.zediz_task_create.argtypes = [ctypes.POINTER(TaskParams)]
    lib.zediz_task_create.restype = ctypes.c_int64
    lib.zediz_task_get_status.argtypes = [ctypes.c_int64]
    lib.zediz_task_get_status.restype = ctypes.c_int32
    lib.zediz_task_get_progress.argtypes = [ctypes.c_int64, ctypes.POINTER(TaskProgress)]
    lib.zediz_task_get_progress.restype = ctypes.c_int32
    lib.zediz_task_release.argtypes = [ctypes.c_int64]
    lib.zediz_task_release.restype = None


def wait_terminal(lib, task_id, seconds=60.0):
    end = time.monotonic() + seconds
    state = lib.zediz_task_get_status(task_id)
    while state in (0, 1) and time.monotonic() < end:
        time.sleep(0.002)
        state = lib.zediz_task_get_status(task_id)
    return state


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for struct, (size, offsets) in EXPECTED_LAYOUT.items():
        check(ctypes.sizeof(struct) == size, "%s size" % struct.__name__)
        for name, offset in offsets.items():
            check(getattr(struct, name).offset == offset, "%s.%s offset" % (struct.__name__, name))

    lib = ctypes.CDLL(argv[1])
    bind(lib)
    check(lib.zediz_version() == b"1.7.5", "version")

    reports = []

    @PROGRESS_CALLBACK
    def on_progress(user_data, task_id, stage, percent, message):
        reports.append((task_id, stage, percent, message))

    with tempfile.TemporaryDirectory(prefix="varnholt_abi_peer_") as scratch:
        root = os.path.join(scratch, "root").encode()
        empty = os.path.join(scratch, "empty").encode()
        os.mkdir(empty)
        check(lib.zediz_init(root) == 0, "init")
        check(lib.zediz_last_error_code() == 0, "init clears the last error")

        # Bad input: no structure, then a major other than 16.
        check(lib.zediz_task_create(None) == 0, "null params refused")
        check(lib.zediz_last_error_code() == 1, "null params code")
        check(lib.zediz_last_error_message() == b"paths required", "null params text")

        paths = (ctypes.c_char_p * 3)(None, b"", empty)
        params = TaskParams(paths=paths, path_count=3, pg_version=15, kind=1,
                            callback=on_progress, user_data=None)
        check(lib.zediz_task_create(ctypes.byref(params)) == 0, "major 15 refused")
        check(lib.zediz_last_error_code() == 14, "major 15 code")
        check(lib.zediz_last_error_message() == b"unsupported_pg_major", "major 15 text")
        tasks = os.path.join(root, b"tasks")
        check(not os.path.isdir(tasks) or os.listdir(tasks) == [], "refusals leave no task folder")

        params.pg_version = 16
        task_id = lib.zediz_task_create(ctypes.byref(params))
        check(task_id > 0, "task created")
        check(os.path.isdir(os.path.join(root, b"tasks", str(task_id).encode())), "task folder")
        check(wait_terminal(lib, task_id) == 6, "empty folder ends FAILED")
        check(lib.zediz_last_error_code() == 4, "empty folder code")
        check(lib.zediz_last_error_message() == NO_HEAP_PAGES, "empty folder text")
        check(len(reports) >= 1 and reports[0][0] == task_id and reports[0][1] == 0
              and reports[0][2] == 0.0, "first progress report through the callback")

        progress = TaskProgress()
        ctypes.memset(ctypes.byref(progress), 0x5A, ctypes.sizeof(progress))
        check(lib.zediz_task_get_progress(task_id, ctypes.byref(progress)) == 0, "progress rc")
        check(progress.valid == 1, "progress valid")
        check(bytes(progress._padding0) == b"\x5a" * 4, "progress padding not written")
        last = reports[-1] if reports else (0, -1, -1.0, None)
        check((progress.stage, progress.percent) == (last[1], last[2]), "stored progress")
        check(lib.zediz_task_get_progress(task_id, None) == 1, "null progress out")

        lib.zediz_task_release(task_id)
        end = time.monotonic() + 30
        while lib.zediz_task_get_status(task_id) != 6 and time.monotonic() < end:
            time.sleep(0.002)
        unknown = TaskProgress()
        check(lib.zediz_task_get_progress(task_id + 10**9, ctypes.byref(unknown)) == 1,
              "unknown task progress")
        check(unknown.valid == 0 and unknown.message == b"", "unknown task progress filled")
        lib.zediz_shutdown()
        check(lib.zediz_task_get_status(task_id) == 6, "released task answers FAILED")

    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    print("abi peer: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
