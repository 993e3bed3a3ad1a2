#!/usr/bin/env bash
# Idle memory of QuarixServer after start-up, and "/api/status" throughput and
# latency at 50 concurrent connections (wrk), each against a peer measured in
# the same run: a bare HTTP server of the same library answering a fixed reply.
#   usage: bench/server/status_bench.sh [BUILD_DIR]   (a Release build is best)
# Everything stays on loopback. Exits non-zero only when it could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
if [ ! -x "$build/bin/QuarixServer" ] || [ ! -x "$build/bin/status_peer" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target QuarixServer status_peer >/dev/null
fi
command -v wrk >/dev/null || { echo "status_bench: wrk is missing (scripts/setup installs it)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
wait_up() { for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$1/api/status" && return 0; sleep 0.05; done; return 1; }

run_dir="$(mktemp -d)"
cp examples/qx-core-tun.json "$run_dir/"
qx_port=$(free_port)
peer_port=$(free_port)
QX_DNS_UPSTREAMS=127.0.0.1:9 QX_CHECK_URLS=http://127.0.0.1:9/generate_204 QX_PROBE_URLS=http://127.0.0.1:9/success.txt \
  "$build/bin/QuarixServer" -root "$run_dir" -addr "127.0.0.1:$qx_port" 2>/dev/null &
qx=$!
"$build/bin/status_peer" "$peer_port" &
peer=$!
trap 'kill $qx $peer 2>/dev/null; rm -rf "$run_dir"' EXIT
wait_up "$qx_port"; wait_up "$peer_port"
sleep 1
qx_idle=$(rss_kib $qx); peer_idle=$(rss_kib $peer)

measure() {  # port -> "rps p50_ms p99_ms"
  wrk -t2 -c50 -d"${BENCH_SECONDS:-8}"s --latency "http://127.0.0.1:$1/api/status" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec/ {rps=$2} /^ +50%/ {p50=ms($2)} /^ +99%/ {p99=ms($2)}
    END {printf "%.0f %.3f %.3f\n", rps, p50, p99}'
}
read -r qx_rps qx_p50 qx_p99 < <(measure "$qx_port")
read -r peer_rps peer_p50 peer_p99 < <(measure "$peer_port")
qx_after=$(rss_kib $qx)

printf '\n%-28s %14s %14s %10s\n' "figure" "QuarixServer" "bare server" "ratio"
printf '%-28s %14s %14s %10.2f\n' "idle RSS (MiB)" "$(awk "BEGIN{printf \"%.2f\", $qx_idle/1024}")" \
  "$(awk "BEGIN{printf \"%.2f\", $peer_idle/1024}")" "$(awk "BEGIN{print $qx_idle/$peer_idle}")"
printf '%-28s %14s %14s %10.2f\n' "/api/status req/s" "$qx_rps" "$peer_rps" "$(awk "BEGIN{print $qx_rps/$peer_rps}")"
printf '%-28s %14s %14s %10.2f\n' "p50 latency (ms)" "$qx_p50" "$peer_p50" "$(awk "BEGIN{print ($peer_p50>0)?$qx_p50/$peer_p50:0}")"
printf '%-28s %14s %14s %10.2f\n' "p99 latency (ms)" "$qx_p99" "$peer_p99" "$(awk "BEGIN{print ($peer_p99>0)?$qx_p99/$peer_p99:0}")"
printf '%-28s %14s\n' "RSS after load (MiB)" "$(awk "BEGIN{printf \"%.2f\", $qx_after/1024}")"
echo "conditions: wrk -t2 -c50, ${BENCH_SECONDS:-8}s each, loopback, $(nproc) cores; goals: idle RSS <= 8 MiB, p99 <= 5 ms"
