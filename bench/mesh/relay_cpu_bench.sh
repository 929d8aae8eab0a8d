#!/usr/bin/env bash
# CPU time that the control server spends per byte it relays between two
# nodes, against socat carrying the same bytes as plain TCP, in one run.
# Everything runs on the loopback of a network namespace made for the run,
# where nftables leave TCP and UDP only to the control server's port, the
# service, the doorway and socat: the nodes cannot reach each other directly,
# so one stream's bytes go from the doorway on node beta through the relay
# to node alpha's forward. The control server speaks plain TCP (http://), as
# socat does. Needs root (for the namespace).
#
# Usage: bench/mesh/relay_cpu_bench.sh [BUILD_DIR=build] [BYTES=1073741824]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-1073741824}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
for f in "$mesh" "$control" "$load"; do
  [ -x "$f" ] || { echo "relay_cpu_bench: $f is not built" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "relay_cpu_bench: needs root (a network namespace)" >&2; exit 1; }
for t in socat nft ip; do
  command -v "$t" >/dev/null || { echo "relay_cpu_bench: $t is not installed (scripts/deps)" >&2; exit 1; }
done

ns=vrelay$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
# Runs a program in the namespace (ip execs it: in the background, $! is the
# program's own process).
inns() { ip netns exec "$ns" "$@"; }
bg=(ip netns exec "$ns")
inns ip link set lo up

source bench/mesh/wait_line.sh
# CPU seconds (user + system, with reaped children) of process $1.
cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15 + $16 + $17) / hz }' "/proc/$1/stat"
}
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

ctl_port=7000 door_port=7001 socat_port=7002
"${bg[@]}" "$load" serve "$work/service.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service_port=$(cat "$work/service.port")
allowed="$ctl_port, $door_port, $socat_port, $service_port"
inns nft -f - <<EOF
table inet bench {
  counter control_port { }
  chain out {
    type filter hook output priority 0;
    tcp dport $ctl_port counter name "control_port"
    tcp sport $ctl_port counter name "control_port"
    tcp dport { $allowed } accept
    tcp sport { $allowed } accept
    udp dport $ctl_port accept
    udp sport $ctl_port accept
    meta l4proto { tcp, udp } drop
  }
}
EOF

# The nodes advertise loopback only; the server filters loopback endpoints
# where it can (no --allow-loopback-endpoints), and the rules above drop the
# rest.
export VESK_MESH_ADVERTISE=127.0.0.1
serve_extra=()
if "$control" serve -h 2>&1 | grep -q -- "--tls "; then serve_extra=(--tls off); fi
"${bg[@]}" "$control" serve --listen "127.0.0.1:$ctl_port" --state "$work/control" \
  --relay-name benchrelay "${serve_extra[@]}" >"$work/control.log" 2>&1 & pids+=($!)
control_pid=$!
wait_line "$work/control.log" "listening on " >/dev/null
url=http://127.0.0.1:$ctl_port
key() { "$control" authkey --state "$work/control"; }
"${bg[@]}" "$mesh" up --control "$url" --name alpha --state "$work/alpha" --authkey "$(key)" \
  --forward "9000=127.0.0.1:$service_port" >"$work/alpha.log" 2>&1 & pids+=($!)
wait_line "$work/alpha.log" "network port 9000" >/dev/null
"${bg[@]}" "$mesh" up --control "$url" --name beta --state "$work/beta" --authkey "$(key)" \
  --socks "127.0.0.1:$door_port" >"$work/beta.log" 2>&1 & pids+=($!)
wait_line "$work/beta.log" "SOCKS doorway on" >/dev/null
"${bg[@]}" socat -b 65536 "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:127.0.0.1:$service_port" & pids+=($!)
socat_pid=$!
sleep 0.5
inns "$load" bulk "127.0.0.1:$door_port" alpha:9000 1000000 >/dev/null  # warm: through the relay

counted() { inns nft list counter inet bench control_port | sed -n 's/.*bytes \([0-9]*\).*/\1/p'; }
rounds=3
relay_ns=() socat_ns=() relay_rates=()
echo "== $bytes bytes over one stream, $rounds rounds"
for _ in $(seq $rounds); do
  before=$(cpu "$control_pid") seen=$(counted)
  out=$(inns "$load" bulk "127.0.0.1:$door_port" alpha:9000 "$bytes")
  after=$(cpu "$control_pid") carried=$(($(counted) - seen))
  echo "  relay: $out; control server CPU $(python3 -c "print(f'{$after - $before:.2f}')") s;" \
    "its TCP port carried $carried bytes"
  if [ "$carried" -lt "$bytes" ]; then
    echo "relay_cpu_bench: the stream did not go through the relay" >&2; exit 1
  fi
  relay_ns+=("$(python3 -c "print(f'{($after - $before) * 1e9 / $bytes:.3f}')")")
  before=$(cpu "$socat_pid")
  out=$(inns "$load" bulk direct "127.0.0.1:$socat_port" "$bytes")
  sleep 0.3  # socat reaps the connection's child
  after=$(cpu "$socat_pid")
  echo "  socat: $out; CPU $(python3 -c "print(f'{$after - $before:.2f}')") s"
  socat_ns+=("$(python3 -c "print(f'{($after - $before) * 1e9 / $bytes:.3f}')")")
done
r=$(median "${relay_ns[@]}") s=$(median "${socat_ns[@]}")
echo "median CPU ns per byte: control server relaying $r, socat $s"
echo "ratio control server/socat CPU per byte: $(python3 -c "print(f'{$r/$s:.2f}')")"
