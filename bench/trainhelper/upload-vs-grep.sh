#!/usr/bin/env bash
# deploy upload judging a 1 GiB upload log against grep -E -i -c with the same
# pattern on the same file, in one run: once with the only match at the very
# end of the log, once with no match. Goal: the helper at most 1.5 times
# grep's time, with peak memory far below the log's size.
#
#   bench/trainhelper/upload-vs-grep.sh [path/to/vesk-train-helper] [folder for the logs]
#
# The logs (2 GiB) go to a fresh folder under the given one (default: /tmp)
# and are removed at the end. Each command runs RUNS times (default 5),
# alternating; the table shows the median time and the largest peak RSS.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
helper="$(realpath "${1:-$here/../../build/trainhelper/vesk-train-helper}")"
work="$(mktemp -d "${2:-/tmp}/upload-vs-grep.XXXXXX")"
trap 'rm -rf "$work"' EXIT
runs="${RUNS:-5}"
pattern='Not authorized|ECONNRESET|ETIMEDOUT|socket hang up|EAI_AGAIN|fetch failed|50[234] '

# A 1 MiB piece of an ordinary deploy log, with words close to the pattern's
# (socket, fetch, hangs, authorized, 500, 5023, ...) but no match, repeated to 1 GiB.
python3 - "$work/piece" <<'PY'
import random, re, sys
random.seed(4)
words = ("upload sent chunk bytes file static route function edge region cache hit miss "
         "socket fetch fetching fails authorized authorize connect connection timed out "
         "hangs retry request response header token deploy build ready done etag sha "
         "node npm warn notice lockfile vercel output next server compiled").split()
lines, size = [], 0
while size < (1 << 20):
    kind = random.randrange(4)
    ts = "2026-12-22T%02d:%02d:%02d.%03dZ" % (random.randrange(24), random.randrange(60),
                                              random.randrange(60), random.randrange(1000))
    if kind == 0:
        line = "%s info  upload: sent chunk %d/%d (%d bytes) to https://api.example.dev/v2/files status %d in %dms" % (
            ts, random.randrange(1, 99999), random.randrange(1, 99999), random.randrange(1, 1 << 22),
            random.choice([200, 201, 204, 304, 404, 500]), random.randrange(1, 9999))
    elif kind == 1:
        line = "%s Uploading [%s%s] %d%% %.1fMB/%.1fMB" % (
            ts, "=" * (n := random.randrange(0, 30)), " " * (30 - n), random.randrange(100),
            random.random() * 900, random.random() * 900)
    elif kind == 2:
        line = "%s GET /v13/deployments/dpl_%016x %d %dms" % (
            ts, random.getrandbits(64), random.choice([200, 304, 429, 500]), random.randrange(1, 5000))
    else:
        line = ts + " " + " ".join(random.choice(words) for _ in range(random.randrange(3, 16)))
    lines.append(line + "\n")
    size += len(lines[-1])
text = "".join(lines)[: 1 << 20]
text = text[: text.rfind("\n") + 1]
text = re.sub(r"50([234]) ", r"51\1 ", text)
text += "." * ((1 << 20) - len(text) - 1) + "\n"
open(sys.argv[1], "w").write(text)
PY
if grep -E -i -q "$pattern" "$work/piece"; then echo "the log piece matches" >&2; exit 1; fi
for _ in $(seq 1024); do cat "$work/piece"; done >"$work/none.log"
match=$'npm ERR! network socket hang up\n'
cp "$work/none.log" "$work/end.log"
truncate -s $(((1 << 30) - ${#match})) "$work/end.log"
printf '%s' "$match" >>"$work/end.log"

python3 - "$helper" "$pattern" "$runs" "$work/end.log" "$work/none.log" <<'PY'
import os, statistics, subprocess, sys, time
helper, pattern, runs, logs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]

rss_file = os.path.join(os.path.dirname(logs[0]), "rss")

# Peak RSS through /usr/bin/time: a child forked from this interpreter would
# count the interpreter's pages as its own until exec.
def measure(argv):
    start = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv,
                         stdout=subprocess.PIPE).stdout
    elapsed = time.perf_counter() - start
    return elapsed, int(open(rss_file).read().split()[-1]), out.decode().strip()

print(f"log: 1 GiB each, {runs} runs per command, median time, largest peak RSS")
print(f"{'log':10} {'command':8} {'answer':>6} {'seconds':>8} {'peak RSS':>10} {'x grep':>7}")
for log in logs:
    subprocess.run(["cat", log], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    commands = {"helper": [helper, "deploy", "upload", "1", "1", log, "0"],
                "grep": ["grep", "-E", "-i", "-c", pattern, log]}
    got = {name: [] for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            got[name].append(measure(argv))
    median = {name: statistics.median(t for t, _, _ in got[name]) for name in got}
    for name in commands:
        rss = max(r for _, r, _ in got[name])
        answer = got[name][0][2]
        print(f"{os.path.basename(log):10} {name:8} {answer:>6} {median[name]:8.3f} "
              f"{rss / 1024:7.1f} MiB {median[name] / median['grep']:7.2f}")
PY
