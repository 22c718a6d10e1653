#!/usr/bin/env bash
# catalog_server_copy.sh <cluster folder> <database> <runs>
# The server's own reading of its catalog, as the peer of the catalog decoding benchmark:
# restarts a disposable copy of <cluster folder>/data, then times
# COPY (SELECT * FROM pg_attribute) TO '/dev/null' and the same for pg_class in <database>,
# <runs> times each. Prints "<pg_attribute rows> <pg_class rows> <best seconds of the two
# COPYs together>". The copy listens only on a Unix socket in a private folder and is always
# stopped; as root the server runs as the unprivileged user varnholt_pg.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cluster=$1
database=$2
runs=${3:-5}
bin=$("$here/../tools/pg16/install.sh" --print)
private=$(mktemp -d /tmp/varnholt_bench_pg.XXXXXX)
chmod 700 "$private"
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown varnholt_pg "$private"
  as_pg=(runuser -u varnholt_pg --)
fi
data=$private/data
cleanup() {
  "${as_pg[@]}" "$bin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$private"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cp -r "$cluster/data" "$data"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$data"
chmod 700 "$data"
cat >>"$data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$private'
unix_socket_permissions = 0700
port = 5432
autovacuum = off
shared_buffers = 128MB
CONF
"${as_pg[@]}" "$bin/pg_ctl" -D "$data" -l "$private/log" -w -t 60 start >/dev/null
sql() { psql -X -q -v ON_ERROR_STOP=1 -h "$private" -p 5432 -U postgres -d "$database" "$@"; }
attributes=$(sql -Atc "select count(*) from pg_attribute")
classes=$(sql -Atc "select count(*) from pg_class")
# One warm-up pass reads the catalog into shared buffers; then the best of <runs>.
best=
for ((i = 0; i <= runs; i++)); do
  ms=$( { echo '\timing on'
          echo "copy (select * from pg_attribute) to '/dev/null';"
          echo "copy (select * from pg_class) to '/dev/null';"; } | sql 2>&1 |
        sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | awk '{s += $1} END {print s}')
  if ((i > 0)) && { [[ -z $best ]] || awk -v a="$ms" -v b="$best" 'BEGIN{exit !(a < b)}'; }; then
    best=$ms
  fi
done
echo "$attributes $classes $(awk -v m="$best" 'BEGIN{printf "%.6f", m / 1000}')"
