#!/usr/bin/env bash
# build_one_cluster.sh <script.sql> <destination folder>
# Builds one fixture cluster from its script (header and sections: README.md), stops it,
# copies it to <destination>/data and captures the oracles into <destination>/oracle from a
# disposable second copy, so that nothing the oracle queries do can reach the fixture.
# The servers listen only on a Unix socket in a private folder and are always stopped.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dest=$2
name=$(basename "$script" .sql)

header() {  # header <key>: the values of "-- key: value" lines before the first SQL line
  sed -n '/^--/!q; s/^-- *'"$1"': *//p' "$script"
}
server=$(header server)
server=${server:-16}
stop_mode=$(header stop)
stop_mode=${stop_mode:-fast}
initdb_opts=$(header initdb)
case $server in
  16) bin=$("$here/install.sh" --print) ;;
  15) bin=/usr/lib/postgresql/15/bin ;;
  *) echo "unknown server version '$server'" >&2; exit 1 ;;
esac
[[ -x $bin/postgres ]] || { echo "no PostgreSQL $server server at $bin" >&2; exit 1; }
case $stop_mode in fast | immediate | crash) ;; *) echo "unknown stop mode '$stop_mode'" >&2; exit 1 ;; esac

# The build part of the script runs against the fixture; what follows "-- @oracle" runs
# against the disposable copy, in the oracle folder. Stop mode "crash" also has a part
# "-- @background" (left open on its own connection when the server crashes) and a part
# "-- @after_restart" (run after crash recovery, before the final fast stop).
build_sql=$(mktemp)
oracle_sql=$(mktemp)
background_sql=$(mktemp)
after_restart_sql=$(mktemp)
awk -v b="$build_sql" -v o="$oracle_sql" -v g="$background_sql" -v a="$after_restart_sql" \
  'BEGIN{f=b} /^-- *@oracle *$/{f=o; next} /^-- *@background *$/{f=g; next}
   /^-- *@after_restart *$/{f=a; next} {print > f}' "$script"

private=$(mktemp -d /tmp/varnholt_pg16.XXXXXX)
chmod 700 "$private"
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
  [[ -z ${background_pid:-} ]] || kill "$background_pid" 2>/dev/null || true
  rm -rf "$private" "$build_sql" "$oracle_sql" "$background_sql" "$after_restart_sql"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP  # a signal also leaves through cleanup

server_settings() {  # common settings plus the script's "-- setting:" lines
  cat <<CONF
listen_addresses = ''
unix_socket_directories = '$private'
unix_socket_permissions = 0700
port = 5432
autovacuum = off
fsync = off
max_connections = 20
shared_buffers = 16MB
checkpoint_timeout = 1h
log_min_messages = warning
lc_messages = 'C'
CONF
  header setting
}

start_server() {  # start_server <data folder>
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -l "$1.log" -w -t 60 -o "-k $private" start >/dev/null
  running+=("$1")
}
stop_server() {  # stop_server <data folder> <mode>
  "${as_pg[@]}" "$bin/pg_ctl" -D "$1" -m "$2" -w -t 60 stop >/dev/null
  running=("${running[@]/$1/}")
}
sql() {  # sql <database> [psql args...]: runs psql against the server in the private folder
  local db=$1
  shift
  psql -X -q -v ON_ERROR_STOP=1 -h "$private" -p 5432 -U postgres -d "$db" "$@"
}

# 1. The fixture cluster, built by the script.
data=$private/data
# shellcheck disable=SC2086 # initdb options are words by design
"${as_pg[@]}" "$bin/initdb" -D "$data" -U postgres -A trust --locale=C --encoding=UTF8 \
  --no-sync --no-instructions $initdb_opts >/dev/null
