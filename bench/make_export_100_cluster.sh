#!/usr/bin/env bash
# make_export_100_cluster.sh <build folder>
# Builds the cluster of the list export benchmarks under <build>/bench_fixtures/export_100
# (data/, oracle/ as tools/pg16/build_one_cluster.sh makes them): 100 user tables of 2,000
# rows each in database bench. Not a CTest fixture: run it by hand before export_v3_bench; it
# is kept until removed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: make_export_100_cluster.sh <build folder>}" && pwd)
out=$build/bench_fixtures
mkdir -p "$out"
script=$(mktemp --suffix=.sql)
trap 'rm -f "$script"' EXIT
{
  echo "-- 100 user tables of 2,000 rows in database bench, for the list export benchmarks."
  echo "-- server: 16"
  echo "-- stop: fast"
  echo "create database bench;"
  echo "\\c bench"
  echo "select format('create table t_%s (id int4, label text, amount numeric(12,2), at date)', i) from generate_series(1, 100) i \\gexec"
  echo "select format('insert into t_%s select g, ''row '' || g, g * 1.25, date ''2024-01-01'' + g from generate_series(1, 2000) g', i) from generate_series(1, 100) i \\gexec"
  echo "vacuum freeze;"
  echo "checkpoint;"
} >"$script"
cp "$script" "$out/export_100.sql"
"$here/../tools/pg16/install.sh" >/dev/null
"$here/../tools/pg16/build_one_cluster.sh" "$out/export_100.sql" "$out/export_100"
