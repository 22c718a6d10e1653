#!/bin/sh
# Builds an ext4 image of a stopped cluster's data directory without root (mke2fs -d) and
# writes its placement oracle: one line per regular file, "<relative path>\t<fs blocks...>",
# the 4096-byte file-system blocks of the file in file order as debugfs lists them.
#
# usage: build_ext4_image.sh <data dir> <image> <size, e.g. 256M> <placement tsv>
set -eu
data=$1
image=$2
size=$3
placement=$4

rm -f "$image" "$placement"
mke2fs -q -F -t ext4 -b 4096 -d "$data" "$image" "$size" >/dev/null

commands=$(mktemp)
trap 'rm -f "$commands"' EXIT
(cd "$data" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) | while IFS= read -r file; do
    printf 'blocks "/%s"\n' "$file"
done >"$commands"

# debugfs echoes each command as "debugfs: <command>" before its answer.
debugfs -f "$commands" "$image" 2>/dev/null | awk '
    /^debugfs: blocks / { if (name != "") print name "\t" list; name = substr($0, 18); gsub(/"/, "", name);
                          sub(/^\//, "", name); list = ""; next }
    { for (i = 1; i <= NF; i++) list = (list == "" ? $i : list " " $i) }
    END { if (name != "") print name "\t" list }' >"$placement"
