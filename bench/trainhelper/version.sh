#!/usr/bin/env bash
# `vesk-train-helper version` as a whole process against two programs that
# print one line, in one hyperfine run: a minimal C++ program (iostream) and a
# C-style one (puts), the floor of any process start. Goals: at most 1.5 times
# the minimal program and at most 1.3 times the puts program (the start-up
# preparation must stay cheap, and the helper carries its own C++ runtime).
#
#   bench/trainhelper/version.sh [path/to/vesk-train-helper]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
helper="$(realpath "${1:-$here/../../build/trainhelper/vesk-train-helper}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The reference: one line through iostream, built like the helper (g++ -O2,
# dynamically linked C++ runtime). A C-style variant with puts is measured
# too, for the floor of any process start.
cat >"$work/minimal.cpp" <<'CPP'
#include <iostream>
int main() {
  std::cout << "vesk-train-helper protocol 3 key 0123456789abcdef\n";
  return 0;
}
CPP
cat >"$work/puts.cpp" <<'CPP'
#include <cstdio>
int main() {
  std::puts("vesk-train-helper protocol 3 key 0123456789abcdef");
  return 0;
}
CPP
g++ -std=c++23 -O2 -o "$work/minimal" "$work/minimal.cpp"
g++ -std=c++23 -O2 -o "$work/puts" "$work/puts.cpp"
"$helper" version

hyperfine -N --warmup 200 --runs "${RUNS:-3000}" --export-json "$work/result.json" \
  -n minimal "$work/minimal" -n helper-version "$helper version" -n puts "$work/puts" \
  >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }

node -e '
const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).results;
const by = Object.fromEntries(r.map((x) => [x.command, x]));
const ms = (x) => (x.mean * 1000).toFixed(3) + " ms ± " + (x.stddev * 1000).toFixed(3) +
  " (median " + (x.median * 1000).toFixed(3) + ")";
for (const x of r) console.log(x.command.padEnd(15), ms(x));
for (const [ref, goal] of [["minimal", 1.5], ["puts", 1.3]]) {
  const ratio = by["helper-version"].mean / by[ref].mean;
  const medianRatio = by["helper-version"].median / by[ref].median;
  console.log("ratio helper/" + ref + ": mean " + ratio.toFixed(2) + ", median " +
    medianRatio.toFixed(2) + " (goal <= " + goal + "): " + (ratio <= goal ? "met" : "NOT met"));
}
' "$work/result.json"

# Instructions executed from the first to the last (loader included), which
# a busy machine doesn't blur.
if command -v valgrind >/dev/null; then
  for p in "$work/minimal" "$helper version" "$work/puts"; do
    n=$(valgrind --tool=lackey --basic-counts=yes $p 2>&1 >/dev/null | sed -n 's/.*guest instrs: *\([0-9,]*\)$/\1/p')
    printf '%-15s %s instructions\n' "$(basename "${p%% *}")" "$n"
  done
fi
