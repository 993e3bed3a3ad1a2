#!/usr/bin/env bash
# The WireGuard endpoint against wireguard-go as a client, on the same path
# and in the same run. One wireguard-go peer runs in a network namespace of
# its own (the server side, with iperf3 and a UDP echo on its tunnel
# address). Two clients reach it, each over a veth pair of its own:
#   wg-ep: the embedded core (direct inbounds on loopback -> "wireguard"
#          endpoint -> lwIP -> WireGuard), in this namespace;
#   wireguard-go: a second wireguard-go with the kernel's TCP stack, in a
#          client namespace.
# Prints one table: TCP goodput each way and the tunnel process's CPU seconds
# per GiB (iperf3), the first datagram on a fresh tunnel (the handshake plus
# one round trip) and the round trip of 200-byte datagrams.
#
#   sudo bench/wireguard/run.sh [build-dir] [seconds per transfer, default 8]
#
# Needs root (namespaces), wireguard-go, wg, iperf3. Everything it creates is
# removed when it ends. Exits non-zero only when it could not run (a transfer
# that does not end in time counts).
set -euo pipefail
# The script runs in a mount namespace of its own with a private folder of
# wireguard-go control sockets: a program elsewhere on the machine that
# reconfigures every WireGuard interface it finds (wg show interfaces, wg set)
# cannot reach these, and wg here sees only these.
if [ -z "${QX_WG_BENCH_PRIVATE:-}" ] && [ "$(id -u)" -eq 0 ]; then
  command -v unshare >/dev/null || { echo "unshare is not installed" >&2; exit 1; }
  QX_WG_BENCH_PRIVATE=1 exec unshare --mount --propagation private "$BASH" "$0" "$@"
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$src/build-bench"}
secs=${2:-8}
for p in ip wg wireguard-go iperf3; do
  command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (network namespaces)" >&2; exit 1; }
mkdir -p /run/wireguard
mount -t tmpfs -o mode=0700 qx-wg-bench /run/wireguard
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
cmake --build "$build" --target wg_bench_tool -j2 >/dev/null
tool="$build/bin/wg_bench_tool"

id=$$
peer_ns="qxwb-$id-peer"
client_ns="qxwb-$id-client"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$peer_ns" 2>/dev/null || true
  ip netns del "$client_ns" 2>/dev/null || true
  ip link del "qbh$id" 2>/dev/null || true
  rm -f "/var/run/wireguard/qbp$id.sock" "/var/run/wireguard/qbc$id.sock"
  rm -rf "$work"
}
trap cleanup EXIT

# Link networks nobody on this machine uses.
pick_net() {
  local x y
  for _ in $(seq 50); do
    x=$((200 + RANDOM % 50)); y=$((RANDOM % 256))
    if [ -z "$(ip -o addr show to "10.$x.$y.0/24")" ]; then echo "10.$x.$y"; return; fi
  done
  echo "no free network" >&2; exit 1
}
host_net=$(pick_net)
client_net=$(pick_net)

wait_sock() { for _ in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.025; done; echo "no $1" >&2; exit 1; }

ip netns add "$peer_ns"
ip netns add "$client_ns"
ip link add "qbh$id" type veth peer name "qbp$id"
ip link set "qbp$id" netns "$peer_ns"
ip addr add "$host_net.1/30" dev "qbh$id"
ip link set "qbh$id" up
ip -n "$peer_ns" addr add "$host_net.2/30" dev "qbp$id"
ip -n "$peer_ns" link set "qbp$id" up
ip -n "$peer_ns" link add "qbx$id" type veth peer name "qby$id"
ip -n "$peer_ns" link set "qby$id" netns "$client_ns"
ip -n "$peer_ns" addr add "$client_net.2/30" dev "qbx$id"
ip -n "$peer_ns" link set "qbx$id" up
ip -n "$client_ns" addr add "$client_net.1/30" dev "qby$id"
ip -n "$client_ns" link set "qby$id" up
ip -n "$peer_ns" link set lo up
ip -n "$client_ns" link set lo up

umask 077
wg genkey >"$work/peer.key"; wg pubkey <"$work/peer.key" >"$work/peer.pub"
wg genkey >"$work/ours.key"; wg pubkey <"$work/ours.key" >"$work/ours.pub"
wg genkey >"$work/client.key"; wg pubkey <"$work/client.key" >"$work/client.pub"

