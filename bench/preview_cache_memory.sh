#!/usr/bin/env bash
# preview_cache_memory.sh <optimized build tree>
# The preview cache's source fingerprint streams its rows: fingerprints stores of 100,000 and
# 1,000,000 cat_filenode_page rows, each in a process of its own, and fails when the large
# store's peak RSS exceeds the small one's by more than 16 MiB. Run by hand.
set -euo pipefail
tree=$(cd "${1:?usage: preview_cache_memory.sh <build tree>}" && pwd)
bench="$tree/bench/preview_cache_bench"
[[ -x $bench ]] || { echo "no $bench" >&2; exit 2; }
work=$(mktemp -d /tmp/varnholt_fpmem.XXXXXX)
trap 'rm -rf "$work"' EXIT
peak() {
  "$bench" --fill "$work/$1" "$1"
  "$bench" --fingerprint "$work/$1" | awk '/^peak_rss_kib/ {print $2}'
}
small=$(peak 100000)
large=$(peak 1000000)
echo "peak RSS: 100,000 rows ${small} KiB, 1,000,000 rows ${large} KiB"
if (( large - small > 16384 )); then
  echo "the fingerprint's memory grows with the rows" >&2
  exit 1
fi
