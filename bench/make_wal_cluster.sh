#!/usr/bin/env bash
# make_wal_cluster.sh <build folder> <MiB of WAL>
# Builds a cluster holding about that much WAL (heap inserts, updates and full-page images,
# no segment removed or recycled) under <build>/bench_fixtures/wal_<MiB>mib, for the S2a
# benchmark. Its oracle step times the server's own pg_get_wal_block_info over the whole WAL
# (oracle/server_block_info.tsv: milliseconds, block references). Not a CTest fixture: run
# it by hand before the benchmark; it is kept until removed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: make_wal_cluster.sh <build folder> <MiB>}" && pwd)
mib=${2:?usage: make_wal_cluster.sh <build folder> <MiB>}
[[ $mib =~ ^[0-9]+$ ]] || { echo "MiB must be a number" >&2; exit 1; }
out=$build/bench_fixtures
name=wal_${mib}mib
mkdir -p "$out"
{
  echo "-- About ${mib} MiB of WAL for the S2a benchmark."
  echo "-- server: 16"
  echo "-- setting: wal_keep_size = '8GB'"
  echo "-- setting: max_wal_size = '16GB'"
  echo "-- setting: min_wal_size = '16GB'"
  echo "-- stop: fast"
  echo "create database bench;"
  echo "\\c bench"
  echo "create table t (id int8 primary key, v text);"
  echo "select format('insert into t select g, repeat(md5(g::text), 4) from generate_series(%s, %s) g', i * 20000 + 1, (i + 1) * 20000)"
  echo "  from generate_series(0, ($mib * 1048576 / 20000 / 450)::int) i \\gexec"
  echo "checkpoint;"
  echo "-- @oracle"
  echo "create function pg_temp.timed() returns table(ms float8, refs int8) language plpgsql as \$\$"
  echo "declare t0 timestamptz := clock_timestamp(); begin"
  echo "  select count(*) into refs from pg_get_wal_block_info('0/1000000', pg_current_wal_lsn());"
  echo "  ms := extract(epoch from clock_timestamp() - t0) * 1000; return next; end \$\$;"
  echo "\\o server_block_info.tsv"
  echo "copy (select * from pg_temp.timed()) to stdout;"
  echo "\\o"
} >"$out/$name.sql"
"$here/../tools/pg16/install.sh" >/dev/null
"$here/../tools/pg16/build_one_cluster.sh" "$out/$name.sql" "$out/$name"
du -sh "$out/$name/data/pg_wal"
