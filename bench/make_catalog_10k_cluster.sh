#!/usr/bin/env bash
# make_catalog_10k_cluster.sh <build folder>
# Builds the 10,000-table cluster of the catalog benchmarks under <build>/bench_fixtures/
# catalog_10k (data/, oracle/ as tools/pg16/build_one_cluster.sh makes them). Not a CTest
# fixture: run it by hand before the benchmarks; it is kept until removed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: make_catalog_10k_cluster.sh <build folder>}" && pwd)
out=$build/bench_fixtures
mkdir -p "$out"
script=$(mktemp --suffix=.sql)
trap 'rm -f "$script"' EXIT
{
  echo "-- 10,000 user tables of six columns in database bench, for the catalog benchmarks."
  echo "-- server: 16"
  echo "-- stop: fast"
  echo "create database bench;"
  echo "\\c bench"
  echo "select format('create table t_%s (id int4, a int8, b bool, c date, d float8, e int2)', i) from generate_series(1, 10000) i \\gexec"
  echo "checkpoint;"
} >"$script"
cp "$script" "$out/catalog_10k.sql"
"$here/../tools/pg16/install.sh" >/dev/null
"$here/../tools/pg16/build_one_cluster.sh" "$out/catalog_10k.sql" "$out/catalog_10k"
