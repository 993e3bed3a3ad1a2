#!/usr/bin/env bash
# Full mode's packet path against the kernel's own routing, in the same run
# and the same private network namespaces: "home" (the clients, and the
# engine with its adapter and auto_route) joined by a veth pair to
# "internet" (iperf3, a UDP echo and a TCP sink on 198.18.7.1).
#
#   - TCP throughput, 1 and 8 streams (iperf3, 5 s each)
#   - UDP throughput (iperf3 at 500 Mbit/s offered, 1300-byte datagrams: what arrives)
#   - 200-byte UDP request/response round trips (p50, p99), one at a time
#   - 1,000 concurrent TCP flows held: the engine's resident memory per flow
#   - TCP once more with the adapter's MTU at 9000 (the product uses 1400):
#     how much of the cost is per packet
#
# Each figure is measured without the adapter (kernel routing) and through
# adapter -> engine -> direct exit, and printed with the ratio.
#
#   bench/tun/run.sh [BUILD_DIR]      (root; default build-bench, a Release
#                                      build made here when missing)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
build="${1:-build-bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ "$(id -u)" -eq 0 ] || { echo "bench/tun: needs root (network namespaces, a tun adapter)" >&2; exit 1; }
for tool in iperf3 python3 ip; do
  command -v "$tool" >/dev/null || { echo "bench/tun: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
if [ ! -x "$build/bin/qx_engine_runner" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target qx_engine_runner -j"$(nproc)" >/dev/null
fi
runner="$build/bin/qx_engine_runner"
ulimit -n "$(ulimit -Hn)"  # a thousand held flows are two thousand sockets in the engine
peers="$root/tests/engine/netns/peers.py"

id="b$$"
home="qxh${id}"
inet="qxi${id}"
work="$(mktemp -d "${TMPDIR:-/tmp}/qx-tun-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$home" 2>/dev/null || true
  ip netns del "$inet" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

H() { ip netns exec "$home" "$@"; }

ip netns add "$home"
ip netns add "$inet"
ip link add "qxv$id" netns "$home" type veth peer name "qxw$id" netns "$inet"
ip -n "$home" link set lo up
ip -n "$home" link set "qxv$id" up
ip -n "$home" addr add 198.18.1.1/30 dev "qxv$id"
ip -n "$home" route add default via 198.18.1.2
ip -n "$inet" link set lo up
ip -n "$inet" link set "qxw$id" up
ip -n "$inet" addr add 198.18.1.2/30 dev "qxw$id"
ip -n "$inet" addr add 198.18.7.1/32 dev lo

# Servers started by "ip netns exec" itself (not through a function, which
# would run in a subshell of its own), so $! is the server and the clean-up
# ends it.
ip netns exec "$inet" iperf3 -s -B 198.18.7.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$inet" python3 -u "$peers" udp-echo 198.18.7.1 7007 >"$work/echo.log" 2>&1 &
pids+=($!)
# A TCP sink that accepts and holds connections.
ip netns exec "$inet" python3 -u -c '
import socket, selectors
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.18.7.1", 7008)); s.listen(4096); print("listening", flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
' >"$work/sink.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q listening "$work/echo.log" && grep -q listening "$work/sink.log" && break
  sleep 0.1
done
sleep 0.5

tcp_gbits() {  # streams
  H iperf3 -c 198.18.7.1 -p 5201 -t 5 -P "$1" -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))'
}
udp_gbits() {
  H iperf3 -c 198.18.7.1 -p 5201 -u -b 500M -l 1300 -t 5 -J 2>/dev/null |
    python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum"]; print("%.2f %.1f" % (e["bits_per_second"]*(1-e["lost_percent"]/100)/1e9, e["lost_percent"]))'
}
rtt_us() {  # p50 p99 of 2000 round trips of 200 bytes
  H python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect(("198.18.7.1", 7007)); s.settimeout(1)
msg = b"x" * 200; t = []
for i in range(2200):
    a = time.perf_counter_ns(); s.send(msg); s.recv(2048); b = time.perf_counter_ns()
    if i >= 200: t.append((b - a) / 1000)
t.sort(); print("%.0f %.0f" % (t[len(t)//2], t[int(len(t)*0.99)]))'
}
hold_flows() {  # opens N connections, waits for the signal file, closes them
  H python3 -c '
import socket, sys, time, os
conns = []
for i in range(int(sys.argv[1])):
    c = socket.create_connection(("198.18.7.1", 7008), timeout=10); conns.append(c)
open(sys.argv[2], "w").write("held\n")
while not os.path.exists(sys.argv[3]) and os.path.isdir(os.path.dirname(sys.argv[3])): time.sleep(0.1)
' "$@"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

measure() {  # label
  local t1 t8 u r
  t1="$(tcp_gbits 1)"; t8="$(tcp_gbits 8)"; u="$(udp_gbits)"; r="$(rtt_us)"
  echo "$t1 $t8 $u $r"
}

echo "bench/tun: kernel path (no adapter)" >&2
read -r k_t1 k_t8 k_u k_uloss k_p50 k_p99 <<<"$(measure)"

start_engine() {  # mtu; sets $engine
  cat >"$work/doc.json" <<EOF
{"log": {"level": "warn", "output": "$work/engine.log"},
 "inbounds": [{"type": "tun", "tag": "ga-tun", "interface_name": "qxbench", "address": ["172.19.0.1/30"],
               "mtu": $1, "auto_route": true, "stack": "system"}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}], "final": "direct",
           "auto_detect_interface": true}}
EOF
  : >"$work/runner.log"
  # "ip netns exec" becomes the runner: $! is the engine's own process.
  ip netns exec "$home" "$runner" "$work/doc.json" >"$work/runner.log" 2>&1 &
  engine=$!
  pids+=($engine)
  for _ in $(seq 100); do grep -q ready "$work/runner.log" && break; sleep 0.1; done
  grep -q ready "$work/runner.log" || { cat "$work/runner.log" >&2; exit 1; }
}
stop_engine() { kill -TERM "$engine"; wait "$engine" 2>/dev/null || true; }

# The product's MTU first; a jumbo MTU after, to show what the per-packet cost is.
echo "bench/tun: through the adapter (mtu 1400)" >&2
start_engine 1400
read -r a_t1 a_t8 a_u a_uloss a_p50 a_p99 <<<"$(measure)"

echo "bench/tun: 1000 concurrent flows" >&2
sleep 1
rss0="$(rss_kb "$engine")"
hold_flows 1000 "$work/held" "$work/release" &
holder=$!
pids+=($holder)
for _ in $(seq 600); do [ -f "$work/held" ] && break; sleep 0.1; done
sleep 2
rss1="$(rss_kb "$engine")"
threads_held="$(awk '/^Threads/ {print $2}' "/proc/$engine/status")"
touch "$work/release"
wait "$holder" || true
per_flow_kb="$(awk -v a="$rss0" -v b="$rss1" 'BEGIN {printf "%.1f", (b-a)/1000}')"
threads="$threads_held"
stop_engine

echo "bench/tun: through the adapter (mtu 9000)" >&2
start_engine 9000
j_t1="$(tcp_gbits 1)"
j_t8="$(tcp_gbits 8)"
stop_engine

ratio() { awk -v a="$1" -v k="$2" 'BEGIN { if (k > 0) printf "%.0f%%", 100*a/k; else print "-" }'; }
added() { awk -v a="$1" -v k="$2" 'BEGIN { printf "+%.0f", a-k }'; }

echo
echo "Full mode packet path vs kernel routing (same namespaces, same run; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-38s %14s %14s %12s\n' "measure" "kernel path" "adapter" "adapter/kernel"
printf '%-38s %14s %14s %12s\n' "TCP 1 stream (Gbit/s)" "$k_t1" "$a_t1" "$(ratio "$a_t1" "$k_t1")"
printf '%-38s %14s %14s %12s\n' "TCP 8 streams (Gbit/s)" "$k_t8" "$a_t8" "$(ratio "$a_t8" "$k_t8")"
printf '%-38s %14s %14s %12s\n' "UDP 1300 B, 500 Mbit/s offered (Gbit/s)" "$k_u" "$a_u" "$(ratio "$a_u" "$k_u")"
printf '%-38s %14s %14s %12s\n' "  UDP loss (%)" "$k_uloss" "$a_uloss" ""
printf '%-38s %14s %14s %12s\n' "UDP 200 B round trip p50 (us)" "$k_p50" "$a_p50" "$(added "$a_p50" "$k_p50") us"
printf '%-38s %14s %14s %12s\n' "UDP 200 B round trip p99 (us)" "$k_p99" "$a_p99" "$(added "$a_p99" "$k_p99") us"
printf '%-38s %14s %14s %12s\n' "1000 TCP flows: engine RSS growth" "-" "${per_flow_kb} KiB/flow" ""
printf '%-38s %14s %14s %12s\n' "  engine threads while they are held" "-" "$threads" ""
printf '%-38s %14s %14s %12s\n' "TCP 1 stream, adapter mtu 9000" "$k_t1" "$j_t1" "$(ratio "$j_t1" "$k_t1")"
printf '%-38s %14s %14s %12s\n' "TCP 8 streams, adapter mtu 9000" "$k_t8" "$j_t8" "$(ratio "$j_t8" "$k_t8")"
echo "goals: TCP >= 50% of the kernel path; round trip +50 us p50, +200 us p99 at most; < 64 KiB per flow"
