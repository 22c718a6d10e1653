#!/usr/bin/env bash
# table_rows_bench.sh <build tree> [pages]: builds a cluster whose database postgres holds one
# narrow table of `pages` pages (int4; 131,072 when not given), reads it once (count(*) sets the hint bits the fragment road
# needs), stops it fast, times the server's own COPY t TO '/dev/null' on a restarted copy
# (best of three), then runs table_rows_bench on the stopped cluster. The database also holds
# "toasted": 10,000 rows of one text value of about 3 KB each kept external (uncompressed in
# the TOAST relation), read once by value so their rows and chunks carry hint bits; the bench
# recovers it by the direct road and the fragment road. It also holds "mixed": 1,000,000 rows
# of mixed_table.sql (six columns, one row in 100 with an external value, every other one of
# them pglz-compressed), recovered by the direct road
# with its rows dropped as they come, beside the server's COPY mixed TO '/dev/null'. With
# VARNHOLT_BENCH_CPUS (e.g. 2,3) the timed server and the bench run pinned to those CPUs.
# Servers listen only on a Unix socket in a private folder and are always stopped. Run by hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$1" && pwd)
pages_wanted=${2:-131072}
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_rowsbench.XXXXXX)
chmod 755 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown varnholt_pg "$private"
  as_pg=(runuser -u varnholt_pg --)
fi
running=()
pin=()
cpus=${VARNHOLT_BENCH_CPUS:-}
cleanup() {
  for d in "${running[@]}"; do
    "${as_pg[@]}" "$bin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
start() {
  ${pin[@]+"${pin[@]}"} "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -l "$1.log" -w -t 60 -o "-k $private -c listen_addresses='' -c autovacuum=off -c fsync=off" start >/dev/null
  running+=("$1")
}
stop() {
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -m fast -w -t 120 stop >/dev/null
  running=("${running[@]/$1/}")
}
sql() { psql -X -q -v ON_ERROR_STOP=1 -h "$private" -U postgres -d postgres "$@"; }

"${as_pg[@]}" "$bin/initdb" -D "$private/data" -U postgres -A trust --locale=C --encoding=UTF8 \
  --no-sync --no-instructions >/dev/null
start "$private/data"
# 226 int4 tuples fill a page.
rows=$((226 * pages_wanted))
sql -c "create table t (id int4)"
sql -c "insert into t select i from generate_series(1, $rows) i"
sql -c "select count(*) from t" >/dev/null
# 94 md5 texts: 3,008 bytes, two chunks per value.
sql -c "create table toasted (id int4, v text)" \
    -c "alter table toasted alter column v set storage external" \
    -c "insert into toasted select i, (select string_agg(md5((i * 100 + k)::text), '') from generate_series(1, 94) k) from generate_series(1, 10000) i"
sql -c "select count(*), sum(length(md5(v))) from toasted" >/dev/null
sql -v name=mixed -v rows=1000000 -f "$here/mixed_table.sql"
sql -c "select count(*), sum(length(note)) from mixed" >/dev/null
pages=$(sql -At -c "select pg_relation_size('t') / 8192")
rel_oid=$(sql -At -c "select 't'::regclass::oid")
filenode=$(sql -At -c "select pg_relation_filenode('t')")
stop "$private/data"
cp -r "$private/data" "$private/server_copy"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$private/server_copy" "$private/data"
[[ -z $cpus ]] || pin=(taskset -c "$cpus")
start "$private/server_copy"
copy_best() {
  local best= ms
  for run in 1 2 3; do
    ms=$(sql -At -c '\timing on' -c "copy $1 to '/dev/null'" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p')
    if [[ -z $best ]] || awk "BEGIN{exit !($ms < $best)}"; then best=$ms; fi
  done
  echo "$best"
}
best=$(copy_best t)
mixed_best=$(copy_best mixed)
stop "$private/server_copy"
echo "table t: $rows rows, $pages pages"
echo "server COPY t TO '/dev/null': ${best} ms (best of 3), $(awk "BEGIN{printf \"%.0f\", $rows / ($best / 1000)}") rows/s"
echo "server COPY mixed TO '/dev/null': ${mixed_best} ms (best of 3)"
chmod -R a+rX "$private/data"
VARNHOLT_TABLE_ROWS_BENCH_PGDATA="$private/data" VARNHOLT_TABLE_ROWS_BENCH_REL_OID="$rel_oid" \
  VARNHOLT_TABLE_ROWS_BENCH_FILENODE="$filenode" VARNHOLT_TABLE_ROWS_BENCH_ROWS="$rows" \
  VARNHOLT_TABLE_ROWS_BENCH_COPY_MS="$best" VARNHOLT_TABLE_ROWS_BENCH_MIXED_COPY_MS="$mixed_best" \
  ${pin[@]+"${pin[@]}"} "$tree/bench/table_rows_bench" --benchmark_counters_tabular=true
