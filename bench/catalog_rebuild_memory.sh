#!/usr/bin/env bash
# catalog_rebuild_memory.sh <optimized build tree> [table MiB, default 2048]
# Memory of the catalog rebuild is bounded by the catalog, not by the cluster: builds two
# clusters that differ only in one user table (about <MiB> of rows, or none), ingests each
# (data-directory road) in a process of its own, then rebuilds the catalog
# (build_catalog_from_scan, publication included) in another process and compares their peak
# RSS. Fails when the large cluster's peak exceeds the empty one's by more than 32 MiB. Servers
# listen only on a Unix socket in a private folder and are always stopped; as root they run as
# the unprivileged user varnholt_pg. Run by hand (not a CTest fixture: the per-block oracles of
# the fixtures do not fit such a table). REBUILD_MEMORY_LOG (optional) names a file that
# receives the rebuild's own lines: seconds and peak RSS at each progress report.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "${1:?usage: catalog_rebuild_memory.sh <build tree> [MiB]}" && pwd)
mib=${2:-2048}
bench="$tree/bench/catalog_rebuild_bench"
[[ -x $bench ]] || { echo "no $bench" >&2; exit 2; }
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_rebuildmem.XXXXXX)
chmod 755 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  id varnholt_pg >/dev/null 2>&1 || useradd --system --no-create-home varnholt_pg
  chown varnholt_pg "$private"
  as_pg=(runuser -u varnholt_pg --)
fi
running=()
cleanup() {
  for d in "${running[@]}"; do
    [[ -n $d ]] && "${as_pg[@]}" "$bin/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# make_cluster <name> <rows>: one table "big" of rows of about 1 KiB each.
make_cluster() {
  local data="$private/$1"
  "${as_pg[@]}" "$bin/initdb" -D "$data" -U postgres -A trust --locale=C --encoding=UTF8 \
    --no-sync --no-instructions >/dev/null
  "${as_pg[@]}" "$bin/pg_ctl" -D "$data" -l "$data.log" -w -t 60 \
    -o "-k $private -c listen_addresses='' -c autovacuum=off -c fsync=off" start >/dev/null
  running+=("$data")
  psql -X -q -v ON_ERROR_STOP=1 -h "$private" -U postgres -d postgres \
    -c "create table big (id int8, pad text)" \
    -c "alter table big alter column pad set storage plain" \
    -c "insert into big select i, repeat('x', 1000) from generate_series(1, $2) i"
  "${as_pg[@]}" "$bin/pg_ctl" -D "$data" -m fast -w -t 120 stop >/dev/null
  running=("${running[@]/$data/}")
  chmod -R a+rX "$data"
}

# peak <name>: ingests the cluster, then prints the peak RSS (KiB) of the rebuild.
peak() {
  "$bench" --ingest "$private/$1" "$private/$1_task" >/dev/null
  "$bench" --rebuild "$private/$1_task" | tee -a "${REBUILD_MEMORY_LOG:-/dev/null}" | sed -n 's/^peak_rss_kib //p'
}

rows=$((mib * 1024 * 1024 / 1100))
make_cluster empty 0
make_cluster large "$rows"
echo "large table: $(du -sm "$private/large/base" | cut -f1) MiB in base/"
empty_kib=$(peak empty)
large_kib=$(peak large)
echo "peak RSS of the rebuild: empty table ${empty_kib} KiB, large table ${large_kib} KiB"
if ((large_kib - empty_kib > 32 * 1024)); then
  echo "FAIL: the large table costs $(((large_kib - empty_kib) / 1024)) MiB more" >&2
  exit 1
fi
echo "ok: within 32 MiB"
