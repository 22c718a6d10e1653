#!/usr/bin/env bash
# Sets up the machine (tools/setup.sh), builds the desktop program and its app library in the
# optimized tree, and starts <tree>/bin/varnholt_desktop on the current display. Arguments
# are passed to the program.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/tools/setup.sh"

tree=${VARNHOLT_TREE:-$root/build/release}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$tree" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$tree" -j "$(nproc)" --target varnholt_desktop app varnholt_core
exec "$tree/bin/varnholt_desktop" "$@"
