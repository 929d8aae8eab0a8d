#!/usr/bin/env bash
# The SOCKS doorway's figures, on one machine, in one run:
#  1. bulk transfer through the doorway and the mesh to a peer's forward,
#     against the same transfer straight to the service on loopback;
#  2. connections per second through the doorway and the mesh to a peer's
#     forward, against microsocks serving the same clients straight to the
#     service (and, for scale, the same clients without any SOCKS server),
#     with the processor time that the serving processes spent per
#     connection (both nodes together for the mesh; less sensitive to other
#     load on the machine than the rates).
# A control server, node alpha forwarding network port 9000 to the service,
# node beta with the doorway. The service and the client are socks_load.
# When socks_local_doorway is built, the doorway alone (serving the same
# clients straight to the service, without the mesh) is measured as well.
#
# Usage: bench/mesh/socks_bench.sh [BUILD_DIR=build] [BYTES=1073741824]
#        [THREADS=8] [SECONDS=3]
set -euo pipefail
# The nodes run on this computer: they offer each other loopback only.
export VESK_MESH_ADVERTISE=127.0.0.1
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-1073741824}
threads=${3:-8}
seconds=${4:-3}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
local_doorway=$build/bench/mesh/socks_local_doorway
for f in "$mesh" "$control"; do
  [ -x "$f" ] || { echo "socks_bench: $f is not built" >&2; exit 1; }
done
command -v microsocks >/dev/null || { echo "socks_bench: microsocks is not installed" >&2; exit 1; }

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

# Waits up to 60 s for a line matching $2 in file $1 and prints it.
wait_line() {
  for _ in $(seq 600); do
    if grep -m1 -e "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "socks_bench: no '$2' in $1:" >&2; cat "$1" >&2; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$load" serve "$work/service.port" & pids+=($!)
"$control" serve --listen 127.0.0.1:0 --state "$work/control" --allow-loopback-endpoints >"$work/control.log" 2>&1 & pids+=($!)
url=http://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")

key() { "$control" authkey --state "$work/control"; }
"$mesh" up --control "$url" --name alpha --state "$work/alpha" --authkey "$(key)" \
  --forward "9000=$service" >"$work/alpha.log" 2>&1 & pids+=($!)
alpha_pid=$!
alpha_ip=$(wait_line "$work/alpha.log" "on the network as alpha" | sed 's/.*\[\([^ ]*\) .*/\1/')
wait_line "$work/alpha.log" "network port 9000" >/dev/null
doorway=127.0.0.1:$(free_port)
"$mesh" up --control "$url" --name beta --state "$work/beta" --authkey "$(key)" \
  --socks "$doorway" >"$work/beta.log" 2>&1 & pids+=($!)
beta_pid=$!
wait_line "$work/beta.log" "SOCKS doorway on" >/dev/null
local_at=""
if [ -x "$local_doorway" ]; then
  "$local_doorway" "$work/local.port" 2>"$work/local.log" & pids+=($!)
  local_pid=$!
  for _ in $(seq 100); do [ -s "$work/local.port" ] && break; sleep 0.05; done
  local_at=127.0.0.1:$(cat "$work/local.port")
fi
microsocks_at=$(free_port)
microsocks -i 127.0.0.1 -p "$microsocks_at" >/dev/null 2>&1 & pids+=($!)
microsocks_pid=$!
sleep 0.5
"$load" bulk "$doorway" alpha:9000 1000000 >/dev/null  # warm: the peers have met

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

# Each variant runs $rounds times, the variants taking turns, so that a
# passing load on the machine falls on all of them alike; the medians count.
rounds=3
declare -A runs cpu
# Processor time (user + system) of the processes, in clock ticks.
ticks() {
  local sum=0 p
  for p in "$@"; do
    sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
measure() {  # name, socks_load arguments...
  local name=$1; shift
  local out; out=$("$load" "$@")
  echo "  $name: $out"
  runs[$name]="${runs[$name]:-} $(figure "$out")"
}
# The same for a connection rate, with the processor time per connection
# (µs) of the serving processes, whose IDs come first, up to "--".
measure_conns() {  # name, pid..., --, socks_load arguments...
  local name=$1; shift
  local procs=()
  while [ "$1" != -- ]; do procs+=("$1"); shift; done
  shift
  local before; before=$(ticks "${procs[@]}")
  local out; out=$("$load" "$@")
  local used=$(( $(ticks "${procs[@]}") - before ))
  local n; n=$(sed 's/.*conns \([0-9]*\) in.*/\1/' <<<"$out")
  local us; us=$(python3 -c "print(f'{$used * 1e6 / $hz / max($n, 1):.0f}')")
  echo "  $name: $out, $us µs of processor time per connection"
  runs[$name]="${runs[$name]:-} $(figure "$out")"
  cpu[$name]="${cpu[$name]:-} $us"
}

echo "== bulk transfer of $bytes bytes over one connection, $rounds rounds"
for _ in $(seq $rounds); do
  measure straight bulk direct "$service" "$bytes"
  measure doorway bulk "$doorway" alpha:9000 "$bytes"
  [ -z "$local_at" ] || measure bulk-alone bulk "$local_at" "$service" "$bytes"
done
straight=$(median ${runs[straight]}); through=$(median ${runs[doorway]})
echo "median MB/s: straight to the service $straight, doorway + mesh + forward $through"
echo "ratio doorway/straight: $(ratio "$through" "$straight") (goal >= 0.4)"
if [ -n "$local_at" ]; then
  alone=$(median ${runs[bulk-alone]})
  echo "median MB/s: doorway alone, no mesh $alone; ratio doorway alone/straight: $(ratio "$alone" "$straight")"
fi

echo "== connections per second, $threads clients, $seconds s a run, $rounds rounds"
for _ in $(seq $rounds); do
  measure_conns microsocks "$microsocks_pid" -- conns "127.0.0.1:$microsocks_at" "$service" "$threads" "$seconds"
  measure_conns by-name "$alpha_pid" "$beta_pid" -- conns "$doorway" alpha:9000 "$threads" "$seconds"
  measure_conns by-address "$alpha_pid" "$beta_pid" -- conns "$doorway" "$alpha_ip:9000" "$threads" "$seconds"
  [ -z "$local_at" ] || measure_conns conns-alone "$local_pid" -- conns "$local_at" "$service" "$threads" "$seconds"
  measure direct conns direct "$service" "$threads" "$seconds"
done
m=$(median ${runs[microsocks]}); n=$(median ${runs[by-name]}); i=$(median ${runs[by-address]})
d=$(median ${runs[direct]})
echo "median conns/s: microsocks $m, doorway by name (type 3) $n, doorway by address (type 1) $i, straight without SOCKS $d"
echo "ratio doorway by name/microsocks:    $(ratio "$n" "$m") (goal >= 0.5)"
echo "ratio doorway by address/microsocks: $(ratio "$i" "$m")"
echo "ratio microsocks/straight:           $(ratio "$m" "$d")"
mc=$(median ${cpu[microsocks]}); nc=$(median ${cpu[by-name]})
echo "median µs of processor time per connection: microsocks $mc, both nodes for the doorway by name $nc; ratio $(ratio "$nc" "$mc")"
if [ -n "$local_at" ]; then
  alone=$(median ${runs[conns-alone]})
  echo "median conns/s: doorway alone, no mesh $alone; ratio doorway alone/microsocks: $(ratio "$alone" "$m")"
  ac=$(median ${cpu[conns-alone]})
  echo "median µs of processor time per connection: doorway alone $ac; ratio doorway alone/microsocks $(ratio "$ac" "$mc")"
fi
