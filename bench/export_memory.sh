#!/usr/bin/env bash
# export_memory.sh <build tree> [cpus]: the export of a mixed table, its peak memory and its
# pace. Builds a cluster with two tables of the same mixed shape (int4, text, numeric(12,2),
# timestamp, jsonb, text; one row in 100 holds a 9,600-character value kept external, every
# other one of them pglz-compressed to about 3.3 KB, the others incompressible): mixed_250k (250,000 rows) and mixed_1m (1,000,000 rows). Each is
# exported by export_table_bench in its own process (peak RSS of attach + export) and timed
# beside the server's COPY t TO STDOUT into a file plus sync (best of three), both pinned to
# the same CPUs (taskset -c <cpus>, 2,3 when not given). Prints the two peak RSS figures,
# their difference and each ratio (server time / engine time). The server listens only on a
# Unix socket in a private folder and is always stopped. Run by hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$1" && pwd)
cpus=${2:-2,3}
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_exportmem.XXXXXX)
chmod 755 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown varnholt_pg "$private"
  as_pg=(runuser -u varnholt_pg --)
fi
running=
cleanup() {
  [[ -z $running ]] || "${as_pg[@]}" "$bin/pg_ctl" -D "$running" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
start() {  # [taskset -c cpus]: the server and every backend it starts keep the affinity
  "${@:2}" "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -l "$1.log" -w -t 60 \
    -o "-k $private -c listen_addresses='' -c autovacuum=off" start >/dev/null
  running=$1
}
stop() {
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -m fast -w -t 300 stop >/dev/null
  running=
}
sql() { psql -X -q -v ON_ERROR_STOP=1 -h "$private" -U postgres -d fixture "$@"; }

"${as_pg[@]}" "$bin/initdb" -D "$private/data" -U postgres -A trust --locale=C --encoding=UTF8 \
  --no-sync --no-instructions >/dev/null
start "$private/data"
psql -X -q -h "$private" -U postgres -d postgres -c "create database fixture"
for spec in mixed_250k:250000 mixed_1m:1000000; do
  name=${spec%%:*}
  rows=${spec##*:}
  sql -v name="$name" -v rows="$rows" -f "$here/mixed_table.sql"
done
sql -c "vacuum freeze" -c "checkpoint"
sql -At -c "select c.relname, c.relpages, t.relpages from pg_class c join pg_class t on t.oid = c.reltoastrelid where c.relname like 'mixed%' order by 1" |
  awk -F'|' '{print $1 ": heap " $2 " pages, TOAST " $3 " pages"}'
stop "$private/data"
cp -r "$private/data" "$private/server_copy"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$private/server_copy"
chmod -R a+rX "$private/data"
for name in mixed_250k mixed_1m; do
  start "$private/server_copy" taskset -c "$cpus"
  best=
  for run in 1 2 3; do
    t0=$(date +%s%N)
    taskset -c "$cpus" psql -X -q -h "$private" -U postgres -d fixture -c "copy $name to stdout" > "$private/copy.out"
    sync "$private/copy.out"
    ms=$(( ($(date +%s%N) - t0) / 1000000 ))
    if [[ -z $best ]] || (( ms < best )); then best=$ms; fi
  done
  stop "$private/server_copy"
  rm -f "$private/copy.out"
  out=$(ZEDIZ_BENCH_CLUSTER="$private/data" ZEDIZ_BENCH_TABLE=$name \
        taskset -c "$cpus" "$tree/bench/export_table_bench" --benchmark_counters_tabular=true 2>&1)
  echo "$out" | grep -E "BM_|Benchmark|ERROR" || echo "$out"
  engine=$(echo "$out" | awk '/BM_ExportTableEndToEnd/ {print $2; exit}')
  echo "$name: server COPY + sync ${best} ms (best of 3), engine ${engine} ms, ratio $(awk "BEGIN{printf \"%.2f\", $best / $engine}")"
done
