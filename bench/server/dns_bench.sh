#!/usr/bin/env bash
# The local DNS forwarder against asking its upstream directly (queries/s,
# p50/p99 latency), and the answer time with a silent first upstream.
#   usage: bench/server/dns_bench.sh [BUILD_DIR] [SECONDS_PER_FIGURE]   (a Release build is best)
# Everything stays on loopback. Exits non-zero only when it could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
if [ ! -x "$build/bin/dns_bench" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target dns_bench >/dev/null
fi
"$build/bin/dns_bench" "${2:-4}"
