#!/usr/bin/env bash
# ask pick as a whole process against the loopback test brain, next to curl
# making the same HTTP/2 post, in one hyperfine run. Goal: at most 1.2 times
# curl's time. Also measured, to show where the time goes: the helper's start
# with no runner configuration (start-up, state, no post), and curl's own
# phase timings (TCP connect, TLS, first byte, total).
#
#   bench/trainhelper/ask_pick_vs_curl.sh [build folder]
# The build folder (default build/) must hold trainhelper/vesk-train-helper-testkey.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../.."
build="$(realpath "${1:-$src/build}")"
helper="$build/trainhelper/vesk-train-helper-testkey"
server="$src/tests/trainhelper/brain_server"
testdata="$src/tests/trainhelper/testdata"
work="$(mktemp -d)"
brain_pid=""
cleanup() {
  if [ -n "$brain_pid" ]; then kill "$brain_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

sh "$server/make-certs.sh" "$work"
mkdir -p "$work/brain" "$work/home/.config/veskpod" "$work/here"
printf '{"token":"bench-token"}' >"$work/home/.config/veskpod/runner.json"
# Every request gets a signed answer for its own nonce; the unsigned script
# shows what the signature check costs (an unsigned reply is trusted while no
# answer mark names the key, and it skips the Ed25519 verification).
printf '{"replies":[{"json":{"answer":{"do":"fast","ids":["12","14"]}},"sign":{}}]}' \
  >"$work/signed.json"
printf '{"replies":[{"json":{"answer":{"do":"fast","ids":["12","14"]}}}]}' >"$work/unsigned.json"
cp "$work/signed.json" "$work/brain/script.json"

coproc BRAIN { exec node "$server/brain.js" --dir "$work/brain" --cert "$work/server.pem" \
  --key "$work/server.key" --sign-key "$testdata/answer-key.pem" \
  --other-key "$testdata/other-key.pem"; }
brain_pid=$BRAIN_PID
read -r ready port _ <&"${BRAIN[0]}"
[ "$ready" = ready ] || { echo "the test brain did not start" >&2; exit 1; }
base="https://127.0.0.1:$port"

printf '12 1 0\n13 0 0\n14 1 0\n' >"$work/queue"
export HOME="$work/home" VESK_HELPER_HERE="$work/here" VESKHALL_SERVER="$base" \
  SSL_CERT_FILE="$work/ca.pem"
out="$("$helper" ask pick 8 <"$work/queue")"
[ "$out" = $'do fast\nids 12 14' ] || { echo "unexpected answer: $out" >&2; exit 1; }
# The body that the helper posted, for curl to post the same bytes.
python3 - "$work/brain/requests.jsonl" "$work/body" <<'PY'
import base64, json, sys
last = open(sys.argv[1]).read().splitlines()[-1]
open(sys.argv[2], "wb").write(base64.b64decode(json.loads(last)["bodyBase64"]))
PY

curl_cmd="curl --http2 -s --noproxy '*' --cacert $work/ca.pem -H 'Content-Type: application/json' --data-binary @$work/body -o /dev/null $base/api/veskpod/train/round"
signed="cp $work/signed.json $work/brain/script.json"
hyperfine -i --warmup 20 --min-runs 200 --export-json "$work/result.json" \
  --prepare "$signed" -n curl "$curl_cmd" \
  --prepare "$signed" -n ask-pick "$helper ask pick 8 < $work/queue" \
  --prepare "cp $work/unsigned.json $work/brain/script.json" \
  -n ask-pick-unsigned "VESK_ANSWER_MARK=$work/no-mark $helper ask pick 8 < $work/queue" >/dev/null
# The start-up alone: no runner configuration, so no post (no shell here).
(export HOME="$work/none"
 hyperfine -N -i --warmup 50 --min-runs 300 --export-json "$work/start.json" \
   -n ask-pick-no-config "$helper ask pick 8" >/dev/null)

python3 - "$work/result.json" "$work/start.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[2]))["results"]
base = results[0]["mean"]
low = results[0]["min"]
print(f"{'command':20} {'mean ms':>8} {'stddev':>7} {'x curl':>9} {'median':>7} {'min':>6} {'min x':>6}")
for r in results:
    print(f"{r['command']:20} {r['mean']*1e3:8.3f} {r['stddev']*1e3:7.3f} {r['mean']/base:9.2f} {r['median']*1e3:7.3f} {r['min']*1e3:6.3f} {r['min']/low:6.2f}")
PY
echo "curl phases over 50 runs (ms): connect, TLS done, first byte, total"
for _ in $(seq 50); do
  eval "$curl_cmd -w '%{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}\n'"
done | awk '{c+=$1; a+=$2; s+=$3; t+=$4} END {printf "  %.3f %.3f %.3f %.3f\n", c*20, a*20, s*20, t*20}'
