#!/usr/bin/env bash
# scripts/ports-free (the check scripts/run makes before it starts) names what holds a port and
# fails, names the tallowFinch a holder belongs to, closes with the pids of the tallowFinch
# applications that hold ports, and passes over free ports in silence. Run in a private network
# namespace, so the fixed ports are this test's own.
#
#   ports_free_test.sh SCRIPT LISTENER   LISTENER: a program that listens on --port N and then
#                                        prints one line
set -euo pipefail
script=$1 listener=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-ports-XXXXXX")
# A stand-in for a running application: a program named as the application's binary that starts a
# member (the listener) as its child, as the stack does.
cat > "$out/tallowfinch" <<'APP'
#!/bin/sh
"$1" --port 8901 &
wait
APP
chmod +x "$out/tallowfinch"
# A second application that holds a port itself, as its sign-in listener does.
mkdir "$out/second"
ln -s "$listener" "$out/second/tallowfinch"
mkfifo "$out/holder" "$out/app" "$out/second.out"
"$listener" --port 9000 >"$out/holder" &
holder_pid=$!
"$out/tallowfinch" "$listener" >"$out/app" &
app_pid=$!
"$out/second/tallowfinch" --port 8903 >"$out/second.out" &
second_pid=$!
trap 'pkill -P "$app_pid" 2>/dev/null || true; kill "$holder_pid" "$app_pid" "$second_pid" 2>/dev/null || true; rm -rf "$out"' EXIT
exec {holder_out}<"$out/holder" {app_out}<"$out/app" {second_out}<"$out/second.out"
read -r -t 30 -u "$holder_out" ready || { echo "the listener never started" >&2; exit 1; }
echo "listener: $ready"
read -r -t 30 -u "$app_out" ready || { echo "the application's member never started" >&2; exit 1; }
echo "member: $ready"
read -r -t 30 -u "$second_out" ready || { echo "the second application never started" >&2; exit 1; }
echo "second application: $ready"
member_pid=$(pgrep -P "$app_pid")
name=$(basename "$listener" | cut -c1-15)  # the kernel keeps 15 bytes of a command's name

apps=$(printf '%s\n' "$app_pid" "$second_pid" | sort -n | paste -sd, - | sed 's/,/, /g')

status=0
"$script" 8901 9000 9100 8903 2>"$out/held" || status=$?
[[ $status -eq 1 ]] || { echo "held ports: status $status, expected 1" >&2; exit 1; }
expected="scripts/ports-free: port 8901 is in use by $name (pid $member_pid) of tallowFinch (pid $app_pid)
scripts/ports-free: port 9000 is in use by $name (pid $holder_pid)
scripts/ports-free: port 8903 is in use by tallowfinch (pid $second_pid)
scripts/ports-free: another tallowFinch (pid $apps) holds these ports; close its window (or press Ctrl-C where it was\
 started) and run again."
[[ "$(cat "$out/held")" == "$expected" ]] || { echo "held ports: got '$(cat "$out/held")', expected '$expected'" >&2; exit 1; }

# Held only by a program that is no tallowFinch: no closing sentence.
status=0
"$script" 9000 9100 2>"$out/foreign" || status=$?
[[ $status -eq 1 ]] || { echo "a foreign holder: status $status, expected 1" >&2; exit 1; }
expected="scripts/ports-free: port 9000 is in use by $name (pid $holder_pid)"
[[ "$(cat "$out/foreign")" == "$expected" ]] ||
  { echo "a foreign holder: got '$(cat "$out/foreign")', expected '$expected'" >&2; exit 1; }

"$script" 8902 9100 2>"$out/free" || { echo "free ports: failed" >&2; exit 1; }
[[ ! -s "$out/free" ]] || { echo "free ports: said '$(cat "$out/free")'" >&2; exit 1; }
echo "ports-free names the holders, the application one belongs to, the applications that hold ports, and passes free ports"