server_settings >>"$data/postgresql.conf"
start_server "$data"
sql postgres -f "$build_sql"
if [[ $stop_mode == crash ]]; then
  # The background part runs on its own connection, fed through a FIFO that stays open, so
  # its last transaction is still open (idle in transaction) when the server is killed. The
  # part ends with "set application_name = 'crash_ready'" to say it has run whole.
  mkfifo "$private/background.fifo"
  sql postgres -f "$private/background.fifo" >"$private/background.log" 2>&1 &
  background_pid=$!
  exec {background_fd}>"$private/background.fifo"
  cat "$background_sql" >&"$background_fd"
  ready=0
  for _ in $(seq 600); do
    ready=$(sql postgres -Atc "select count(*) from pg_stat_activity where application_name = 'crash_ready' and state = 'idle in transaction'")
    [[ $ready == 1 ]] && break
    kill -0 "$background_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ $ready == 1 ]] || { cat "$private/background.log" >&2; echo "background part never became ready" >&2; exit 1; }
  # A checkpoint writes the open transaction's pages and WAL, so the crash leaves them behind.
  sql postgres -c checkpoint
  stop_server "$data" immediate
  exec {background_fd}>&-
  wait "$background_pid" || true
  background_pid=
  start_server "$data"  # crash recovery
  sql postgres -f "$after_restart_sql"
  wal_insert_end=$(sql postgres -Atc "select pg_current_wal_insert_lsn()")
  stop_server "$data" fast
  stop_mode=fast
  crash_restart=1
else
  wal_insert_end=$(sql postgres -Atc "select pg_current_wal_insert_lsn()")
  stop_server "$data" "$stop_mode"
  crash_restart=0
fi

# 2. The copy in the build tree, never touched by a server.
rm -rf "$dest.tmp" "$dest"
mkdir -p "$dest.tmp/oracle"
cp -r "$data" "$dest.tmp/data"
rm -f "$dest.tmp/data/postmaster.opts"
chmod -R go+rX "$dest.tmp"
# 3. Oracles from a disposable copy of the stopped fixture.
scratch=$private/scratch
cp -r "$dest.tmp/data" "$scratch"
[[ ${#as_pg[@]} -eq 0 ]] || chown -R varnholt_pg "$scratch"
chmod 700 "$scratch"
{ server_settings; echo "wal_keep_size = '1GB'"; } >>"$scratch/postgresql.conf"
start_server "$scratch"
export PGOPTIONS="-c TimeZone=UTC -c extra_float_digits=1"
# Before anything else runs, the copy's control file is the fixture's (a clean start writes
# no checkpoint; after an immediate stop the insert position read before the stop is used).
sql postgres -c "copy (select * from pg_control_system(), pg_control_checkpoint()) to stdout with (format csv, header)" >"$dest.tmp/oracle/control.csv"
if [[ $stop_mode == fast ]]; then
  # The shutdown checkpoint is the last record a fast stop writes.
  wal_end=$(sql postgres -Atc "select checkpoint_lsn from pg_control_checkpoint()")
  wal_end_inclusive=1
else
  wal_end=$wal_insert_end
  wal_end_inclusive=0
fi
cat >"$dest.tmp/meta.env" <<META
name=$name
server=$server
stop=$stop_mode
initdb=$initdb_opts
wal_end=$wal_end
wal_end_inclusive=$wal_end_inclusive
crash_restart=$crash_restart
META

# pg_database as the fixture holds it, before opening template0 gives its row a new version.
sql postgres -c "copy (select ctid, oid::text, datname::text, datdba::text, encoding::text, datlocprovider::text, datistemplate::text, datallowconn::text, datconnlimit::text, datfrozenxid::text, datminmxid::text, dattablespace::text from pg_database order by ctid) to stdout" >"$dest.tmp/oracle/catalog_database.tsv"
sql postgres -c "update pg_database set datallowconn = true where datname = 'template0'"
# The heap oracles read the fixture's bytes from the stopped original inside the private
# folder (the build tree's copy holds the same bytes), so the server's user needs no access to
# the build tree and no fourth copy of the cluster takes disk space.
fixture_data=$data
oracle=$dest.tmp/oracle
sql postgres -c "copy (select oid, datname from pg_database order by oid) to stdout" >"$oracle/databases.tsv"
while IFS=$'\t' read -r dboid dbname; do
  mkdir -p "$oracle/$dboid"
  sql "$dbname" -v fixture="$fixture_data" -v out="$oracle/$dboid" -f "$here/oracle_database.sql"
done <"$oracle/databases.tsv"
if [[ $server == 16 ]]; then
  sql postgres -v fixture="$fixture_data" -v out="$oracle" -v wal_end="$wal_end" \
    -v wal_end_inclusive="$wal_end_inclusive" -f "$here/oracle_wal.sql"
fi
(cd "$oracle" && sql postgres -f "$oracle_sql")
stop_server "$scratch" fast

mv "$dest.tmp" "$dest"
echo "cluster $name: ok"
