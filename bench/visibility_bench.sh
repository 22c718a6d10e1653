#!/usr/bin/env bash
# visibility_bench.sh <build tree>: builds a cluster with one 1,000,000-row table that nothing
# has read (no hint bits), stops it fast, times the server's own first SELECT count(*) on a
# restarted copy (it reads the same pg_xact statuses to set the hints), then runs
# visibility_bench on the stopped cluster. Servers listen only on a Unix socket in a private
# folder and are always stopped. Run by hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$1" && pwd)
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_visbench.XXXXXX)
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
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -m fast -w -t 60 stop >/dev/null
  running=("${running[@]/$1/}")
}
sql() { psql -X -q -v ON_ERROR_STOP=1 -h "$private" -U postgres -d postgres "$@"; }

"${as_pg[@]}" "$bin/initdb" -D "$private/data" -U postgres -A trust --locale=C --encoding=UTF8 \
  --no-sync --no-instructions >/dev/null
start "$private/data"
# One transaction per 1000 rows, so the statuses span many commit-log bytes.
sql -c "create table million (id int4, v text)"
sql -c "do \$\$ begin for b in 0..999 loop insert into million select i, 'v' || i from generate_series(b * 1000 + 1, b * 1000 + 1000) i; commit; end loop; end \$\$"
stop "$private/data"
cp -r "$private/data" "$private/server_copy"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$private/server_copy" "$private/data"
start "$private/server_copy"
server_ms=$(sql -At -c '\timing on' -c 'select count(*) from million' | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p')
stop "$private/server_copy"
echo "server first SELECT count(*) of 1,000,000 unhinted rows: ${server_ms} ms"
chmod -R a+rX "$private/data"
VARNHOLT_VISIBILITY_BENCH_PGDATA="$private/data" "$tree/bench/visibility_bench" \
  --benchmark_counters_tabular=true
