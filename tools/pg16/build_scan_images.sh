#!/usr/bin/env bash
# build_scan_images.sh <pg16 fixture folder> <output folder>
# Disk images of the stopped clusters scan_source and scan_source_crash (with their pg_wal)
# for the scan stages' tests, into <output>/ (no root needed):
#   clean.img, crash.img  ext4 (4 KiB blocks) made of each data directory; *.placement lists
#                         where every file's blocks lie (tools/scan/build_ext4_image.sh)
#   deleted.img           clean.img after debugfs removed one user table's files (their
#                         blocks stay in free space); deleted.removed names them
#   noise.img             random bytes (fixed seed) holding one relation file at sectors 7 and
#                         8195, a torn copy of one block (its second 4 KiB half another
#                         block's) at sector 20001, and the WAL segments from sector 40001;
#                         noise.layout says which files
#   vmdk/<layout>.vmdk    clean.img in every layout qemu-img writes, and cut.vmdk: the
#                         monolithicSparse one truncated in its middle
#   vmdk/gd_far, gde_far  33 MiB monolithicSparse disks (two grain tables) holding heap_rows'
#                         pages at 1 MiB (first table) and 32 MiB + 128 KiB (second table):
#                         gd_far with both grain directory offsets at sector 2^50, gde_far
#                         with the second entry of its grain directory 0xFFFFFFF0
#   dropped.img           ext4 of the dropped cluster; its copy lost_heap.aside of the
#                         dropped table's heap is then removed (blocks left in free space)
#   walcopy.img           ext4 of the walcopy cluster; its older WAL segment copy
#                         wal_segment.aside is then removed (blocks left in free space)
#   walcopy_nocopy.img    ext4 of the same data folder without the copy
#   crossupd.img          ext4 of the crossupd cluster
# Every image is left read-only. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
pg=${1:?usage: build_scan_images.sh <pg16 fixture folder> <output folder>}
out=${2:?usage: build_scan_images.sh <pg16 fixture folder> <output folder>}
clean_data=$pg/scan_source/data
crash_data=$pg/scan_source_crash/data
[[ -d $clean_data && -d $crash_data ]] || { echo "scan_source clusters missing under $pg" >&2; exit 1; }
for cluster in dropped walcopy crossupd; do
  [[ -d $pg/$cluster/data ]] || { echo "cluster $cluster missing under $pg" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/vmdk"
"$root/tools/scan/build_ext4_image.sh" "$clean_data" "$out/clean.img" 256M "$out/clean.placement"
"$root/tools/scan/build_ext4_image.sh" "$crash_data" "$out/crash.img" 256M "$out/crash.placement"

# The user table heap_rows of database "scan": its file path from the oracle.
oracle=$pg/scan_source/oracle
db=$(awk -F'\t' '$2 == "scan" { print $1 }' "$oracle/databases.tsv")
table=$(awk -F'\t' '$3 == "heap_rows" && $2 == "public" { print $7 }' "$oracle/$db/relations.tsv")
[[ -n $table && -f $clean_data/$table ]] || { echo "heap_rows not found in the oracle" >&2; exit 1; }

cp "$out/clean.img" "$out/deleted.img"
: >"$out/deleted.removed"
for file in "$clean_data/$table" "$clean_data/${table}"_* "$clean_data/${table}".[0-9]*; do
  [[ -f $file ]] || continue
  relative=${file#"$clean_data"/}
  debugfs -w -R "rm /$relative" "$out/deleted.img" >/dev/null 2>&1
  echo "$relative" >>"$out/deleted.removed"
done
# The removed files are gone from the file system, their blocks not overwritten.
while IFS= read -r relative; do
  if debugfs -R "stat /$relative" "$out/deleted.img" 2>/dev/null | grep -q '^Inode:'; then
    echo "debugfs did not remove $relative" >&2
    exit 1
  fi
done <"$out/deleted.removed"

# remove_from_image <image> <relative path>: debugfs removes the file; its blocks stay.
remove_from_image() {
  debugfs -w -R "rm /$2" "$1" >/dev/null 2>&1
  if debugfs -R "stat /$2" "$1" 2>/dev/null | grep -q '^Inode:'; then
    echo "debugfs did not remove $2 from $1" >&2
    exit 1
  fi
}
"$root/tools/scan/build_ext4_image.sh" "$pg/dropped/data" "$out/dropped.img" 96M "$out/dropped.placement"
remove_from_image "$out/dropped.img" lost_heap.aside
"$root/tools/scan/build_ext4_image.sh" "$pg/walcopy/data" "$out/walcopy.img" 96M "$out/walcopy.placement"
remove_from_image "$out/walcopy.img" wal_segment.aside
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cp -a "$pg/walcopy/data" "$staging/data"
rm "$staging/data/wal_segment.aside"
"$root/tools/scan/build_ext4_image.sh" "$staging/data" "$out/walcopy_nocopy.img" 96M "$out/walcopy_nocopy.placement"
rm -rf "$staging/data"
"$root/tools/scan/build_ext4_image.sh" "$pg/crossupd/data" "$out/crossupd.img" 96M "$out/crossupd.placement"

# noise.img: 64 MiB of random bytes from a fixed seed, then the pages written over them.
python3 - "$out/noise.img" "$clean_data" "$table" <<'PY'
import os, random, sys
image, data, table = sys.argv[1], sys.argv[2], sys.argv[3]
rng = random.Random(20261226)
size = 64 << 20
buf = bytearray(rng.getrandbits(8 * size).to_bytes(size, "little"))
relation = open(os.path.join(data, table), "rb").read()
assert len(relation) >= 2 * 8192 and 7 * 512 + len(relation) <= 8195 * 512
def put(sector, data_bytes):
    buf[sector * 512:sector * 512 + len(data_bytes)] = data_bytes
put(7, relation)
put(8195, relation)
put(20001, relation[:4096] + relation[8192 + 4096:2 * 8192])
wal = os.path.join(data, "pg_wal")
sector = 40001
segments = sorted(n for n in os.listdir(wal) if len(n) == 24)
for name in segments:
    seg = open(os.path.join(wal, name), "rb").read()
    if sector * 512 + len(seg) > size:
        break
    put(sector, seg)
    sector += len(seg) // 512
open(image, "wb").write(buf)
with open(image.replace(".img", ".layout"), "w") as f:
    f.write("relation\t%s\t7\t8195\n" % table)
    f.write("torn\t%s\t20001\t0\t1\n" % table)
    f.write("wal\t40001\t%s\n" % " ".join(segments))
PY

if command -v qemu-img >/dev/null; then
  for layout in monolithicSparse monolithicFlat twoGbMaxExtentSparse twoGbMaxExtentFlat; do
    mkdir -p "$out/vmdk/$layout"
    qemu-img convert -f raw -O vmdk -o subformat=$layout "$out/clean.img" "$out/vmdk/$layout/disk.vmdk"
  done
  mkdir -p "$out/vmdk/cut"
  cp "$out/vmdk/monolithicSparse/disk.vmdk" "$out/vmdk/cut/disk.vmdk"
  truncate -s $(($(stat -c %s "$out/vmdk/cut/disk.vmdk") / 2)) "$out/vmdk/cut/disk.vmdk"

  # Two grain tables of 32 MiB each (qemu-img: 64 KiB grains, 512 entries a table), the
  # relation's pages in both; then the header or the directory broken in place.
  two_tables=$staging/two_tables.raw
  truncate -s 33M "$two_tables"
  dd if="$clean_data/$table" of="$two_tables" bs=1M seek=1 conv=notrunc status=none
  dd if="$clean_data/$table" of="$two_tables" bs=128K seek=257 conv=notrunc status=none
  for broken in gd_far gde_far; do
    mkdir -p "$out/vmdk/$broken"
    qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse "$two_tables" "$out/vmdk/$broken/disk.vmdk"
  done
  python3 - "$out/vmdk/gd_far/disk.vmdk" "$out/vmdk/gde_far/disk.vmdk" <<'PY'
import struct, sys
far, entry = sys.argv[1], sys.argv[2]
with open(far, "r+b") as f:
    header = bytearray(f.read(512))
    assert header[:4] == b"KDMV"
    struct.pack_into("<QQ", header, 48, 1 << 50, 1 << 50)  # redundant and primary directory
    f.seek(0)
    f.write(header)
with open(entry, "r+b") as f:
    header = f.read(512)
    directory = struct.unpack_from("<Q", header, 56)[0]
    f.seek(directory * 512 + 4)
    assert struct.unpack("<I", f.read(4))[0] != 0, "the second grain table must exist"
    f.seek(directory * 512 + 4)
    f.write(struct.pack("<I", 0xFFFFFFF0))
PY
  rm -f "$two_tables"
fi
find "$out" -type f -exec chmod a-w {} +
echo "scan images: ok"
