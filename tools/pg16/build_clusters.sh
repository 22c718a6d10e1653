#!/usr/bin/env bash
# build_clusters.sh <output folder> [name...]
# Builds the PostgreSQL fixture clusters described by tests/fixtures/pg16/*.sql (all of
# them, or the named ones) side by side, each into <output>/<name>/ (see README.md).
# Exits non-zero when any cluster failed; its log is <output>/<name>.log.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: build_clusters.sh <output folder> [name...]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)

if (($#)); then
  scripts=()
  for name in "$@"; do scripts+=("$root/tests/fixtures/pg16/$name.sql"); done
else
  mapfile -t scripts < <(find "$root/tests/fixtures/pg16" -maxdepth 1 -name '*.sql' | sort)
fi

# The server refuses to run as root: as root, every server-side step runs as this
# unprivileged system user, created when missing.
pg_user=varnholt_pg
if [[ $(id -u) -eq 0 ]] && ! id -u "$pg_user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$pg_user"
fi

"$here/install.sh" >/dev/null
pids=()
names=()
for script in "${scripts[@]}"; do
  [[ -f $script ]] || { echo "no cluster script $script" >&2; exit 1; }
  name=$(basename "$script" .sql)
  "$here/build_one_cluster.sh" "$script" "$out/$name" >"$out/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
done
trap 'kill "${pids[@]}" 2>/dev/null; exit 1' INT TERM HUP
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "pg16 cluster ${names[$i]}: FAILED (log: $out/${names[$i]}.log)" >&2
    tail -n 30 "$out/${names[$i]}.log" >&2
    failed=1
  fi
done
exit $failed
