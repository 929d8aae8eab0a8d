# Sourced by the mesh bench scripts.
# Waits up to 60 s for a line matching $2 in file $1 and prints it; stops the
# script, showing the file, when none comes.
wait_line() {
  for _ in $(seq 600); do
    if grep -m1 -e "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  local me=${0##*/}
  echo "${me%.sh}: no '$2' in $1:" >&2; cat "$1" >&2; exit 1
}
