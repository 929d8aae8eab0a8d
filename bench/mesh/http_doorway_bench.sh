#!/usr/bin/env bash
# The HTTP doorway's requests per second, in one run: keep-alive clients (1
# and 8) send GET requests one after another to a peer's web service through
# beta's HTTP doorway (absolute-form requests, the doorway keeping its stream
# to the peer), against the same clients through beta's SOCKS doorway (one
# tunnel per client carrying the same requests in origin form) and against
# tinyproxy (Debian's package) straight to the service on loopback.
# A control server, node alpha forwarding network port 9000 to the service,
# node beta with both doorways. The service and the clients are http_load.
#
# Usage: bench/mesh/http_doorway_bench.sh [BUILD_DIR=build] [CLIENTS="1 8"] [SECONDS=3]
set -euo pipefail
export VESK_MESH_ADVERTISE=127.0.0.1
cd "$(dirname "$0")/../.."
build=${1:-build}
clients=${2:-1 8}
seconds=${3:-3}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/http_load
for f in "$mesh" "$control"; do
  [ -x "$f" ] || { echo "http_doorway_bench: $f is not built" >&2; exit 1; }
done
command -v tinyproxy >/dev/null || { echo "http_doorway_bench: tinyproxy is not installed (apt-get install tinyproxy)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ ! -x "$load" ]; then
  load=$work/http_load
  c++ -O2 -std=c++23 -pthread bench/mesh/http_load.cpp -o "$load"
fi

source bench/mesh/wait_line.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$load" serve "$work/service.port" & pids+=($!)
"$control" serve --listen 127.0.0.1:0 --state "$work/control" --allow-loopback-endpoints >"$work/control.log" 2>&1 & pids+=($!)
url=http://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")

key() { "$control" authkey --state "$work/control" 2>/dev/null; }
"$mesh" up --control "$url" --name alpha --state "$work/alpha" --authkey "$(key)" \
  --forward "9000=$service" >"$work/alpha.log" 2>&1 & pids+=($!)
wait_line "$work/alpha.log" "network port 9000" >/dev/null
socks=127.0.0.1:$(free_port)
http=127.0.0.1:$(free_port)
VESK_MESH_HTTP_PROXY=$http "$mesh" up --control "$url" --name beta --state "$work/beta" \
  --authkey "$(key)" --socks "$socks" >"$work/beta.log" 2>&1 & pids+=($!)
wait_line "$work/beta.log" "HTTP doorway on" >/dev/null

tiny_port=$(free_port)
cat >"$work/tinyproxy.conf" <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 60
MaxClients 100
Allow 127.0.0.1
LogLevel Critical
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.log" 2>&1 & pids+=($!)
for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/"$tiny_port") 2>/dev/null && break; sleep 0.1; done

"$load" run proxy "$http" alpha:9000 1 0.5 >/dev/null  # warm: the peers have met

figure() { sed 's/.*: \([0-9.]*\)\/s.*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
declare -A runs
measure() {  # name, http_load run arguments...
  local name=$1; shift
  local out
  out=$("$load" run "$@")
  runs[$name]="${runs[$name]:-} $(figure "$out")"
  echo "  $name: $out"
}

# Each variant runs $rounds times, the variants taking turns; medians count.
rounds=3
for n in $clients; do
  echo "== requests per second, keep-alive, $n clients, $seconds s a run, $rounds rounds"
  runs=()
  for _ in $(seq $rounds); do
    measure http proxy "$http" alpha:9000 "$n" "$seconds"
    measure socks socks "$socks" alpha:9000 "$n" "$seconds"
    measure tinyproxy proxy "127.0.0.1:$tiny_port" "$service" "$n" "$seconds"
  done
  h=$(median ${runs[http]}); s=$(median ${runs[socks]}); t=$(median ${runs[tinyproxy]})
  echo "median requests/s, $n clients: HTTP doorway + mesh $h, SOCKS doorway + mesh $s," \
    "tinyproxy straight to the service $t"
  echo "ratio HTTP doorway/SOCKS doorway, $n clients: $(ratio "$h" "$s") (goal >= 0.9)"
  echo "ratio HTTP doorway/tinyproxy, $n clients:     $(ratio "$h" "$t")"
done
