#!/usr/bin/env bash
# The SOCKS doorway's figures, on one machine, in one run:
#  1. bulk transfer through the doorway and the mesh to a peer's forward,
#     against the same transfer straight to the service on loopback;
#  2. connections per second through the doorway and the mesh to a peer's
#     forward, against microsocks serving the same clients straight to the
#     service (and, for scale, the same clients without any SOCKS server).
# A control server, node alpha forwarding network port 9000 to the service,
# node beta with the doorway. The service and the client are socks_load.
# When socks_local_doorway is built, the doorway alone (serving the same
# clients straight to the service, without the mesh) is measured as well.
#
# Usage: bench/mesh/socks_bench.sh [BUILD_DIR=build] [BYTES=1073741824]
#        [THREADS=8] [SECONDS=5]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-1073741824}
threads=${3:-8}
seconds=${4:-5}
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
"$control" serve --listen 127.0.0.1:0 --state "$work/control" >"$work/control.log" 2>&1 & pids+=($!)
url=http://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")

key() { "$control" authkey --state "$work/control"; }
"$mesh" up --control "$url" --name alpha --state "$work/alpha" --authkey "$(key)" \
  --forward "9000=$service" >"$work/alpha.log" 2>&1 & pids+=($!)
alpha_ip=$(wait_line "$work/alpha.log" "on the network as alpha" | sed 's/.*\[\([^ ]*\) .*/\1/')
wait_line "$work/alpha.log" "network port 9000" >/dev/null
doorway=127.0.0.1:$(free_port)
"$mesh" up --control "$url" --name beta --state "$work/beta" --authkey "$(key)" \
  --socks "$doorway" >"$work/beta.log" 2>&1 & pids+=($!)
wait_line "$work/beta.log" "SOCKS doorway on" >/dev/null
local_at=""
if [ -x "$local_doorway" ]; then
  "$local_doorway" "$work/local.port" 2>"$work/local.log" & pids+=($!)
  for _ in $(seq 100); do [ -s "$work/local.port" ] && break; sleep 0.05; done
  local_at=127.0.0.1:$(cat "$work/local.port")
fi
microsocks_at=$(free_port)
microsocks -i 127.0.0.1 -p "$microsocks_at" >/dev/null 2>&1 & pids+=($!)
sleep 0.5
"$load" bulk "$doorway" alpha:9000 1000000 >/dev/null  # warm: the peers have met

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

echo "== bulk transfer of $bytes bytes, one connection"
d=$("$load" bulk direct "$service" "$bytes"); echo "straight to the service:      $d"
w=$("$load" bulk "$doorway" alpha:9000 "$bytes"); echo "doorway + mesh + forward:     $w"
echo "ratio doorway/straight: $(ratio "$(figure "$w")" "$(figure "$d")") (goal >= 0.4)"
if [ -n "$local_at" ]; then
  l=$("$load" bulk "$local_at" "$service" "$bytes"); echo "doorway alone, no mesh:       $l"
  echo "ratio doorway alone/straight: $(ratio "$(figure "$l")" "$(figure "$d")")"
fi

echo "== connections per second, $threads clients, $seconds s each"
sleep 1
d=$("$load" conns direct "$service" "$threads" "$seconds"); echo "straight, no SOCKS:           $d"
sleep 1
m=$("$load" conns "127.0.0.1:$microsocks_at" "$service" "$threads" "$seconds")
echo "microsocks to the service:    $m"
sleep 1
n=$("$load" conns "$doorway" alpha:9000 "$threads" "$seconds")
echo "doorway by name (type 3):     $n"
sleep 1
i=$("$load" conns "$doorway" "$alpha_ip:9000" "$threads" "$seconds")
echo "doorway by address (type 1):  $i"
if [ -n "$local_at" ]; then
  sleep 1
  l=$("$load" conns "$local_at" "$service" "$threads" "$seconds")
  echo "doorway alone, no mesh:       $l"
  echo "ratio doorway alone/microsocks:      $(ratio "$(figure "$l")" "$(figure "$m")")"
fi
echo "ratio doorway by name/microsocks:    $(ratio "$(figure "$n")" "$(figure "$m")") (goal >= 0.5)"
echo "ratio doorway by address/microsocks: $(ratio "$(figure "$i")" "$(figure "$m")")"
echo "ratio microsocks/straight:           $(ratio "$(figure "$m")" "$(figure "$d")")"
