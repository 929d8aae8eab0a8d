#!/usr/bin/env bash
# round pick and round red on their local paths (no brain) against the
# start-up of a minimal C++ program, in one hyperfine run. Goal: at most 1.5
# times the minimal program.
#
#   bench/trainhelper/round_local.sh [path/to/vesk-train-helper]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
helper="${1:-$here/../../build/trainhelper/vesk-train-helper}"
helper="$(realpath "$helper")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The reference: a C++ program that reads its arguments, writes one line and
# ends, built with the same compiler and flags class as the helper.
cat >"$work/minimal.cpp" <<'CPP'
#include <iostream>
#include <string>
#include <vector>
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::cout << "src plain\n";
  return static_cast<int>(args.size()) - static_cast<int>(args.size());
}
CPP
g++ -std=c++23 -O2 -o "$work/minimal" "$work/minimal.cpp"

printf '12 1 0\n13 0 0\n14 1 0\n' >"$work/queue-fast"
printf '30 0 0\n31 0 1\n' >"$work/queue-batch"
: >"$work/queue-empty"
mkdir -p "$work/round"
printf '1\n2\n3\n' >"$work/round/ids"
printf 'GATE-EXIT vitest 1\nt2 failed\n' >"$work/round/fails"
printf 'x\n' >"$work/round/base-now"
printf 'do halve\nfirst 1 2\nsecond 3\n' >"$work/round/answer"

export HOME="$work" VESK_HELPER_HERE="$work" CHECK_TRAIN_BRAIN=0
# Without a shell: standard input is empty, so these read no queue.
hyperfine -N --warmup 100 --min-runs 500 --export-json "$work/direct.json" \
  -n minimal "$work/minimal x" \
  -n pick-idle "$helper round pick 8" \
  -n pick-batch "$helper round pick 8 30 31" \
  -n red-halve "$helper round red $work/round halve" \
  -n red-pass "$helper round red $work/round pass" >/dev/null
# With a queue on standard input, through the shell (whose start-up
# hyperfine subtracts) for both.
hyperfine --warmup 50 --min-runs 300 --export-json "$work/queue.json" \
  -n minimal-queue "$work/minimal x < $work/queue-fast" \
  -n pick-fast-queue "$helper round pick 8 < $work/queue-fast" \
  -n pick-batch-queue "$helper round pick 8 30 31 < $work/queue-batch" >/dev/null 2>&1

python3 - "$work/direct.json" "$work/queue.json" <<'PY'
import json, sys
print(f"{'command':17} {'mean ms':>8} {'stddev':>7} {'x minimal':>9} {'median':>7} {'min':>6} {'min x':>6}")
for path in sys.argv[1:]:
    results = json.load(open(path))["results"]
    base = results[0]["mean"]
    low = results[0]["min"]
    for r in results:
        print(f"{r['command']:17} {r['mean']*1e3:8.3f} {r['stddev']*1e3:7.3f} {r['mean']/base:9.2f} {r['median']*1e3:7.3f} {r['min']*1e3:6.3f} {r['min']/low:6.2f}")
PY