LOG_LEVEL=error ip netns exec "$peer_ns" wireguard-go -f "qbp$id.wg" >"$work/peer.log" 2>&1 &
pids+=($!)
# wireguard-go names the socket after the adapter.
wait_sock "/var/run/wireguard/qbp$id.wg.sock"
ip netns exec "$peer_ns" wg set "qbp$id.wg" listen-port 51820 private-key "$work/peer.key" \
  peer "$(cat "$work/ours.pub")" allowed-ips 10.78.0.2/32 \
  peer "$(cat "$work/client.pub")" allowed-ips 10.78.0.3/32
ip -n "$peer_ns" addr add 10.78.0.1/24 dev "qbp$id.wg"
ip -n "$peer_ns" link set "qbp$id.wg" up mtu 1420
ip netns exec "$peer_ns" iperf3 -s -B 10.78.0.1 >"$work/iperf.log" 2>&1 &
pids+=($!)
ip netns exec "$peer_ns" "$tool" echo -listen 10.78.0.1:7000 >"$work/echo.log" 2>&1 &
pids+=($!)

# Our side: the core with the endpoint.
cat >"$work/core.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [
  {"type": "direct", "tag": "tcp-in", "listen": "127.0.0.1", "listen_port": 0, "network": "tcp",
   "override_address": "10.78.0.1", "override_port": 5201},
  {"type": "direct", "tag": "udp-in", "listen": "127.0.0.1", "listen_port": 0, "network": "udp",
   "override_address": "10.78.0.1", "override_port": 7000}],
 "endpoints": [{"type": "wireguard", "tag": "wg-ep", "mtu": 1420, "address": ["10.78.0.2/32"],
   "private_key": "$(cat "$work/ours.key")",
   "peers": [{"address": "$host_net.2", "port": 51820, "public_key": "$(cat "$work/peer.pub")",
              "allowed_ips": ["10.78.0.0/24"]}]}],
 "route": {"final": "wg-ep"}}
JSON
mkfifo "$work/engine.in"
"$tool" engine "$work/core.json" <"$work/engine.in" >"$work/engine.out" 2>&1 &
engine_pid=$!
pids+=($engine_pid)
exec 3>"$work/engine.in"
for _ in $(seq 200); do grep -q ready "$work/engine.out" && break; sleep 0.025; done
grep -q ready "$work/engine.out" || { cat "$work/engine.out" >&2; exit 1; }
tcp_in=$(sed -n 's/^inbound tcp-in //p' "$work/engine.out")
udp_in=$(sed -n 's/^inbound udp-in //p' "$work/engine.out")

# The other client: wireguard-go with the kernel's TCP stack.
LOG_LEVEL=error ip netns exec "$client_ns" wireguard-go -f "qbc$id.wg" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=($client_pid)
wait_sock "/var/run/wireguard/qbc$id.wg.sock"
ip netns exec "$client_ns" wg set "qbc$id.wg" private-key "$work/client.key" \
  peer "$(cat "$work/peer.pub")" endpoint "$client_net.2:51820" allowed-ips 10.78.0.0/24
ip -n "$client_ns" addr add 10.78.0.3/24 dev "qbc$id.wg"
ip -n "$client_ns" link set "qbc$id.wg" up mtu 1420
sleep 0.3

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# First datagrams on fresh tunnels, then the round trips.
ours_ping=$("$tool" ping -target "$udp_in" -count 300 -size 200)
theirs_ping=$(ip netns exec "$client_ns" "$tool" ping -target 10.78.0.1:7000 -count 300 -size 200)

# Datagrams the peer's UDP sockets dropped so far for want of receive buffer.
peer_drops() {
  ip netns exec "$peer_ns" awk '$1 == "Udp:" { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col["RcvbufErrors"] }' /proc/net/snmp
}

# iperf3 runs one test at a time: the next waits until the server has seen
# the last one end (its closing messages may need a retransmission).
server_idle() {
  for _ in $(seq 200); do
    [ -z "$(ip netns exec "$peer_ns" ss -Htn state established '( sport = :5201 )')" ] && return 0
    sleep 0.05
  done
}

