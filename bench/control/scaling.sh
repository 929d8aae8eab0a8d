#!/usr/bin/env bash
# The control server's scaling figures in one run (see
# bench/control/control_scaling_bench.cpp): builds the benchmark in BUILD
# (default build/, configured with the benchmarks on when it is not), checks
# the descriptor limit, runs it with a work folder of its own and removes
# that folder, with any server left in it, on every way out.
#   bench/control/scaling.sh [BUILD] [-- control_scaling_bench options]
# e.g. bench/control/scaling.sh build -- --nodes 5000 --sqlite-only
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=build
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  build=$1
  shift
fi
[ "${1:-}" = -- ] && shift
case $build in /*) ;; *) build=$here/$build ;; esac

fail() {
  echo "scaling.sh: $*" >&2
  exit 1
}

command -v cmake >/dev/null || fail "cmake is missing (scripts/deps installs it)"
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^VESK_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCH=ON \
    >/dev/null || fail "configuring $build failed"
fi
cmake --build "$build" -j"${VESK_BUILD_JOBS:-6}" --target control_scaling_bench vesk-mesh-control \
  || fail "building control_scaling_bench in $build failed"
bench=$build/bench/control/control_scaling_bench

# Every simulated node holds a descriptor here and one in its server.
nodes=10000
for ((i = 1; i <= $#; i++)); do
  [ "${!i}" = --nodes ] && { j=$((i + 1)); nodes=${!j}; }
done
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt $((nodes + 512)) ]; then
  fail "the hard limit on open files is $hard; $((nodes + 512)) are needed for $nodes nodes" \
    "(raise it, e.g. in /etc/security/limits.conf, or pass -- --nodes with fewer)"
fi
ulimit -n "$hard"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-scaling-XXXXXX")
# The PostgreSQL cluster's own watchdog stops it and removes its folder when
# the benchmark ends, also when it is killed on its way.
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"$bench" --work "$work" "$@"
