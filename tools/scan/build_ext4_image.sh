#!/bin/sh
# Builds an ext4 image of a stopped cluster's data directory without root (mke2fs -d) and
# writes its placement oracle: one line per regular file, "<relative path>\t<l:p ...>", one
# "l:p" pair per 4096-byte file block l that is stored at file-system block p, from the leaf
# extents debugfs lists. Holes and unwritten extents (both read as zeros) have no pair.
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
    printf 'ex "/%s"\n' "$file"
done >"$commands"

# debugfs echoes each command as "debugfs: <command>" before its answer. A leaf extent line:
# "<level>/ <max> <n>/ <count> <first> - <last> <physical> - <physical last> <length> [flags]".
debugfs -f "$commands" "$image" 2>/dev/null | awk '
    /^debugfs: ex / { if (name != "") print name "\t" list; name = substr($0, 14); gsub(/"/, "", name);
                      sub(/^\//, "", name); list = ""; next }
    $1 ~ /^[0-9]+\/$/ && $1 + 0 == $2 + 0 && $6 == "-" && $9 == "-" && NF == 11 {
        for (l = $5; l <= $7; l++) { pair = l ":" ($8 + l - $5); list = (list == "" ? pair : list " " pair) }
    }
    END { if (name != "") print name "\t" list }' >"$placement"
