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
hyperfine --warmup 50 --min-runs 300 --export-json "$work/result.json" \
  -n minimal "$work/minimal x < $work/queue-empty" \
  -n pick-idle "$helper round pick 8 < $work/queue-empty" \
  -n pick-fast "$helper round pick 8 < $work/queue-fast" \
  -n pick-batch "$helper round pick 8 30 31 < $work/queue-batch" \
  -n red-halve "$helper round red $work/round halve < $work/queue-empty" \
  -n red-pass "$helper round red $work/round pass < $work/queue-empty" >/dev/null

python3 - "$work/result.json" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = res["minimal"]["mean"]
print(f"{'command':12} {'mean ms':>8} {'stddev':>7} {'x minimal':>9}")
for name, r in res.items():
    print(f"{name:12} {r['mean']*1e3:8.3f} {r['stddev']*1e3:7.3f} {r['mean']/base:9.2f}")
PY
