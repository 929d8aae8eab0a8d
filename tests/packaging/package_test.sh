#!/usr/bin/env bash
# Builds the Debian packages, installs them into this machine with apt-get,
# runs each installed program, checks the systemd units, and removes the
# packages again. Installing needs root; without it only the build and the
# package contents are checked.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
debs=("$out"/*.deb)
names=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$deb" Package)")
  echo "built $(basename "$deb"): depends $(dpkg-deb -f "$deb" Depends)"
done
for want in vesk-mesh vesk-mesh-control vesk-train-helper; do
  printf '%s\n' "${names[@]}" | grep -qx "$want" || { echo "no package $want"; exit 1; }
done
contents=$(dpkg-deb -c "$out"/vesk-mesh_*.deb)
for want in ' ./usr/bin/vesk-mesh$' ' ./lib/systemd/system/vesk-mesh.service$' \
            '^-rw------- .* ./etc/vesk/mesh.env$'; do
  grep -q -- "$want" <<<"$contents" || { echo "vesk-mesh package lacks $want"; exit 1; }
done

if [ "$(id -u)" != 0 ]; then
  echo "not root: installation skipped"
  exit 0
fi
cleanup() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${names[@]}" >/dev/null 2>&1 || true
  rm -rf "$out"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
/usr/bin/vesk-mesh version | grep -qx 'vesk-mesh 0.2.0'
/usr/bin/vesk-mesh-control version | grep -q '^vesk-mesh-control '
/usr/bin/vesk-train-helper version | grep -q '^vesk-train-helper protocol 3 key '
getent passwd vesk-mesh >/dev/null
getent passwd vesk-mesh-control >/dev/null
[ "$(stat -c %a /etc/vesk/mesh.env)" = 600 ]
if command -v systemd-analyze >/dev/null; then
  for unit in vesk-mesh vesk-mesh-control; do
    msgs=$(systemd-analyze verify "/lib/systemd/system/$unit.service" 2>&1 || echo "exit $?")
    if [ -n "$msgs" ]; then
      echo "systemd-analyze verify $unit:"
      echo "$msgs"
      exit 1
    fi
  done
fi
echo "installed and ran: ${names[*]}"
