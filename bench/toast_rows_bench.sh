#!/usr/bin/env bash
# toast_rows_bench.sh <build tree>: builds a cluster whose database postgres holds two tables of
# one 2,560-byte text value per row kept external (uncompressed in the TOAST relation):
# "toast5k" (5,000 rows) and "toast40k" (40,000 rows). Each is read once by value (hint bits on
# rows and chunks), the cluster is stopped fast, the server's own COPY ... TO '/dev/null' of
# each is timed on a restarted copy (best of three), then toast_rows_bench recovers both tables
# from the stopped cluster. The time per row of the two must stay close: a table's external
# values cost the same each, however many the table holds. Servers listen only on a Unix
# socket in a private folder and are always stopped. Run by hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$1" && pwd)
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_toastbench.XXXXXX)
chmod 755 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown varnholt_pg "$private"
  as_pg=(runuser -u varnholt_pg --)
fi
running=()
cleanup() {
  for d in "${running[@]}"; do
    "${as_pg[@]}" "$bin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
start() {
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -l "$1.log" -w -t 60 -o "-k $private -c listen_addresses='' -c autovacuum=off -c fsync=off" start >/dev/null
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
# 80 md5 texts: 2,560 bytes, two chunks per value.
for table in toast5k:5000 toast40k:40000; do
  name=${table%%:*} rows=${table##*:}
  sql -c "create table $name (id int4, v text)" \
      -c "alter table $name alter column v set storage external" \
      -c "insert into $name select i, (select string_agg(md5((i * 100 + k)::text), '') from generate_series(1, 80) k) from generate_series(1, $rows) i"
  sql -c "select count(*), sum(length(md5(v))) from $name" >/dev/null
done
stop "$private/data"
cp -r "$private/data" "$private/server_copy"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$private/server_copy" "$private/data"
start "$private/server_copy"
declare -A server_ms
for name in toast5k toast40k; do
  best=
  for run in 1 2 3; do
    ms=$(sql -At -c '\timing on' -c "copy $name to '/dev/null'" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p')
    if [[ -z $best ]] || awk "BEGIN{exit !($ms < $best)}"; then best=$ms; fi
  done
  server_ms[$name]=$best
  echo "server COPY $name TO '/dev/null': ${best} ms (best of 3)"
done
stop "$private/server_copy"
chmod -R a+rX "$private/data"
VARNHOLT_TOAST_ROWS_BENCH_PGDATA="$private/data" \
  VARNHOLT_TOAST_ROWS_BENCH_SERVER_MS_5000="${server_ms[toast5k]}" \
  VARNHOLT_TOAST_ROWS_BENCH_SERVER_MS_40000="${server_ms[toast40k]}" \
  "$tree/bench/toast_rows_bench" --benchmark_counters_tabular=true
