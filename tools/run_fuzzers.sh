#!/usr/bin/env bash
# run_fuzzers.sh <fuzz build tree> <seconds>: runs every *_fuzz target side by side for the
# given time, each with its own corpus (seeded from tests/fuzz/seeds/<target>/ when present).
# Exits non-zero when any target crashed, leaked or hit a sanitizer report, or has no input
# size below.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tree=$1
seconds=$2

# Largest input of each target (libFuzzer's -max_len; its default of 4 KiB is smaller than
# most of these formats). Sized to what the format holds, plus the bytes a target takes for
# its own choices (a raw size, a type label).
declare -A max_len=(
  [catalog_tuple_decode_fuzz]=8192           # one catalog tuple, at most a page
  [classify_tuple_visibility_fuzz]=8192      # choices, then one tuple header and its data
  [check_catalog_page_fuzz]=16384            # pages of 8192 bytes, and longer buffers
  [decode_explicit_pair_pages_fuzz]=32768     # four heap pages
  [decode_datum_text_fuzz]=$((1048576 + 2))  # a data area with values up to 1 MiB
  [decode_wal_buffer_fuzz]=32768             # a few WAL pages
  [jsonb_text_fuzz]=1048576                  # jsonb bodies up to 1 MiB
  [lz4_decompress_exact_fuzz]=$((1048576 + 4))   # TOAST values up to 1 MiB
  [numeric_text_fuzz]=131072                 # the largest numeric body, about 72 KiB
  [parse_create_table_statements_fuzz]=65536  # DDL texts of a few tables
  [parse_export_manifest_fuzz]=65536         # manifests of a few hundred tables
  [parse_pg16_relmap_fuzz]=1024              # 524-byte maps, and other lengths
  [parse_table_id_fuzz]=256                  # "db_<oid>__rel_<oid>" and near misses
  [pglz_decompress_exact_fuzz]=$((1048576 + 4))  # TOAST values up to 1 MiB
  [read_pg16_control_file_fuzz]=8192         # the control file's 8192 bytes
  [s2b_relation_sets_fuzz]=4096              # about a thousand assignments of a rescue pool
  [s2b_catalog_page_rows_fuzz]=24576         # three pages of one relation set
  [s2a_wal_evidence_fuzz]=65536              # eight WAL or relation pages
  [sparse_vmdk_fuzz]=262144                  # header, descriptor, tables and a few grains
  [tuple_walk_exact_fuzz]=$((8192 + 64))     # labels, then one tuple of at most a page
  [vmdk_descriptor_fuzz]=65536               # descriptor texts
)

mapfile -t targets < <(find "$tree/tests" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
for t in "${targets[@]}"; do
  if [[ -z "${max_len[$(basename "$t")]:-}" ]]; then
    echo "fuzz $(basename "$t"): no max_len in tools/run_fuzzers.sh"
    exit 1
  fi
done
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$tree/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$root/tests/fuzz/seeds/$name" ]] && seeds=("$root/tests/fuzz/seeds/$name")
  "$t" -max_total_time="$seconds" -max_len="${max_len[$name]}" -rss_limit_mb=2048 \
    -print_final_stats=0 \
    -artifact_prefix="$tree/corpus/$name-" "$corpus" "${seeds[@]}" >"$tree/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$tree/$name.log"
    failed=1
  fi
done
exit $failed
