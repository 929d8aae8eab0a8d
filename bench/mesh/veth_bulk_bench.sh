#!/usr/bin/env bash
# One stream's bulk transfer between two network namespaces joined by a veth
# pair with MTU 1500 (the packet size of real networks), with receive offload
# (GRO) on the veth on and off: through beta's doorway and the mesh to
# alpha's forward, against `ssh -L` (aes128-gcm) and raw TCP over the same
# link (to socat in namespace A, which passes it on to the service on A's
# loopback), in one run, the variants taking turns (3 rounds, medians).
# (Background programs start through `ip netns exec` itself, which execs
# them, so that $! is theirs and the clean-up ends them.)
# Namespace A holds the control server, alpha, the service and the sshd;
# namespace B beta and the clients. Root only.
#
# With BASE_BUILD, a second pair of nodes (alpha0 and beta0, doorway port
# 1081) runs that build's vesk-mesh beside the first, and its transfer takes
# its turn with the others: a change against the build before it, in one run.
# With PERF=DIR, after the rounds of each GRO setting one more transfer
# through the first pair is recorded with `perf record --call-graph dwarf`
# (DIR/alpha-gro-on.data and so on; `perf report -i FILE` reads them).
#
# Usage: bench/mesh/veth_bulk_bench.sh [BUILD_DIR=build] [BYTES=1073741824] [BASE_BUILD]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-1073741824}
base=${3:-}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
base_mesh=${base:+$base/mesh/vesk-mesh}
for f in "$mesh" "$control" "$load" $base_mesh; do
  [ -x "$f" ] || { echo "veth_bulk_bench: $f is not built" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "veth_bulk_bench: needs root (network namespaces)" >&2; exit 1; }
for t in ip ethtool socat ssh ssh-keygen /usr/sbin/sshd ${PERF:+perf}; do
  command -v "$t" >/dev/null || { echo "veth_bulk_bench: $t is not installed" >&2; exit 1; }
done
source bench/mesh/wait_line.sh

a=vbench-a-$$ b=vbench-b-$$ va=va$$ vb=vb$$
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add "$va" type veth peer name "$vb"
ip link set "$va" netns "$a"
ip link set "$vb" netns "$b"
ip -n "$a" addr add 10.77.0.1/24 dev "$va"
ip -n "$b" addr add 10.77.0.2/24 dev "$vb"
for x in "$a:$va" "$b:$vb"; do
  ip -n "${x%%:*}" link set lo up
  ip -n "${x%%:*}" link set "${x##*:}" mtu 1500 up
done
inA() { ip netns exec "$a" "$@"; }
inB() { ip netns exec "$b" "$@"; }

ip netns exec "$a" "$load" serve "$work/service.port" & pids+=($!)
ip netns exec "$a" "$control" serve --listen 10.77.0.1:0 --state "$work/control" >"$work/control.log" 2>&1 &
pids+=($!)
url=https://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")
# The service listens on loopback: socat carries raw TCP over the link to it.
ip netns exec "$a" socat -b 65536 TCP-LISTEN:9100,bind=10.77.0.1,fork,reuseaddr "TCP:$service" & pids+=($!)
key() { "$control" authkey --state "$work/control"; }
ip netns exec "$a" env VESK_MESH_ADVERTISE=10.77.0.1 "$mesh" up --control "$url" --name alpha --state "$work/alpha" \
  --authkey "$(key)" --forward "9000=$service" >"$work/alpha.log" 2>&1 & pids+=($!)
alpha_pid=$!
wait_line "$work/alpha.log" "network port 9000" >/dev/null
ip netns exec "$b" env VESK_MESH_ADVERTISE=10.77.0.2 "$mesh" up --control "$url" --name beta --state "$work/beta" \
  --authkey "$(key)" --socks 127.0.0.1:1080 >"$work/beta.log" 2>&1 & pids+=($!)
