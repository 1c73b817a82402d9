#!/usr/bin/env bash
# scripts/ports-free (the check scripts/run makes before it starts) names what holds a port and
# fails, names the tallowFinch a holder belongs to, and passes over free ports in silence. Run in a
# private network namespace, so the fixed ports are this test's own.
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
mkfifo "$out/holder" "$out/app"
"$listener" --port 9000 >"$out/holder" &
holder_pid=$!
"$out/tallowfinch" "$listener" >"$out/app" &
app_pid=$!
trap 'pkill -P "$app_pid" 2>/dev/null || true; kill "$holder_pid" "$app_pid" 2>/dev/null || true; rm -rf "$out"' EXIT
exec {holder_out}<"$out/holder" {app_out}<"$out/app"
read -r -t 30 -u "$holder_out" ready || { echo "the listener never started" >&2; exit 1; }
echo "listener: $ready"
read -r -t 30 -u "$app_out" ready || { echo "the application's member never started" >&2; exit 1; }
echo "member: $ready"
member_pid=$(pgrep -P "$app_pid")
name=$(basename "$listener" | cut -c1-15)  # the kernel keeps 15 bytes of a command's name

status=0
"$script" 8901 9000 9100 2>"$out/held" || status=$?
[[ $status -eq 1 ]] || { echo "held ports: status $status, expected 1" >&2; exit 1; }
expected="scripts/ports-free: port 8901 is in use by $name (pid $member_pid) of tallowFinch (pid $app_pid)
scripts/ports-free: port 9000 is in use by $name (pid $holder_pid)"
[[ "$(cat "$out/held")" == "$expected" ]] || { echo "held ports: got '$(cat "$out/held")', expected '$expected'" >&2; exit 1; }

"$script" 8902 9100 2>"$out/free" || { echo "free ports: failed" >&2; exit 1; }
[[ ! -s "$out/free" ]] || { echo "free ports: said '$(cat "$out/free")'" >&2; exit 1; }
echo "ports-free names the holders, the application one belongs to, and passes free ports"
