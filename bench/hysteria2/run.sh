#!/usr/bin/env bash
# The hysteria2 exit against the kq1 path and kcptun, measured in the same run:
#   client -> core (mixed inbound) -> hy2-ep -> lossylink -> hy2server -> target
#   client -> kq1bridge -> lossylink -> kq1relay -> target
#   client -> kcptun-client -> lossylink -> kcptun-server -> target
#     (--mode fast3 --nocomp --crypt aes, no FEC)
# Conditions: 0, 1 and 5% loss each way; 0 and 50 ms added round trip.
# Figures: upload goodput (the exit's own sending; hy2-ep has "up_mbps" 20, as
# the backend writes it), download goodput (the test server's quic-go sends),
# p50/p99 round trip of 200-byte messages at 50 Hz alone and beside an upload.
#   usage: bench/hysteria2/run.sh [BUILD_DIR]   (a Release build; made or updated first)
#   BENCH_MS: length of each measurement in milliseconds (default 3000).
# Everything stays on loopback. Exits non-zero only when it could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-hy2-bench}"
ms="${BENCH_MS:-3000}"
bin="$build/bin"
need=(hy2_bench_peer hy2_bench_core hy2server lossylink kq1bridge kq1relay)
# Always brought up to date: a stale build would measure old code.
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target "${need[@]}" >"$build/bench-build.log" 2>&1 ||
  { echo "hysteria2 bench: build failed, see $build/bench-build.log" >&2; exit 1; }
for b in kcptun-client kcptun-server python3 openssl; do
  command -v "$b" >/dev/null || { echo "hysteria2 bench: $b is missing (scripts/setup installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
await() {  # file pattern: waits for a line matching pattern; prints the first match
  local file=$1 pattern=$2
  for _ in $(seq 1 400); do
    if grep -qE "$pattern" "$file" 2>/dev/null; then grep -oE "$pattern" "$file" | head -1; return 0; fi
    sleep 0.05
  done
  echo "hysteria2 bench: no '$pattern' in $file:" >&2; cat "$file" >&2; return 1
}
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

"$bin/hy2_bench_peer" serve >"$work/peer.out" 2>&1 &
pids+=($!)
target=$(await "$work/peer.out" 'listen=[0-9.:]+' | cut -d= -f2)
key="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=hy2.test -addext subjectAltName=DNS:hy2.test \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

# Starts one path over a lossylink; sets via_socks (a SOCKS5 address) or
# via_fwd (a plain port forward) and path_pids.
start_path() {
  local kind=$1 loss=$2 delay=$3 run=$4
  via_socks=""; via_fwd=""; path_pids=()
  case $kind in
  hy2)
    "$bin/hy2server" -cert "$work/cert.pem" -key "$work/key.pem" -password "$key" -listen 127.0.0.1:0 \
      >"$work/$run.server" 2>&1 &
    path_pids+=($!)
    local saddr; saddr=$(await "$work/$run.server" 'listening on [0-9.:]+' | cut -d' ' -f3)
    "$bin/lossylink" -listen 127.0.0.1:0 -server "$saddr" -loss "$loss" -delay-ms "$delay" -seed 7 >"$work/$run.link" 2>&1 &
    path_pids+=($!)
    local laddr; laddr=$(await "$work/$run.link" 'listen=[0-9.:]+' | cut -d= -f2)
    cat >"$work/$run.json" <<EOF
{"log": {"level": "warn"},
 "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
 "outbounds": [{"type": "hysteria2", "tag": "hy2-ep", "server": "127.0.0.1", "server_port": ${laddr##*:},
                "password": "$key", "up_mbps": 20, "down_mbps": 100,
                "tls": {"enabled": true, "server_name": "hy2.test", "insecure": true}}],
 "route": {"final": "hy2-ep"}}
EOF
    "$bin/hy2_bench_core" "$work/$run.json" >"$work/$run.core" 2>&1 &
    path_pids+=($!)
    via_socks=$(await "$work/$run.core" 'mixed=[0-9.:]+' | cut -d= -f2)
    ;;
  kq1)
    "$bin/kq1relay" -psk "$key" -listen 127.0.0.1:0 >"$work/$run.relay" 2>&1 &
    path_pids+=($!)
    local raddr; raddr=$(await "$work/$run.relay" 'udp=[0-9.:]+' | cut -d= -f2)
    "$bin/lossylink" -listen 127.0.0.1:0 -server "$raddr" -loss "$loss" -delay-ms "$delay" -seed 7 >"$work/$run.link" 2>&1 &
    path_pids+=($!)
    local laddr; laddr=$(await "$work/$run.link" 'listen=[0-9.:]+' | cut -d= -f2)
    KQ1_PSK="$key" "$bin/kq1bridge" -server "$laddr" -listen 127.0.0.1:0 >"$work/$run.bridge" 2>&1 &
    path_pids+=($!)
    via_socks=$(await "$work/$run.bridge" '监听 [0-9.:]+' | cut -d' ' -f2)
    ;;
  kcp)
    local sport; sport=$(free_port)
    kcptun-server -l "127.0.0.1:$sport" -t "$target" --key "$key" --crypt aes --mode fast3 --nocomp \
      --datashard 0 --parityshard 0 --quiet >"$work/$run.kserver" 2>&1 &
    path_pids+=($!)
    "$bin/lossylink" -listen 127.0.0.1:0 -server "127.0.0.1:$sport" -loss "$loss" -delay-ms "$delay" -seed 7 >"$work/$run.link" 2>&1 &
    path_pids+=($!)
    local laddr; laddr=$(await "$work/$run.link" 'listen=[0-9.:]+' | cut -d= -f2)
    local cport; cport=$(free_port)
    kcptun-client -l "127.0.0.1:$cport" -r "$laddr" --key "$key" --crypt aes --mode fast3 --nocomp \
      --datashard 0 --parityshard 0 --quiet >"$work/$run.kclient" 2>&1 &
    path_pids+=($!)
    for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$cport") 2>/dev/null && break; sleep 0.05; done
    via_fwd="127.0.0.1:$cport"
    ;;
  esac
  pids+=("${path_pids[@]}")
}
stop_path() {
  for p in "${path_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${path_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

peer() {  # mode -> one result line through the current path
  local mode=$1
  if [ -n "$via_socks" ]; then "$bin/hy2_bench_peer" "$mode" -target "$target" -socks "$via_socks" -ms "$ms"
  else "$bin/hy2_bench_peer" "$mode" -target "$via_fwd" -ms "$ms"; fi
}

rows=()
declare -A up
measure() {  # kind label loss% rtt
  local kind=$1 label=$2 lossPct=$3 rtt=$4
  local u d lat busy
  u=$(peer up); d=$(peer down); lat=$(peer latency); busy=$(peer busy)
  up["$kind/$lossPct/$rtt"]=$(field mbit "$u")
  up["$kind/$lossPct/$rtt/p99busy"]=$(field p99_ms "$busy")
  rows+=("$(printf '%-13s %5s %5s %9s %9s %8s %8s %9s %9s %9s' "$label" "$lossPct" "$rtt" "$(field mbit "$u")" \
    "$(field mbit "$d")" "$(field p50_ms "$lat")" "$(field p99_ms "$lat")" "$(field p50_ms "$busy")" \
    "$(field p99_ms "$busy")" "$(field mbit "$busy")")")
}

run=0
for rtt in 0 50; do
  for lossPct in 0 1 5; do
    loss=$(awk "BEGIN{print $lossPct/100}")
    for kind in hy2 kq1 kcp; do
      run=$((run + 1))
      start_path "$kind" "$loss" $((rtt / 2)) "r$run"
      case $kind in hy2) label="hy2-ep";; kq1) label="kq1bridge";; *) label="kcptun fast3";; esac
      measure "$kind" "$label" "$lossPct" "$rtt"
      stop_path
    done
  done
