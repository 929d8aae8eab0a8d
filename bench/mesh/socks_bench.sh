#!/usr/bin/env bash
# The mesh's figures against other tunnels, on one machine, in one run:
#  1. one stream's bulk transfer through the doorway and the mesh to a
#     peer's forward, against the same transfer straight to the service on
#     loopback, through stunnel4 (TLS 1.3, AES-128-GCM; a client and a server
#     stunnel, as the two nodes) and through `ssh -L` (aes128-gcm);
#  2. connections per second, with 1 and with 8 clients, through the doorway
#     and the mesh to a peer's forward, against microsocks serving the same
#     clients straight to the service and against `ssh -L` (one session, a
#     channel per connection); and, for scale, the same clients without
#     anything in between. With the rates goes the processor time that the
#     serving processes spent per connection (both nodes together for the
#     mesh, microsocks for the reference; less sensitive to other load on
#     the machine than the rates) and the context switches of their threads
#     per connection (counted by perf, which keeps those of threads that end,
#     as microsocks's thread per connection does; without perf, the live
#     threads' counts in /proc).
# A control server, node alpha forwarding network port 9000 to the service,
# node beta with the doorway. The service and the client are socks_load; the
# ssh session goes to a private sshd on a loopback port with a host key and
# a user key made for this run in a temporary folder. When
# socks_local_doorway is built, the doorway alone (serving the same clients
# straight to the service, without the mesh) is measured as well.
#
# Usage: bench/mesh/socks_bench.sh [BUILD_DIR=build] [BYTES=1073741824]
#        [CLIENTS="1 8"] [SECONDS=3]
set -euo pipefail
# The nodes run on this computer: they offer each other loopback only.
export VESK_MESH_ADVERTISE=127.0.0.1
cd "$(dirname "$0")/../.."
build=${1:-build}
bytes=${2:-1073741824}
clients=${3:-1 8}
seconds=${4:-3}
mesh=$build/mesh/vesk-mesh
control=$build/control/vesk-mesh-control
load=$build/bench/mesh/socks_load
local_doorway=$build/bench/mesh/socks_local_doorway
for f in "$mesh" "$control"; do
  [ -x "$f" ] || { echo "socks_bench: $f is not built" >&2; exit 1; }
