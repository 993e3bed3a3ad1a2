#!/usr/bin/env bash
# The whole kq1 path against kcptun and plain TCP, measured in the same run:
#   client -> kq1bridge -> lossylink -> kq1relay -> target
#   client -> kcptun-client -> lossylink -> kcptun-server -> target
#     (--mode fast3 --nocomp --crypt aes; FEC off, and FEC 10/3)
#   client -> target over plain TCP (no loss, no added delay)
# Conditions: 0, 1 and 5% loss each way with 0 and 50 ms added round trip,
# and 2% loss with 100 ms.
# Figures: goodput of one bulk download; p50/p99 round trip of 200-byte
# messages at 50 Hz, alone and beside the bulk stream; CPU seconds of the two
# tunnel processes per GiB carried.
#   usage: bench/kq1bridge/kq1_vs_kcptun.sh [BUILD_DIR]   (a Release build; made or updated first)
#   BENCH_MS: length of each measurement in milliseconds (default 3000).
#   BENCH_ONLY: a space-separated subset of the conditions below (e.g. "50:1 50:5"), for quick runs.
#   BENCH_PREBUILT=1: measure the programs in BUILD_DIR/bin as they are (a kept copy of an older
#   build, for before/after figures in one sitting).
# Everything stays on loopback. Exits non-zero only when it could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-bridge-bench}"
ms="${BENCH_MS:-3000}"
bin="$build/bin"
need=(kq1bridge kq1relay lossylink kq1bridge_bench_peer)
# Always brought up to date: a stale build would measure old code. BENCH_PREBUILT=1 takes the
# programs in BUILD_DIR/bin as they are (to measure a kept copy of an older build).
if [ "${BENCH_PREBUILT:-0}" != 1 ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target "${need[@]}" >/dev/null 2>"$build/bench-build.log" ||
    { echo "kq1_vs_kcptun: build failed, see $build/bench-build.log" >&2; exit 1; }
fi
for b in "${need[@]}"; do
  [ -x "$bin/$b" ] || { echo "kq1_vs_kcptun: $bin/$b is missing" >&2; exit 1; }
done
for b in kcptun-client kcptun-server python3; do
  command -v "$b" >/dev/null || { echo "kq1_vs_kcptun: $b is missing (scripts/setup installs it)" >&2; exit 1; }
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
# Waits until file holds a line matching a pattern; prints the first match.
await() {
  local file=$1 pattern=$2
  for _ in $(seq 1 200); do
    if grep -qE "$pattern" "$file" 2>/dev/null; then grep -oE "$pattern" "$file" | head -1; return 0; fi
    sleep 0.05
  done
  echo "kq1_vs_kcptun: no '$pattern' in $file:" >&2; cat "$file" >&2; return 1
}
ticks() {  # user+system clock ticks of the given processes; a process that has gone is reported
  local t=0 v
  for p in "$@"; do
    if ! v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null); then
      echo "kq1_vs_kcptun: process $p ($(cat "$work"/*.who 2>/dev/null | grep "^$p " | cut -d' ' -f2-)) has ended" >&2
      v=0
    fi
    t=$((t + v))
  done
  echo "$t"
}
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

"$bin/kq1bridge_bench_peer" serve >"$work/peer.out" 2>&1 &
pids+=($!)
target=$(await "$work/peer.out" 'listen=[0-9.:]+' | cut -d= -f2)
key="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
hz=$(getconf CLK_TCK)

