#!/usr/bin/env bash
# scripts/ports-free (the check scripts/run makes before it starts) names what holds a port and
# fails, and passes over free ports in silence. Run in a private network namespace, so the fixed
# ports are this test's own.
#
#   ports_free_test.sh SCRIPT LISTENER   LISTENER: a program that listens on --port N and then
#                                        prints one line
set -euo pipefail
script=$1 listener=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-ports-XXXXXX")
coproc holder { exec "$listener" --port 9000; }
trap 'kill "$holder_PID" 2>/dev/null || true; rm -rf "$out"' EXIT
read -r -t 30 ready <&"${holder[0]}" || { echo "the listener never started" >&2; exit 1; }
echo "listener: $ready"

status=0
"$script" 8901 9000 9100 2>"$out/held" || status=$?
[[ $status -eq 1 ]] || { echo "held port: status $status, expected 1" >&2; exit 1; }
name=$(basename "$listener" | cut -c1-15)  # the kernel keeps 15 bytes of a command's name
expected="scripts/ports-free: port 9000 is in use by $name (pid $holder_PID)"
[[ "$(cat "$out/held")" == "$expected" ]] || { echo "held port: got '$(cat "$out/held")', expected '$expected'" >&2; exit 1; }

"$script" 8901 9100 2>"$out/free" || { echo "free ports: failed" >&2; exit 1; }
[[ ! -s "$out/free" ]] || { echo "free ports: said '$(cat "$out/free")'" >&2; exit 1; }
echo "ports-free names the holder and passes free ports"
