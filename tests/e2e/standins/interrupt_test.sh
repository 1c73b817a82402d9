#!/usr/bin/env bash
# Ctrl-C at any moment of scripts/standins --app (the default path of scripts/run) leaves no process
# and no listener behind. Ctrl-C is an INT to the whole foreground process group, so the script runs
# as the leader of a group of its own (job control on, which also leaves INT as it is for the job
# instead of ignored) and the group gets the INT. Runs in a private network
# namespace (any listener left is one of ours) with an X display of its own.
#
#   interrupt_test.sh BUILD_DIR
set -uo pipefail
root_dir=$(cd "$(dirname "$0")/../../.." && pwd)
build=$1
failures=0
set -m

# Lines of "PID NAME" for every process whose environment carries a stand-ins mark under $1.
marked() {
  local dir entry
  for dir in /proc/[0-9]*; do
    while IFS= read -r -d '' entry; do
      if [[ $entry == "TF_STANDINS_MARK=$1/"* ]]; then echo "${dir#/proc/} $(cat "$dir/comm" 2>/dev/null)"; break; fi
    done 2>/dev/null < "$dir/environ" || true
  done
}

# Waits (at most a minute) until the command succeeds.
until_true() {
  for _ in $(seq 1 600); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

listening() { ss -Hltn | grep -q "127.0.0.1:$1 "; }

# Each moment: its name and what must hold before the INT.
moments=(
  "starting|true"
  "services listening|ls \$tmp/tf-standins-*/service.log >/dev/null 2>&1 && grep -q '^ready ' \$tmp/tf-standins-*/service.log"
  "application up|listening 8901"
  "pulls allowed|ls \$tmp/tf-standins-*/pulls-allowed >/dev/null 2>&1"
)

for moment in "${moments[@]}"; do
  name=${moment%%|*}
  ready=${moment#*|}
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tf-interrupt-XXXXXX")
  TMPDIR=$tmp ASAN_OPTIONS=detect_leaks=0 "$root_dir/scripts/standins" "$build" --app > "$tmp/out.log" 2>&1 &
  leader=$!
  if ! until_true "$ready"; then
    echo "FAIL [$name]: never reached; output:"; cat "$tmp/out.log"; failures=$((failures + 1))
  fi
  kill -INT -- "-$leader" 2>/dev/null
  if ! until_true "! kill -0 $leader 2>/dev/null"; then
    echo "FAIL [$name]: scripts/standins still running a minute after the INT"; failures=$((failures + 1))
    kill -KILL -- "-$leader" 2>/dev/null
  fi
  wait "$leader" 2>/dev/null
  left=$(marked "$tmp")
  if [[ -n "$left" ]]; then
    echo "FAIL [$name]: processes left:"; echo "$left"; failures=$((failures + 1))
    for pid in $(echo "$left" | cut -d' ' -f1); do kill -KILL "$pid" 2>/dev/null; done
  fi
  listeners=$(ss -Hltn)
  if [[ -n "$listeners" ]]; then
    echo "FAIL [$name]: listeners left:"; echo "$listeners"; failures=$((failures + 1))
  fi
  if compgen -G "$tmp/tf-standins-*" > /dev/null; then
    echo "FAIL [$name]: the stand-ins' folder was left behind"; failures=$((failures + 1))
  fi
  [[ $failures == 0 ]] && echo "ok [$name]"
  rm -rf "$tmp"
done
exit $((failures > 0))