done
for t in microsocks stunnel4 ssh ssh-keygen /usr/sbin/sshd openssl; do
  command -v "$t" >/dev/null || { echo "socks_bench: $t is not installed (scripts/deps)" >&2; exit 1; }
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
# Waits up to 20 s until something accepts on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 200); do
    if (: </dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "socks_bench: nothing listens on 127.0.0.1:$1" >&2; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"$load" serve "$work/service.port" & pids+=($!)
"$control" serve --listen 127.0.0.1:0 --state "$work/control" --allow-loopback-endpoints >"$work/control.log" 2>&1 & pids+=($!)
url=http://$(wait_line "$work/control.log" "listening on " | sed 's/.*listening on \([^ ]*\).*/\1/')
for _ in $(seq 100); do [ -s "$work/service.port" ] && break; sleep 0.05; done
service_port=$(cat "$work/service.port")
service=127.0.0.1:$service_port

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

# stunnel4: a client stunnel taking plain TCP, a server stunnel taking TLS
# 1.3 and connecting to the service.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench \
  -keyout "$work/stunnel.key" -out "$work/stunnel.crt" 2>/dev/null
stunnel_server=$(free_port) stunnel_client=$(free_port)
cat >"$work/stunnel-server.conf" <<EOF
foreground = yes
pid =
debug = 3
[service]
accept = 127.0.0.1:$stunnel_server
connect = $service
cert = $work/stunnel.crt
key = $work/stunnel.key
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
EOF
cat >"$work/stunnel-client.conf" <<EOF
foreground = yes
pid =
debug = 3
[service]
client = yes
accept = 127.0.0.1:$stunnel_client
connect = 127.0.0.1:$stunnel_server
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
EOF
stunnel4 "$work/stunnel-server.conf" >"$work/stunnel-server.log" 2>&1 & pids+=($!)
stunnel4 "$work/stunnel-client.conf" >"$work/stunnel-client.log" 2>&1 & pids+=($!)

# A private sshd on a loopback port, and one ssh session forwarding a local
# port to the service (a channel per connection).
mkdir -m 700 "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user"
cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
sshd_port=$(free_port) ssh_local=$(free_port)
cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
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
EOF
[ "$(id -u)" != 0 ] || mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.log" & pids+=($!)
wait_port "$sshd_port"
ssh -F none -N -i "$work/ssh/user" -p "$sshd_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile="$work/ssh/known_hosts" -o ExitOnForwardFailure=yes -o Compression=no \
  -c aes128-gcm@openssh.com -L "127.0.0.1:$ssh_local:$service" "$(id -un)@127.0.0.1" \
  2>"$work/ssh.log" & pids+=($!)
wait_port "$ssh_local"
wait_port "$stunnel_client"
sleep 0.5
"$load" bulk "$doorway" alpha:9000 1000000 >/dev/null  # warm: the peers have met

figure() { sed 's/.*: \([0-9.]*\).*/\1/' <<<"$1"; }
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

# Each variant runs $rounds times, the variants taking turns, so that a
# passing load on the machine falls on all of them alike; the medians count.
rounds=3
declare -A runs cpu switches
# Processor time (user + system, every thread) of the processes, in ticks.
ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
# Context switches (voluntary and not) of the processes' live threads.
proc_switches() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}
perf_ok=""
if command -v perf >/dev/null && perf stat -e context-switches -x, true >/dev/null 2>&1; then
  perf_ok=1
