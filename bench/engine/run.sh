#!/bin/sh
# Builds the engine benchmark without sanitizers and runs it against microsocks.
#   bench/engine/run.sh [build-dir] [engine_vs_microsocks options]
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$src/build-bench"}
[ $# -gt 0 ] && shift
command -v microsocks >/dev/null || { echo "microsocks is not installed" >&2; exit 1; }
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
cmake --build "$build" --target engine_vs_microsocks -j2 >/dev/null
"$build/bin/engine_vs_microsocks" "$@"
