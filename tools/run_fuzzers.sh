#!/usr/bin/env bash
# run_fuzzers.sh <fuzz build tree> <seconds>: runs every *_fuzz target side by side for the
# given time, each with its own corpus (seeded from tests/fuzz/seeds/<target>/ when present).
# Exits non-zero when any target crashed, leaked or hit a sanitizer report.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$1
seconds=$2
mapfile -t targets < <(find "$tree/tests" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$tree/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/tests/fuzz/seeds/$name" ]] && seeds=("$root/tests/fuzz/seeds/$name")
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$tree/corpus/$name-" "$corpus" "${seeds[@]}" >"$tree/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$tree/$name.log"
    failed=1
  fi
done
exit $failed