done

echo
printf '%-13s %5s %5s %9s %9s %8s %8s %9s %9s %9s\n' "path" "loss%" "+rtt" "up Mbit/s" "down Mb/s" "p50 ms" \
  "p99 ms" "p50 busy" "p99 busy" "busy up"
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "up/down: one bulk transfer of ${ms} ms each way (Mbit/s of goodput, the tail until the target's count included);"
echo "p50/p99: 200-byte messages at 50 Hz alone, and beside an upload (busy; 'busy up' is that upload's goodput)."
echo "*: the stream stopped moving for 10 s and was given up; p99 2000: a message went unanswered."
echo "hy2-ep sends with ngtcp2's BBR (up_mbps 20 is announced, not enforced); downloads follow quic-go's sender."
h="${up[hy2/5/50]:-0}"; k="${up[kcp/5/50]:-0}"; hp="${up[hy2/5/50/p99busy]:-0}"; kp="${up[kcp/5/50/p99busy]:-0}"
awk -v h="${h%\*}" -v k="${k%\*}" -v hp="$hp" -v kp="$kp" 'BEGIN {
  printf "goal, 5%% loss +50 ms: hy2-ep upload %.1f Mbit/s = %.0f%% of up_mbps 20 (goal 80%%), %.2fx kcptun fast3 (goal > 1);", h, h / 20 * 100, (k > 0 ? h / k : 0)
  printf " p99 beside an upload %.1f ms vs kcptun %.1f ms (goal: no worse)\n", hp, kp
}'
