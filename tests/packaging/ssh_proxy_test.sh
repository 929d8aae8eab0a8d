#!/usr/bin/env bash
# ssh reaches a server through the mesh with `ProxyCommand vesk-mesh nc %h %p`:
# a control server, a node "server-b" forwarding port 22 to an sshd of its
# own on loopback, and a node "laptop-a" whose local socket the ssh client's
# ProxyCommand uses. On the way, the bash completion offers nc the peers' names.
#   ssh_proxy_test.sh VESK_MESH VESK_MESH_CONTROL COMPLETION
set -euo pipefail
# The nodes run on this computer: they offer each other loopback only.
export VESK_MESH_ADVERTISE=127.0.0.1
mesh=$1
control=$2
completion=$3  # packaging/completion/vesk-mesh
t=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # seconds, command...
  local n=$(( $1 * 10 )); shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ "$n" -gt 0 ] || { echo "timed out waiting for: $*"; return 1; }
    sleep 0.1
  done
}

sshd_port=$(free_port)
ctl_port=$(free_port)
me=$(id -un)

ssh-keygen -q -t ed25519 -N '' -f "$t/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$t/client_key"
cp "$t/client_key.pub" "$t/authorized_keys"
chmod 600 "$t/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
cat >"$t/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $t/host_key
AuthorizedKeysFile $t/authorized_keys
PidFile $t/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
CFG
/usr/sbin/sshd -D -e -f "$t/sshd_config" 2>"$t/sshd.log" &
pids+=($!)

"$control" serve --listen "127.0.0.1:$ctl_port" --state "$t/control" --allow-loopback-endpoints 2>"$t/control.log" &
pids+=($!)
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ctl_port"
key_b=$("$control" authkey --state "$t/control")
key_a=$("$control" authkey --state "$t/control")

"$mesh" up --control "http://127.0.0.1:$ctl_port" --name server-b --authkey "$key_b" \
  --state "$t/b" --forward "22=127.0.0.1:$sshd_port" 2>"$t/b.log" &
pids+=($!)
"$mesh" up --control "http://127.0.0.1:$ctl_port" --name laptop-a --authkey "$key_a" \
  --state "$t/a" 2>"$t/a.log" &
pids+=($!)

export VESK_MESH_SOCKET="$t/a/mesh.sock"
wait_for 30 bash -c "'$mesh' status | grep -q '\"name\": \"server-b\"'"
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$sshd_port"

# The bash completion offers nc the names that this node's up knows, through
# VESK_MESH_SOCKET or the --socket on the command line.
complete_nc() {  # words after "nc"...
  env -u VESK_MESH_SOCKET ${socket_env:+VESK_MESH_SOCKET=$socket_env} bash -c \
    'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vesk_mesh
     printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$mesh" nc "$@" | sort | xargs
}
socket_env=$VESK_MESH_SOCKET
[ "$(complete_nc s)" = server-b ] || { echo "completion of 'nc s' offers '$(complete_nc s)'"; exit 1; }
socket_env=""
got=$(complete_nc --socket "$VESK_MESH_SOCKET" "")
[ "$got" = "laptop-a server-b" ] || { echo "completion of 'nc --socket PATH ' offers '$got'"; exit 1; }

got=$(ssh -F /dev/null -i "$t/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -o ProxyCommand="$mesh nc %h %p" "$me@server-b" 'echo through-the-mesh' </dev/null) || {
  echo "ssh failed"; tail -n 20 "$t"/*.log; exit 1; }
[ "$got" = through-the-mesh ] || { echo "ssh said: $got"; exit 1; }
echo "ssh through the mesh: ok"