# Starts one tunnel over a lossylink; sets tun_socks (SOCKS5 address) or
# tun_port (a plain port forward) and tun_pids (the two tunnel processes).
start_tunnel() {
  local kind=$1 loss=$2 delay=$3 run=$4
  tun_socks=""; tun_fwd=""; tun_all=()
  if [ "$kind" = kq1 ]; then
    "$bin/kq1relay" -psk "$key" -listen 127.0.0.1:0 >"$work/$run.relay" 2>&1 &
    local relay=$!; pids+=($relay); tun_all+=($relay); echo "$relay kq1relay $run" >>"$work/pids.who"
    local raddr; raddr=$(await "$work/$run.relay" 'udp=[0-9.:]+' | cut -d= -f2)
    "$bin/lossylink" -listen 127.0.0.1:0 -server "$raddr" -loss "$loss" -delay-ms "$delay" -seed 7 >"$work/$run.link" 2>&1 &
    pids+=($!); tun_all+=($!)
    local laddr; laddr=$(await "$work/$run.link" 'listen=[0-9.:]+' | cut -d= -f2)
    KQ1_PSK="$key" "$bin/kq1bridge" -server "$laddr" -listen 127.0.0.1:0 >"$work/$run.bridge" 2>&1 &
    local bridge=$!; pids+=($bridge); tun_all+=($bridge); echo "$bridge kq1bridge $run" >>"$work/pids.who"
    tun_socks=$(await "$work/$run.bridge" '监听 [0-9.:]+' | cut -d' ' -f2)
    tun_pids=("$bridge" "$relay")
  else
    local ds=0 ps=0
    [ "$kind" = kcpfec ] && ds=10 ps=3
    local sport; sport=$(free_port)
    kcptun-server -l "127.0.0.1:$sport" -t "$target" --key "$key" --crypt aes --mode fast3 --nocomp \
      --datashard $ds --parityshard $ps --quiet >"$work/$run.kserver" 2>&1 &
    local server=$!; pids+=($server); tun_all+=($server); echo "$server kcptun-server $run" >>"$work/pids.who"
    "$bin/lossylink" -listen 127.0.0.1:0 -server "127.0.0.1:$sport" -loss "$loss" -delay-ms "$delay" -seed 7 >"$work/$run.link" 2>&1 &
    pids+=($!); tun_all+=($!)
    local laddr; laddr=$(await "$work/$run.link" 'listen=[0-9.:]+' | cut -d= -f2)
    local cport; cport=$(free_port)
    kcptun-client -l "127.0.0.1:$cport" -r "$laddr" --key "$key" --crypt aes --mode fast3 --nocomp \
      --datashard $ds --parityshard $ps --quiet >"$work/$run.kclient" 2>&1 &
    local client=$!; pids+=($client); tun_all+=($client); echo "$client kcptun-client $run" >>"$work/pids.who"
    for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$cport") 2>/dev/null && break; sleep 0.05; done
    tun_fwd="127.0.0.1:$cport"
    tun_pids=("$client" "$server")
  fi
}
stop_tunnel() {
  for p in "${tun_all[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${tun_all[@]}"; do wait "$p" 2>/dev/null || true; done
}

peer() {  # mode -> one result line, through the current tunnel (or directly)
  local mode=$1
  if [ -n "$tun_socks" ]; then "$bin/kq1bridge_bench_peer" "$mode" -target "$target" -socks "$tun_socks" -ms "$ms"
  elif [ -n "$tun_fwd" ]; then "$bin/kq1bridge_bench_peer" "$mode" -target "$tun_fwd" -ms "$ms"
  else "$bin/kq1bridge_bench_peer" "$mode" -target "$target" -ms "$ms"; fi
}

rows=()
measure() {  # label loss% rtt
  local label=$1 lossPct=$2 rtt=$3
  local before after bulk lat both cpu gib
  before=$(ticks "${tun_pids[@]}")
  bulk=$(peer bulk)
  after=$(ticks "${tun_pids[@]}")
  lat=$(peer latency)
  both=$(peer both)
  local mibps bytes
  mibps=$(field bulk_mibps "$bulk"); bytes=$(field bytes "$bulk")
  gib=$(awk "BEGIN{print $bytes/1073741824}")
  mibps=${mibps:-0}
  cpu=$(awk "BEGIN{ if ($gib > 0 && $hz > 0) printf \"%.1f\", ($after-$before)/$hz/$gib; else print \"-\" }")
  rows+=("$(printf '%-16s %5s %5s %10s %9s %9s %9s %9s %10s %9s' "$label" "$lossPct" "$rtt" "$mibps" \
    "$(field p50_ms "$lat")" "$(field p99_ms "$lat")" "$(field p50_ms "$both")" "$(field p99_ms "$both")" \
    "$(field bulk_mibps "$both")" "$cpu")")
}

run=0
tun_pids=("${pids[0]}")
tun_socks=""; tun_fwd=""
measure "plain TCP" 0 0
# added round trip in ms : loss in % each way
for cond in ${BENCH_ONLY:-0:0 0:1 0:5 50:0 50:1 50:5 100:2}; do
  rtt=${cond%:*} lossPct=${cond#*:}
  loss=$(awk "BEGIN{print $lossPct/100}")
  for kind in kq1 kcp kcpfec; do
    run=$((run + 1))
    start_tunnel "$kind" "$loss" $((rtt / 2)) "r$run"
    case $kind in kq1) label="kq1bridge";; kcp) label="kcptun fast3";; *) label="kcptun fast3 FEC";; esac
    measure "$label" "$lossPct" "$rtt"
    stop_tunnel
  done
done

echo
printf '%-16s %5s %5s %10s %9s %9s %9s %9s %10s %9s\n' "path" "loss%" "+rtt" "bulk MiB/s" "p50 ms" "p99 ms" \
  "p50 busy" "p99 busy" "busy MiB/s" "CPU s/GiB"
for r in "${rows[@]}"; do echo "$r"; done
echo
echo "bulk: one download of ${ms} ms; p50/p99: 200-byte messages at 50 Hz alone, and beside a bulk download (busy);"
echo "*: the stream stopped moving for 5 s and was given up (its goodput counts the wait); p99 2000: a message went unanswered."
echo "CPU: user+system seconds of the two tunnel processes during the bulk run, per GiB carried (plain TCP: the target)."