fi
# Runs socks_load and keeps its figure under the name. With the IDs of the
# serving processes in front of "--", a connection rate also keeps the
# processor time that they spent per connection (µs).
measure() {  # name, [pid... --], socks_load arguments...
  local name=$1; shift
  local procs=()
  if [[ " $* " == *" -- "* ]]; then
    while [ "$1" != -- ]; do procs+=("$1"); shift; done
    shift
  fi
  local before=0 out switched=0 perf_pid=""
  if [ ${#procs[@]} != 0 ]; then
    before=$(ticks "${procs[@]}")
    if [ -n "$perf_ok" ]; then
      perf stat -e context-switches -x, -o "$work/switches" -p "$(IFS=,; echo "${procs[*]}")" &
      perf_pid=$!
      sleep 0.3  # perf has the threads before the first connection
    else
      switched=$(proc_switches "${procs[@]}")
    fi
  fi
  out=$("$load" "$@")
  runs[$name]="${runs[$name]:-} $(figure "$out")"
  if [ ${#procs[@]} != 0 ]; then
    local used=$(($(ticks "${procs[@]}") - before)) count us sw
    if [ -n "$perf_pid" ]; then
      kill -INT "$perf_pid"
      wait "$perf_pid" || true
      switched=$(awk -F, '/context-switches/ {print $1}' "$work/switches")
    else
      switched=$(($(proc_switches "${procs[@]}") - switched))
    fi
    count=$(sed 's/^conns \([0-9]*\) in.*/\1/' <<<"$out")
    us=$(python3 -c "print(f'{$used * 1e6 / $hz / max($count, 1):.0f}')")
    sw=$(python3 -c "print(f'{${switched:-0} / max($count, 1):.1f}')")
    cpu[$name]="${cpu[$name]:-} $us"
    switches[$name]="${switches[$name]:-} $sw"
    out="$out, $us µs of processor time and $sw context switches per connection"
  fi
  echo "  $name: $out"
}

echo "== one stream's bulk transfer of $bytes bytes, $rounds rounds"
for _ in $(seq $rounds); do
  measure straight bulk direct "$service" "$bytes"
  measure doorway bulk "$doorway" alpha:9000 "$bytes"
  measure stunnel bulk direct "127.0.0.1:$stunnel_client" "$bytes"
  measure ssh bulk direct "127.0.0.1:$ssh_local" "$bytes"
  [ -z "$local_at" ] || measure bulk-alone bulk "$local_at" "$service" "$bytes"
done
straight=$(median ${runs[straight]}); through=$(median ${runs[doorway]})
st=$(median ${runs[stunnel]}); sh=$(median ${runs[ssh]})
echo "median MB/s: straight to the service $straight, doorway + mesh + forward $through," \
  "stunnel TLS 1.3 $st, ssh -L aes128-gcm $sh"
echo "ratio mesh/ssh -L:     $(ratio "$through" "$sh") (goal >= 1.0)"
echo "ratio mesh/stunnel:    $(ratio "$through" "$st")"
echo "ratio mesh/straight:   $(ratio "$through" "$straight")"
if [ -n "$local_at" ]; then
  alone=$(median ${runs[bulk-alone]})
  echo "median MB/s: doorway alone, no mesh $alone; ratio doorway alone/straight: $(ratio "$alone" "$straight")"
fi

for n in $clients; do
  echo "== connections per second, $n clients, $seconds s a run, $rounds rounds"
  runs=() cpu=() switches=()
  for _ in $(seq $rounds); do
    measure microsocks "$microsocks_pid" -- conns "127.0.0.1:$microsocks_at" "$service" "$n" "$seconds"
    measure by-name "$alpha_pid" "$beta_pid" -- conns "$doorway" alpha:9000 "$n" "$seconds"
    measure by-address "$alpha_pid" "$beta_pid" -- conns "$doorway" "$alpha_ip:9000" "$n" "$seconds"
    measure ssh conns direct "127.0.0.1:$ssh_local" "$n" "$seconds"
    [ -z "$local_at" ] || measure conns-alone "$local_pid" -- conns "$local_at" "$service" "$n" "$seconds"
    measure direct conns direct "$service" "$n" "$seconds"
  done
  m=$(median ${runs[microsocks]}); b=$(median ${runs[by-name]}); i=$(median ${runs[by-address]})
  s=$(median ${runs[ssh]}); d=$(median ${runs[direct]})
  echo "median conns/s, $n clients: microsocks $m, doorway by name (type 3) $b," \
    "doorway by address (type 1) $i, ssh -L $s, straight without SOCKS $d"
  echo "ratio doorway by name/microsocks, $n clients:    $(ratio "$b" "$m") (goal >= 0.8)"
  echo "ratio doorway by address/microsocks, $n clients: $(ratio "$i" "$m")"
  echo "ratio doorway by name/ssh -L, $n clients:        $(ratio "$b" "$s") (goal > 1)"
  echo "ratio ssh -L/microsocks, $n clients:             $(ratio "$s" "$m")"
  echo "ratio microsocks/straight, $n clients:           $(ratio "$m" "$d")"
  mc=$(median ${cpu[microsocks]}); bc=$(median ${cpu[by-name]})
  echo "median µs of processor time per connection, $n clients: microsocks $mc," \
    "both nodes for the doorway by name $bc; ratio $(ratio "$bc" "$mc") (goal <= 2)"
  ms=$(median ${switches[microsocks]}); bs=$(median ${switches[by-name]})
  echo "median context switches per connection, $n clients ($([ -n "$perf_ok" ] && echo perf || echo "/proc, live threads only")):" \
    "microsocks $ms, both nodes for the doorway by name $bs (goal <= 10)"
  if [ -n "$local_at" ]; then
    alone=$(median ${runs[conns-alone]}); ac=$(median ${cpu[conns-alone]})
    echo "median conns/s, $n clients: doorway alone, no mesh $alone; ratio doorway alone/microsocks: $(ratio "$alone" "$m")"
    echo "median µs of processor time per connection, $n clients: doorway alone $ac; ratio doorway alone/microsocks: $(ratio "$ac" "$mc")"
  fi
done
