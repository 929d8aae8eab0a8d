#!/usr/bin/env bash
# Connections per second through the SOCKS doorway and the mesh to a peer's
# forward, for nodes of different numbers of event loops (VESK_MESH_LOOPS),
# against microsocks serving the same clients straight to the service, in
# one run: for each loop count a pair of nodes (alpha-L forwarding network
# port 9000 to the service, beta-L with the doorway), all on one control
# server; the variants take turns in each round, and the medians count.
# With the rates goes the processor time that the serving processes spent
# per connection (both nodes for the mesh).
#
# Usage: bench/mesh/socks_loops_bench.sh [BUILD_DIR=build] [LOOPS="1 4"]
#        [CLIENTS="1 8 32 128"] [SECONDS=3] [ROUNDS=3]
set -euo pipefail
export VESK_MESH_ADVERTISE=127.0.0.1
cd "$(dirname "$0")/../.."
build=${1:-build}
loops=${2:-1 4}
clients=${3:-1 8 32 128}
seconds=${4:-3}
rounds=${5:-3}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
for f in "$mesh" "$control"; do
  [ -x "$f" ] || { echo "socks_loops_bench: $f is not built" >&2; exit 1; }
done
command -v microsocks >/dev/null || { echo "socks_loops_bench: microsocks is not installed (scripts/deps)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ ! -x "$load" ]; then
  load=$work/socks_load
  c++ -O2 -std=c++23 -pthread bench/mesh/socks_load.cpp -o "$load"
fi
source bench/mesh/wait_line.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$load" serve "$work/service.port" & pids+=($!)
"$control" serve --listen 127.0.0.1:0 --state "$work/control" --allow-loopback-endpoints >"$work/control.log" 2>&1 & pids+=($!)
url=http://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")
key() { "$control" authkey --state "$work/control"; }

declare -A doorway nodes
for l in $loops; do
  VESK_MESH_LOOPS=$l "$mesh" up --control "$url" --name "alpha-$l" --state "$work/alpha-$l" \
    --authkey "$(key)" --forward "9000=$service" >"$work/alpha-$l.log" 2>&1 & pids+=($!)
  a=$!
  wait_line "$work/alpha-$l.log" "network port 9000" >/dev/null
  doorway[$l]=127.0.0.1:$(free_port)
  VESK_MESH_LOOPS=$l "$mesh" up --control "$url" --name "beta-$l" --state "$work/beta-$l" \
    --authkey "$(key)" --socks "${doorway[$l]}" >"$work/beta-$l.log" 2>&1 & pids+=($!)
  nodes[$l]="$a $!"
  wait_line "$work/beta-$l.log" "SOCKS doorway on" >/dev/null
done
microsocks_at=$(free_port)
microsocks -i 127.0.0.1 -p "$microsocks_at" >/dev/null 2>&1 & pids+=($!)
microsocks_pid=$!
sleep 0.5
for l in $loops; do "$load" bulk "${doorway[$l]}" "alpha-$l:9000" 1000000 >/dev/null; done  # warm

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
declare -A runs cpu
measure() {  # name, pids (space-separated), socks_load arguments...
  local name=$1 procs=$2; shift 2
  local before out used count us
  # shellcheck disable=SC2086
  before=$(ticks $procs)
  out=$("$load" "$@")
  # shellcheck disable=SC2086
  used=$(($(ticks $procs) - before))
  count=$(sed 's/^conns \([0-9]*\) in.*/\1/' <<<"$out")
  us=$(python3 -c "print(f'{$used * 1e6 / $hz / max($count, 1):.0f}')")
  runs[$name]="${runs[$name]:-} $(figure "$out")"
  cpu[$name]="${cpu[$name]:-} $us"
  echo "  $name: $out, $us µs of processor time per connection"
}

for n in $clients; do
  echo "== connections per second, $n clients, $seconds s a run, $rounds rounds"
  runs=() cpu=()
  for _ in $(seq "$rounds"); do
    measure microsocks "$microsocks_pid" conns "127.0.0.1:$microsocks_at" "$service" "$n" "$seconds"
    for l in $loops; do
      measure "loops-$l" "${nodes[$l]}" conns "${doorway[$l]}" "alpha-$l:9000" "$n" "$seconds"
    done
  done
  m=$(median ${runs[microsocks]})
  line="median conns/s, $n clients: microsocks $m"
  for l in $loops; do line+=", $l loops $(median ${runs[loops-$l]})"; done
  echo "$line"
  for l in $loops; do
    echo "ratio doorway with $l loops/microsocks, $n clients: $(ratio "$(median ${runs[loops-$l]})" "$m") (goal >= 0.8)," \
      "µs per connection $(median ${cpu[loops-$l]}) (microsocks $(median ${cpu[microsocks]}))"
  done
done