beta_pid=$!
wait_line "$work/beta.log" "SOCKS doorway on" >/dev/null
variants="mesh ssh raw"
if [ -n "$base" ]; then
  ip netns exec "$a" env VESK_MESH_ADVERTISE=10.77.0.1 "$base_mesh" up --control "$url" --name alpha0 \
    --state "$work/alpha0" --authkey "$(key)" --forward "9000=$service" >"$work/alpha0.log" 2>&1 &
  pids+=($!)
  wait_line "$work/alpha0.log" "network port 9000" >/dev/null
  ip netns exec "$b" env VESK_MESH_ADVERTISE=10.77.0.2 "$base_mesh" up --control "$url" --name beta0 \
    --state "$work/beta0" --authkey "$(key)" --socks 127.0.0.1:1081 >"$work/beta0.log" 2>&1 &
  pids+=($!)
  wait_line "$work/beta0.log" "SOCKS doorway on" >/dev/null
  variants="mesh base ssh raw"
fi

mkdir -m 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user"
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
cat >"$work/ssh/sshd_config" <<EOF2
ListenAddress 10.77.0.1:2222
HostKey $work/ssh/host
PidFile none
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding local
PermitRootLogin prohibit-password
LogLevel ERROR
EOF2
mkdir -p /run/sshd
ip netns exec "$a" /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.log" & pids+=($!)
sleep 0.5
ip netns exec "$b" ssh -F none -N -i "$work/ssh/user" -p 2222 -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile="$work/ssh/known_hosts" -o ExitOnForwardFailure=yes -o Compression=no \
  -c aes128-gcm@openssh.com -L "127.0.0.1:2223:$service" root@10.77.0.1 2>"$work/ssh.log" &
pids+=($!)
for _ in $(seq 100); do inB bash -c ': </dev/tcp/127.0.0.1/2223' 2>/dev/null && break; sleep 0.1; done
inB "$load" bulk 127.0.0.1:1080 alpha:9000 1000000 >/dev/null  # warm: the peers have met
[ -z "$base" ] || inB "$load" bulk 127.0.0.1:1081 alpha0:9000 1000000 >/dev/null

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
for gro in on off; do
  inA ethtool -K "$va" gro "$gro" >/dev/null 2>&1 || true
  inB ethtool -K "$vb" gro "$gro" >/dev/null 2>&1 || true
  declare -A runs=()
  echo "== GRO $gro: one stream's bulk of $bytes bytes over veth, MTU 1500, 3 rounds"
  for _ in 1 2 3; do
    for v in $variants; do
      case $v in
        mesh) out=$(inB "$load" bulk 127.0.0.1:1080 alpha:9000 "$bytes") ;;
        base) out=$(inB "$load" bulk 127.0.0.1:1081 alpha0:9000 "$bytes") ;;
        ssh) out=$(inB "$load" bulk direct 127.0.0.1:2223 "$bytes") ;;
        raw) out=$(inB "$load" bulk direct 10.77.0.1:9100 "$bytes") ;;
      esac
      runs[$v]="${runs[$v]:-} $(figure "$out")"
      echo "  $v: $out"
    done
  done
  m=$(median ${runs[mesh]}) s=$(median ${runs[ssh]}) r=$(median ${runs[raw]})
  echo "median MB/s: mesh $m, ssh -L aes128-gcm $s, raw TCP (socat in A) $r"
  echo "ratio mesh/ssh -L: $(ratio "$m" "$s") (goal >= 1.0); mesh/raw: $(ratio "$m" "$r")"
  if [ -n "$base" ]; then
    o=$(median ${runs[base]})
    echo "median MB/s: base build's mesh $o; ratio base/ssh -L: $(ratio "$o" "$s"); mesh/base: $(ratio "$m" "$o")"
  fi
  if [ -n "${PERF:-}" ]; then
    mkdir -p "$PERF"
    perf record -q --call-graph dwarf,16384 -o "$PERF/alpha-gro-$gro.data" -p "$alpha_pid" 2>/dev/null & pa=$!
    perf record -q --call-graph dwarf,16384 -o "$PERF/beta-gro-$gro.data" -p "$beta_pid" 2>/dev/null & pb=$!
    sleep 0.5  # perf has the threads before the transfer
    echo "  recorded: $(inB "$load" bulk 127.0.0.1:1080 alpha:9000 "$bytes")"
    kill -INT "$pa" "$pb"
    wait "$pa" "$pb" || true
  fi
done
