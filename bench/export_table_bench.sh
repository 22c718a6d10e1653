#!/usr/bin/env bash
# export_table_bench.sh <build tree>: on copies of the row_limit fixture cluster, times the
# server's own COPY at_cap TO STDOUT written to a file (best of three), then runs
# export_table_bench (the engine's end-to-end export of the same table) and prints the ratio.
# With VARNHOLT_BENCH_CPUS (e.g. 2,3) the server, the client and the bench run pinned to those
# CPUs. The server listens only on a Unix socket in a private folder and is always stopped.
# By hand.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$1" && pwd)
bin=$("$here/../tools/pg16/install.sh" --print)
source_data="$tree/fixtures/pg16/row_limit/data"
private=$(mktemp -d /tmp/varnholt_exportbench.XXXXXX)
chmod 755 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then as_pg=(runuser -u varnholt_pg --); fi
running=
cleanup() {
  [[ -z $running ]] || "${as_pg[@]}" "$bin/pg_ctl" -D "$running" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cp -r "$source_data" "$private/engine_copy"
cp -r "$source_data" "$private/server_copy"
chmod 700 "$private/server_copy"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$private"
pin=()
[[ -z ${VARNHOLT_BENCH_CPUS:-} ]] || pin=(taskset -c "$VARNHOLT_BENCH_CPUS")
${pin[@]+"${pin[@]}"} "${as_pg[@]}" "$bin/pg_ctl" -D "$private/server_copy" -l "$private/server.log" -w -t 60 \
  -o "-k $private -c listen_addresses='' -c autovacuum=off" start >/dev/null
running="$private/server_copy"
best=
for run in 1 2 3; do
  start=$(date +%s%N)
  ${pin[@]+"${pin[@]}"} psql -X -q -h "$private" -U postgres -d fixture -c "copy at_cap to stdout" > "$private/copy.out"
  sync "$private/copy.out"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [[ -z $best ]] || (( ms < best )); then best=$ms; fi
done
"${as_pg[@]}" "$bin/pg_ctl" -D "$private/server_copy" -m fast -w stop >/dev/null
running=
echo "server COPY at_cap TO STDOUT > file: ${best} ms (best of 3)"
out=$(ZEDIZ_BENCH_CLUSTER="$private/engine_copy" ${pin[@]+"${pin[@]}"} "$tree/bench/export_table_bench" 2>&1)
echo "$out"
engine=$(echo "$out" | awk '/BM_ExportTableEndToEnd/ {print $2; exit}')
awk "BEGIN{printf \"engine / server: %.2f, ratio (server / engine): %.2f\n\", $engine / $best, $best / $engine}"
