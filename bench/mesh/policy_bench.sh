#!/usr/bin/env bash
# What the access rules cost a connection, in one run: connections per
# second through a node's SOCKS doorway and the mesh to a peer's forward, on
# a network whose policy has 1000 rules, every one about both nodes (half
# let every node reach other tags' port 80, half let the client reach 500
# other ports of the service, 2 apart, and the last one port 9000), against
# the same on a network without a policy. Two control servers, each with a client node (the doorway) and a
# service node (the forward to socks_load's service); the two networks run
# side by side and the variants take turns, three rounds each, with 1 and 8
# clients; the medians and their ratio count (goal >= 0.95).
#
# Usage: bench/mesh/policy_bench.sh [BUILD_DIR=build] [CLIENTS="1 8"] [SECONDS=3]
set -euo pipefail
# The nodes run on this computer: they offer each other loopback only.
export VESK_MESH_ADVERTISE=127.0.0.1
cd "$(dirname "$0")/../.."
build=${1:-build}
clients=${2:-1 8}
seconds=${3:-3}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
for f in "$mesh" "$control"; do
  [ -x "$f" ] || { echo "policy_bench: $f is not built" >&2; exit 1; }
done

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
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service=127.0.0.1:$(cat "$work/service.port")

python3 - "$work/policy.json" <<'EOF'
import json, sys
rules = [{"from": ["*"], "to": [f"tag:other-{i}:80"]} if i % 2 == 0 else
         {"from": ["tag:client"], "to": [f"tag:service:{10000 + 2 * i}"]} for i in range(999)]
rules.append({"from": ["tag:client"], "to": ["tag:service:9000"]})
with open(sys.argv[1], "w") as f:
    json.dump({"rules": rules}, f, indent=1)
EOF

# network NAME [POLICY]: a server, the service node NAME-svc and the client
# node NAME-cli with its doorway; sets doorway_NAME.
network() {
  local name=$1 policy=${2:-} dir=$work/$1
  mkdir -p "$dir"
  "$control" serve --listen 127.0.0.1:0 --state "$dir/control" --allow-loopback-endpoints \
    >"$work/$name-control.log" 2>&1 & pids+=($!)
  local url
  url=http://$(wait_line "$work/$name-control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
  if [ -n "$policy" ]; then "$control" policy set "$policy" --state "$dir/control" >/dev/null; fi
  local svc_key cli_key
  svc_key=$("$control" authkey --state "$dir/control" --tag service 2>/dev/null)
  cli_key=$("$control" authkey --state "$dir/control" --tag client 2>/dev/null)
  "$mesh" up --control "$url" --name "$name-svc" --state "$dir/svc" --authkey "$svc_key" \
    --forward "9000=$service" >"$work/$name-svc.log" 2>&1 & pids+=($!)
  wait_line "$work/$name-svc.log" "network port 9000" >/dev/null
  local at
  at=127.0.0.1:$(free_port)
  "$mesh" up --control "$url" --name "$name-cli" --state "$dir/cli" --authkey "$cli_key" \
    --socks "$at" --verbose >"$work/$name-cli.log" 2>&1 & pids+=($!)
  wait_line "$work/$name-cli.log" "SOCKS doorway on" >/dev/null
  # The client holds every rule.
  if [ -n "$policy" ]; then wait_line "$work/$name-cli.log" "access rules version 1: 1000 about" >/dev/null; fi
  printf -v "doorway_$name" '%s' "$at"
  # The first connection goes through once the client lists the service.
  for _ in $(seq 100); do
    "$load" conns "$at" "$name-svc:9000" 1 0.2 2>/dev/null | grep -q '^conns [1-9]' && return 0
    sleep 0.1
  done
  echo "policy_bench: $name-cli does not reach $name-svc:9000" >&2
  cat "$work/$name-cli.log" >&2
  exit 1
}
network open
network ruled "$work/policy.json"
# The policy bites: a port that no rule opens is refused.
if "$load" conns "$doorway_ruled" ruled-svc:9001 1 0.2 2>/dev/null | grep -q '^conns [1-9]'; then
  echo "policy_bench: the 1000-rule network lets the client reach port 9001" >&2; exit 1
fi

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.3f}')"; }

rounds=3
for n in $clients; do
  echo "== connections per second, $n clients, $seconds s a run, $rounds rounds"
  no_policy=() with_policy=()
  for _ in $(seq $rounds); do
    out=$("$load" conns "$doorway_open" open-svc:9000 "$n" "$seconds")
    echo "  no policy: $out"
    no_policy+=("$(figure "$out")")
    out=$("$load" conns "$doorway_ruled" ruled-svc:9000 "$n" "$seconds")
    echo "  1000 rules: $out"
    with_policy+=("$(figure "$out")")
  done
  a=$(median "${no_policy[@]}") b=$(median "${with_policy[@]}")
  echo "median conns/s, $n clients: no policy $a, 1000-rule policy $b"
  echo "ratio 1000-rule policy/no policy, $n clients: $(ratio "$b" "$a") (goal >= 0.95)"
done
