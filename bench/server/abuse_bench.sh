#!/usr/bin/env bash
# The control APIs and the core's mixed inbound under abuse: many idle
# connections, request heads sent one byte a second, bodies at the limit from
# many clients, malformed requests (endless lines and headers, garbage, lying
# lengths), and for the mixed inbound 10,000 SOCKS handshakes that stop after
# the greeting. Meanwhile a well-behaved client keeps asking (a fresh
# connection every 100 ms): "/api/status" of QuarixServer, "/version" of the
# core's control API, a page through the mixed inbound. Its latency is given
# as a ratio against the same client with no abuse, measured in the same run;
# beside it the server's peak memory and threads and whether it survived.
#   usage: bench/server/abuse_bench.sh [BUILD_DIR]   (a Release build is best)
#   ABUSE_SECONDS=N measures each row N seconds (default 10).
# Everything stays on loopback. Exits non-zero only when it could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bench}"
secs="${ABUSE_SECONDS:-10}"
if [ ! -x "$build/bin/QuarixServer" ] || [ ! -x "$build/bin/core_host" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target QuarixServer core_host >/dev/null
fi
# 10,000 connections on each side.
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 1 200); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done; echo "abuse_bench: $1 does not answer" >&2; return 1; }

run_dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_dir"
}
trap cleanup EXIT

page_port=$(free_port)
mkdir -p "$run_dir/www"
echo "page" >"$run_dir/www/index.html"
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$run_dir/www" >/dev/null 2>&1 &
pids+=($!)

qx_port=$(free_port)
cp examples/qx-core-tun.json "$run_dir/"
QX_DNS_UPSTREAMS=127.0.0.1:9 QX_CHECK_URLS=http://127.0.0.1:9/generate_204 QX_PROBE_URLS=http://127.0.0.1:9/success.txt \
  QX_WORKER_URL=https://127.0.0.1:9 "$build/bin/QuarixServer" -root "$run_dir" -addr "127.0.0.1:$qx_port" \
  >/dev/null 2>&1 &
qx=$!
pids+=($qx)

mixed_port=$(free_port)
core_api_port=$(free_port)
cat >"$run_dir/core.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": $mixed_port}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "route": {"final": "direct"},
 "experimental": {"clash_api": {"external_controller": "127.0.0.1:$core_api_port"}}}
EOF
mkfifo "$run_dir/core.in"
"$build/bin/core_host" "$run_dir/core.json" <"$run_dir/core.in" >"$run_dir/core.out" 2>&1 &
core=$!
pids+=($core)
exec 9>"$run_dir/core.in"  # the core runs until this closes

wait_up "http://127.0.0.1:$qx_port/api/status"
wait_up "http://127.0.0.1:$core_api_port/version"
wait_up "http://127.0.0.1:$page_port/index.html"
sleep 1

results="$run_dir/results.jsonl"
row() {  # label pid target probe attack count [extra args]
  local label=$1 pid=$2 target=$3 probe=$4 attack=$5 count=$6
  shift 6
  local out
  out=$(python3 bench/server/abuse.py --pid "$pid" --target "$target" --probe "$probe" --attack "$attack" \
    --count "$count" --seconds "$secs" "$@") || out='{"failed": true}'
  echo "{\"label\": \"$label\", \"result\": $out}" >>"$results"
}

api="127.0.0.1:$qx_port"
capi="127.0.0.1:$core_api_port"
mixed="127.0.0.1:$mixed_port"
status="http://$api/api/status"
version="http://$capi/version"
page="socks5://$mixed/http://127.0.0.1:$page_port/index.html"

row "backend API: none" $qx "$api" "$status" none 0
row "backend API: 500 idle connections" $qx "$api" "$status" idle 500
row "backend API: 200 heads at 1 byte/s" $qx "$api" "$status" slow-head 200
row "backend API: 50 clients, 1 MiB bodies" $qx "$api" "$status" bodies 50 --path /api/token --body-bytes 1048576
row "backend API: 8 malformed senders" $qx "$api" "$status" malformed 8
row "core API: none" $core "$capi" "$version" none 0
row "core API: 500 idle connections" $core "$capi" "$version" idle 500
row "core API: 200 heads at 1 byte/s" $core "$capi" "$version" slow-head 200 --path /version
row "core API: 50 clients, 64 KiB bodies" $core "$capi" "$version" bodies 50 --path /version --body-bytes 65536
row "core API: 8 malformed senders" $core "$capi" "$version" malformed 8 --path /version
row "mixed inbound: none" $core "$mixed" "$page" none 0
row "mixed inbound: 10000 half-open SOCKS" $core "$mixed" "$page" half-open-socks 10000
row "mixed inbound: 200 heads at 1 byte/s" $core "$mixed" "$page" slow-head 200 --path http://127.0.0.1:$page_port/
row "mixed inbound: 8 malformed senders" $core "$mixed" "$page" malformed 8 --path http://127.0.0.1:$page_port/

python3 - "$results" "$(uptime)" "$secs" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
base = {}
for r in rows:
    res = r["result"]
    if res.get("attack") == "none":
        base[r["label"].split(":")[0]] = res["p99_ms"]
print()
print(f"{'scenario':<42} {'probes':>6} {'failed':>6} {'p50 ms':>8} {'p99 ms':>8} {'p99 ratio':>9} "
      f"{'RSS MiB start→peak':>19} {'threads':>7} {'alive':>5}")
for r in rows:
    res = r["result"]
    if res.get("failed"):
        print(f"{r['label']:<42} could not run")
        continue
    b = base.get(r["label"].split(":")[0]) or float("nan")
    rss = f"{res['rss_start_kib'] / 1024:.1f}→{res['rss_peak_kib'] / 1024:.1f}"
    print(f"{r['label']:<42} {res['probes']:>6} {res['failures']:>6} {res['p50_ms']:>8.2f} {res['p99_ms']:>8.2f} "
          f"{res['p99_ms'] / b:>9.2f} {rss:>19} {res['threads_peak']:>7} {'yes' if res['alive'] else 'NO':>5}")
    for e, n in res.get("errors", {}).items():
        print(f"{'':<44}{n} × {e}")
print(f"conditions: {sys.argv[3]} s per row after the pressure built, probe every 100 ms on a fresh connection, "
      f"loopback; load: {sys.argv[2].split('load average:')[-1].strip()}")
EOF
