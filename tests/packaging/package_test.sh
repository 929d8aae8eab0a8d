#!/usr/bin/env bash
# Builds the Debian packages and checks them: stripped programs whose debug
# information is in NAME-dbgsym packages, found by build ID; a manual page,
# bash completion, copyright file and changelog in each, and no lintian error
# or warning (when lintian is installed); the helper in
# /usr/lib/vesk-train-helper/bin with a link in /usr/bin and its answer mark
# beside its bin/. As root it then installs them into this machine with
# apt-get, runs each installed program, checks the systemd units, installs the
# helper's package made with the tests' answer key and runs that helper as an
# unprivileged user against a test brain (an unsigned answer is refused from
# the first run, a signed one is taken), and removes the packages again.
# Without root only the packages are checked.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
t=$(mktemp -d)
chmod 755 "$t"
names=()
debug_files=()
brain_pid=""
cleanup() {
  if [ -n "$brain_pid" ]; then kill "$brain_pid" 2>/dev/null || true; fi
  if ((${#names[@]})) && [ "$(id -u)" = 0 ]; then
    # Only what is installed: apt-get refuses names it doesn't know.
    mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${names[@]}" \
                               2>/dev/null | awk '$1 == "ii" { print $2 }')
    if ((${#installed[@]})); then
      DEBIAN_FRONTEND=noninteractive apt_get remove "${installed[@]}" || true
    fi
  fi
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }
# Other package tests may hold dpkg's lock for a while.
apt_get() { apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" >/dev/null; }

cpack --config "$build/CPackConfig.cmake" -B "$t/debs" >/dev/null
# The helper's package once more, carrying the tests' answer key.
cpack --config "$build/CPackConfig.cmake" -B "$t/testkey" \
  -D CPACK_COMPONENTS_ALL=vesk-train-helper-testkey >/dev/null
programs=(vesk-mesh vesk-mesh-control vesk-train-helper)
for p in "${programs[@]}"; do
  deb=$(echo "$t"/debs/"${p}"_*.deb)
  ddeb=$(echo "$t"/debs/"${p}"-dbgsym_*.ddeb)
  [ -f "$deb" ] || fail "no package $p"
  [ -f "$ddeb" ] || fail "no package $p-dbgsym"
  [ "$(dpkg-deb -f "$deb" Package)" = "$p" ] || fail "$deb is not named $p"
  [ "$(dpkg-deb -f "$ddeb" Package)" = "$p-dbgsym" ] || fail "$ddeb is not named $p-dbgsym"
  echo "built $(basename "$deb"): depends $(dpkg-deb -f "$deb" Depends)"
  mkdir -p "$t/root/$p" "$t/dbgsym/$p"
  dpkg-deb -x "$deb" "$t/root/$p"
  dpkg-deb -x "$ddeb" "$t/dbgsym/$p"
done
names=("${programs[@]}" "${programs[@]/%/-dbgsym}")

contents=$(dpkg-deb -c "$t"/debs/vesk-mesh_*.deb)
for want in ' ./usr/bin/vesk-mesh$' ' ./lib/systemd/system/vesk-mesh.service$' \
            '^-rw------- .* ./etc/vesk/mesh.env$'; do
  grep -q -- "$want" <<<"$contents" || fail "vesk-mesh package lacks $want"
done
contents=$(dpkg-deb -c "$t"/debs/vesk-train-helper_*.deb)
for want in '^-rwxr-xr-x .* ./usr/lib/vesk-train-helper/bin/vesk-train-helper$' \
            ' ./usr/bin/vesk-train-helper -> \.\./lib/vesk-train-helper/bin/vesk-train-helper$'; do
  grep -q -- "$want" <<<"$contents" || fail "vesk-train-helper package lacks $want"
done

# What Debian users look for in each package: the manual page, compressed with
# gzip -9n (no name, no time stamp) and rendered by man without a warning; the
# bash completion, which offers the commands; the DEP-5 copyright file and the
# changelog.
declare -A section=([vesk-mesh]=8 [vesk-mesh-control]=8 [vesk-train-helper]=1)
declare -A commands=([vesk-mesh]="conns nc netcheck ping status up version"
                     [vesk-mesh-control]="admin-token approve authkey issuer keys log nodes policy remove revoke serve tag version"
                     [vesk-train-helper]="ask deploy round version")
for p in "${programs[@]}"; do
  root=$t/root/$p
  page=$root/usr/share/man/man${section[$p]}/$p.${section[$p]}.gz
  [ -f "$page" ] || fail "$p lacks its manual page ${page#"$root"}"
  # Flags 0 (no file name) and a zero time stamp: bytes 4 to 8 of the header.
  [ "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' ')" = 0000000000 ] ||
    fail "$p: ${page#"$root"} is not compressed with gzip -n"
  rendered=$(MANWIDTH=80 man -l --warnings "$page" 2>"$t/man.err") || fail "man -l $p failed"
  [ ! -s "$t/man.err" ] || fail "man -l --warnings ${page#"$root"}: $(cat "$t/man.err")"
  [[ $rendered == *NAME*"$p"* ]] || fail "man -l ${page#"$root"} shows no NAME section"
  completion=$root/usr/share/bash-completion/completions/$p
  [ -f "$completion" ] || fail "$p lacks its bash completion"
  offered=$(bash -c 'source "$1"; f=$(complete -p "$2" | sed "s/.* -F \([^ ]*\) .*/\1/")
                     COMP_WORDS=("$2" ""); COMP_CWORD=1; "$f"; printf "%s\n" "${COMPREPLY[@]}"' \
              _ "$completion" "$p" | sort | xargs)
  [ "$offered" = "${commands[$p]}" ] || fail "completion of '$p ' offers '$offered'"
  head -1 "$root/usr/share/doc/$p/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p: /usr/share/doc/$p/copyright is not in the machine-readable format"
  gzip -t "$root/usr/share/doc/$p/changelog.gz" || fail "$p lacks /usr/share/doc/$p/changelog.gz"
done
if command -v lintian >/dev/null; then
  # Errors and warnings both fail; the overrides in packaging/lintian say why
  # each one that stands does.
  if ! out=$(lintian --fail-on error,warning --tag-display-limit 0 "$t"/debs/*.deb 2>&1); then
    echo "lintian:"
    echo "$out"
    exit 1
  fi
  echo "lintian: no errors or warnings in ${programs[*]}"
else
  echo "lintian is not installed (scripts/deps installs it): the lintian check is skipped"
fi

# The mark holds the built-in key's identifier; a build without one ships none.
key_of() { "$1" version | sed -n 's/^vesk-train-helper protocol 3 key \(.*\)$/\1/p'; }
key=$(key_of "$build/trainhelper/vesk-train-helper")
mark=$t/root/vesk-train-helper/usr/lib/vesk-train-helper/.answers-signed
if [ "$key" = - ]; then
  [ ! -e "$mark" ] || fail "a helper without a usable key ships a mark"
else
  [ "$(cat "$mark")" = "$key" ] || fail "the mark holds '$(cat "$mark")', not the key $key"
fi

# FILE has a section NAME (grep reads all of readelf's output: no SIGPIPE).
has_section() { readelf -S -W "$1" 2>/dev/null | grep -c " $2 " >/dev/null; }
# Every program is stripped and linked by its build ID to the debug
# information in its -dbgsym package.
for p in "${programs[@]}"; do
  while IFS= read -r -d '' f; do
    kind=$(file -b "$f")
    [[ $kind == ELF* ]] || continue
    name=${f#"$t"/root/}
    [[ $kind == *", stripped" ]] || fail "$p: $name is not stripped"
    ! has_section "$f" .debug_info || fail "$p: $name has debug information"
    id=$(readelf -n "$f" | sed -n 's/^ *Build ID: //p')
    [ -n "$id" ] || fail "$p: $name has no build ID"
    debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    has_section "$t/dbgsym/$p$debug" .debug_info || fail "$p-dbgsym lacks the debug information of $name"
    has_section "$t/dbgsym/$p$debug" .debug_line || fail "$p-dbgsym lacks the line table of $name"
    [[ $(readelf -p .gnu_debuglink "$f") == *"${id:2}.debug"* ]] || fail "$p: $name does not name its debug file"
    # A crash's address reads as a source line: main's, for instance.
    main=$(nm "$t/dbgsym/$p$debug" | awk '$3 == "main" { print $1 }')
    [[ $(addr2line -e "$t/dbgsym/$p$debug" "0x$main") == */main.cpp:[0-9]* ]] ||
      fail "$p-dbgsym does not place main in main.cpp"
    debug_files+=("$debug")
  done < <(find "$t/root/$p" -type f -print0)
done

if [ "$(id -u)" != 0 ]; then
  echo "not root: installation skipped"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt_get install "$t"/debs/*.deb "$t"/debs/*.ddeb
for debug in "${debug_files[@]}"; do
  [ -f "$debug" ] || fail "installed, the debug information $debug is missing"
done
/usr/bin/vesk-mesh version | grep -qx 'vesk-mesh 0.2.0'
/usr/bin/vesk-mesh-control version | grep -q '^vesk-mesh-control '
[ "$(key_of /usr/bin/vesk-train-helper)" = "$key" ] || fail "through the link: $(/usr/bin/vesk-train-helper version 2>&1)"
# A minimal image may keep dpkg from unpacking manual pages at all.
if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  echo "dpkg leaves out /usr/share/man here: the installed pages are not looked for"
else
  for p in "${programs[@]}"; do
    [ "$(man -w "$p")" = "/usr/share/man/man${section[$p]}/$p.${section[$p]}.gz" ] ||
      fail "installed, man -w $p finds '$(man -w "$p" 2>&1)'"
  done
fi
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

# The helper's package with the tests' key, against the test brain that signs
# with that key (tests/trainhelper/brain_server), run as nobody.
apt_get remove vesk-train-helper
apt_get install "$t"/testkey/vesk-train-helper_*.deb
mark=/usr/lib/vesk-train-helper/.answers-signed
test_key=$(cat "$mark")
[ "$(key_of /usr/bin/vesk-train-helper)" = "$test_key" ] || fail "test key, through the link: $(/usr/bin/vesk-train-helper version 2>&1)"
brain_dir=$src/tests/trainhelper/brain_server
mkdir -p "$t/certs" "$t/brain" "$t/home/.config/veskpod"
sh "$brain_dir/make-certs.sh" "$t/certs"
chmod 755 "$t/certs" "$t/home" "$t/home/.config" "$t/home/.config/veskpod"
chmod 644 "$t/certs/ca.pem"
printf '{"token":"package-test-token"}\n' >"$t/home/.config/veskpod/runner.json"
chmod 644 "$t/home/.config/veskpod/runner.json"
mkfifo "$t/brain.in" "$t/brain.out"
node "$brain_dir/brain.js" --dir "$t/brain" --cert "$t/certs/server.pem" --key "$t/certs/server.key" \
  --sign-key "$src/tests/trainhelper/testdata/answer-key.pem" \
  --other-key "$src/tests/trainhelper/testdata/other-key.pem" <"$t/brain.in" >"$t/brain.out" &
brain_pid=$!
exec 3>"$t/brain.in" 4<"$t/brain.out"  # node ends when fd 3 closes
read -r -t 30 ready port _ <&4 || fail "the test brain did not start"
[ "$ready" = ready ] || fail "the test brain said: $ready"
as_nobody() {
  runuser -u nobody -- env -i PATH=/usr/bin:/bin HOME="$t/home" \
    VESKHALL_SERVER="https://127.0.0.1:$port" SSL_CERT_FILE="$t/certs/ca.pem" "$@"
}
answer='{"answer":{"do":"fast","ids":["12"]}}'
printf '{"replies":[{"json":%s}]}' "$answer" >"$t/brain/script.json"
code=0
out=$(printf '12 1 0\n' | as_nobody vesk-train-helper ask pick 8 120) || code=$?
[ "$code" = 2 ] && [ -z "$out" ] || fail "unsigned answer: exit $code, printed '$out'"
[ "$(wc -l <"$t/brain/requests.jsonl")" = 1 ] || fail "the helper did not ask the brain"
printf '{"replies":[{"json":%s,"sign":{}}]}' "$answer" >"$t/brain/script.json"
code=0
out=$(printf '12 1 0\n' | as_nobody vesk-train-helper ask pick 8 120) || code=$?
[ "$code" = 0 ] && [ "$out" = $'do fast\nids 12' ] || fail "signed answer: exit $code, printed '$out'"
[ "$(cat "$mark")" = "$test_key" ] || fail "the mark changed"
echo "installed and ran: ${names[*]}; the helper refused an unsigned answer and took a signed one"