# iperf3: "$@" runs the client; prints "Mbit/s cpu-seconds-per-GiB peer-drops"
# for the tunnel process $1. A transfer that stalls (a broken tunnel leaves
# iperf3 waiting for ever) ends the run.
goodput() {
  local pid=$1; shift
  local before after drops json bytes bps
  server_idle
  before=$(cpu_ticks "$pid")
  drops=$(peer_drops)
  json=$(timeout $((secs + 30)) "$@" -t "$secs" -J) || true
  after=$(cpu_ticks "$pid")
  drops=$(($(peer_drops) - drops))
  local got
  got=$(echo "$json" | python3 -c '
import json, sys
try:
    r = json.load(sys.stdin)
    print(r["end"]["sum_received"]["bytes"], r["end"]["sum_received"]["bits_per_second"])
except Exception:
    sys.exit(1)') || {
    echo "transfer failed: $*: $(echo "$json" | sed -n 's/.*"error": *"\(.*\)".*/\1/p')" >&2
    tail -5 "$work/engine.out" >&2
    exit 1
  }
  bytes=${got% *}
  bps=${got#* }
  python3 -c "print('%.0f %.2f %d' % ($bps / 1e6, ($after - $before) / $hz / ($bytes / 2**30), $drops))"
}
rate() { echo "${1%% *}"; }
cpu() { local r=${1#* }; echo "${r%% *}"; }
drops() { echo "${1##* }"; }
tcp_host=${tcp_in%:*}
tcp_port=${tcp_in##*:}
ours_up=$(goodput "$engine_pid" iperf3 -c "$tcp_host" -p "$tcp_port")
theirs_up=$(goodput "$client_pid" ip netns exec "$client_ns" iperf3 -c 10.78.0.1)
ours_down=$(goodput "$engine_pid" iperf3 -c "$tcp_host" -p "$tcp_port" -R)
theirs_down=$(goodput "$client_pid" ip netns exec "$client_ns" iperf3 -c 10.78.0.1 -R)

field() { echo "$1" | sed -n "s/.*$2=\([0-9.]*\).*/\1/p"; }
ratio() { python3 -c "a, b = float('$1'), float('$2'); print('%.2f' % (a / b) if b else '-')"; }
row() { printf '| %-46s | %12s | %12s | %6s |\n' "$1" "$2" "$3" "$(ratio "$2" "$3")"; }

echo
echo "WireGuard: the core's wg-ep vs wireguard-go as a client, same peer, same run (${secs}s per transfer)"
echo "load: $(uptime | sed 's/.*load average/load average/')"
printf '| %-46s | %12s | %12s | %6s |\n' "measure" "wg-ep" "wireguard-go" "ratio"
printf '|%s|%s|%s|%s|\n' "------------------------------------------------" "--------------" "--------------" "--------"
row "TCP goodput, upload (Mbit/s)" "$(rate "$ours_up")" "$(rate "$theirs_up")"
row "TCP goodput, download (Mbit/s)" "$(rate "$ours_down")" "$(rate "$theirs_down")"
row "tunnel process CPU, upload (s/GiB)" "$(cpu "$ours_up")" "$(cpu "$theirs_up")"
row "tunnel process CPU, download (s/GiB)" "$(cpu "$ours_down")" "$(cpu "$theirs_down")"
row "first datagram, fresh tunnel (ms, handshake in)" "$(field "$ours_ping" first_ms)" "$(field "$theirs_ping" first_ms)"
row "200-byte UDP round trip p50 (us)" "$(field "$ours_ping" p50_us)" "$(field "$theirs_ping" p50_us)"
row "200-byte UDP round trip p99 (us)" "$(field "$ours_ping" p99_us)" "$(field "$theirs_ping" p99_us)"
echo
echo "wg-ep path: iperf3 -> loopback -> core (direct inbound, lwIP TCP, WireGuard) -> veth -> peer."
echo "wireguard-go path: iperf3 (kernel TCP) -> TUN -> wireguard-go -> veth -> peer."
echo "Datagrams the peer's UDP socket dropped (receive buffer full) during the uploads: wg-ep $(drops "$ours_up"),"
echo "wireguard-go $(drops "$theirs_up"). Each is a lost segment to the sender's TCP."
echo "CPU counts the tunnel process only (the core / the client's wireguard-go); the kernel's TCP work of the"
echo "wireguard-go path runs in iperf3 and in softirq and is not counted. Lower CPU is better; ratio is wg-ep/wireguard-go."
