#!/usr/bin/env bash
# The JSON subsystem against node in one run: Parse then Stringify of a
# generated 20 MB document against JSON.parse then JSON.stringify of the same
# bytes (goal: twice as fast as node), jsNum over 10 million random doubles
# against String(d) over the same values (goal: faster than node), and the
# peak memory of one parse and write on each side; and Parse then Stringify
# of the usual parser benchmark files. Prints the figures and node's time
# over the helper's.
#
#   bench/trainhelper/json-vs-node.sh [build folder, default build-bench]
#   (JSON_BENCH_ROUNDS=N sets the number of rounds, default 3)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-bench}"
bin="$build/bench/trainhelper/json_bench"
if [ ! -x "$bin" ] || [ -z "${1:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target json_bench >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin" --write-inputs "$work"
mkdir "$work/results"
# The usual parser benchmark files (testdata/README.md).
files=()
for f in canada.json citm_catalog.json twitter.json; do
  path="$here/testdata/json-bench/$f"
  [ -f "$path" ] && files+=("$path")
done
# Rounds alternate between the two sides, so that both meet the same load on
# a shared machine; the report gives the minimum and the median of all.
rounds="${JSON_BENCH_ROUNDS:-3}"
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  "$bin" --benchmark_filter='BM_ParseStringify|BM_JsNum' --benchmark_repetitions=3 \
    --benchmark_format=json >"$work/results/cpp-$round.json"
  node "$here/json_node.js" time "$work/doc.json" "$work/doubles.bin" "${files[@]}" \
    >"$work/results/node-$round.json"
  "$bin" --peak "$work/doc.json" >"$work/results/peak-cpp-$round.txt"
  node "$here/json_node.js" peak "$work/doc.json" >"$work/results/peak-node-$round.txt"
done
node "$here/json_node.js" report "$work/results"
