#!/bin/sh
# The shared library's dynamic symbol table holds exactly the names of the interface:
# nm -D --defined-only <library> compared with the sorted list <expected>.
set -eu
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)
if [ "$actual" != "$(cat "$expected")" ]; then
    echo "exported symbols differ from $expected:" >&2
    printf '%s\n' "$actual" | diff "$expected" - >&2 || true
    exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) exports, as listed"
