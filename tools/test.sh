#!/usr/bin/env bash
# The project's test command: set-up, then build and test in an optimized tree, an
# AddressSanitizer+UndefinedBehaviorSanitizer tree, a small ThreadSanitizer tree (tests
# labelled "concurrency") and a libFuzzer tree whose targets each run for a fixed time. The Qt UI
# and its QTest programs are built in the optimized and sanitizer trees only (VARNHOLT_UI).
# Any failure, sanitizer report or fuzzer crash fails the run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/tools/setup.sh"

jobs=$(nproc)
fuzz_seconds=${VARNHOLT_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# A failed stage ends with what explains a fixture's failure, after CTest's long output: the
# free space and the end of each fixture cluster's log that did not finish. A stage that passed
# drops its fixture clusters (made again in seconds by the next run), so the later trees'
# clusters never need the disk twice over.
run_ctest() {
  local dir=$1
  shift
  if ! ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" "$@"; then
    df -h "$dir" /tmp || true
    local log
    for log in "$dir"/fixtures/pg16/*.log; do
      [[ -f $log && ! -d ${log%.log} ]] || continue
      echo "== unfinished fixture cluster: $log"
      tail -n 40 "$log"
    done
    return 1
  fi
  rm -rf "$dir/fixtures"
}

echo "== optimized build"
configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_TEST_HOOKS=ON
cmake --build build/release -j "$jobs"
run_ctest build/release

echo "== address and undefined-behaviour sanitizers"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVARNHOLT_SANITIZE=address -DVARNHOLT_BENCH=OFF -DVARNHOLT_TEST_HOOKS=ON
cmake --build build/asan -j "$jobs"
run_ctest build/asan

echo "== thread sanitizer (concurrency tests)"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_SANITIZE=thread -DVARNHOLT_BENCH=OFF -DVARNHOLT_TEST_HOOKS=ON -DVARNHOLT_UI=OFF
cmake --build build/tsan -j "$jobs"
run_ctest build/tsan -L concurrency --no-tests=ignore

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLT_FUZZ=ON -DVARNHOLT_BENCH=OFF -DVARNHOLT_UI=OFF
cmake --build build/fuzz -j "$jobs" --target fuzz_all
"$root/tools/run_fuzzers.sh" build/fuzz "$fuzz_seconds"
