#!/usr/bin/env bash
# scripts/run as a user types it in the repository's root, on its default path (no members, no
# identity provider: the application beside the loopback stand-ins): it installs what is missing,
# configures and builds the release configuration, looks at the ports and starts the stand-ins and
# the application. Once the stand-in cockpit answers and the application's window is up, a Ctrl-C
# as a terminal sends it (an INT to the whole foreground process group: scripts/run runs as the
# leader of a group of its own, job control on, which also leaves INT as it is for the job instead
# of ignored) ends the run with status 130 and the lines the README shows, and leaves no process and
# no listener behind; with --keep the kept folder is named on the terminal, last, and is there.
# A TERM to the script's own pid alone (scripts/run has become scripts/standins by then: the pid a
# user sees) ends the run as promptly, with status 143, the kept folder named and nothing left.
#
# The run itself goes inside scripts/netns-run (any listener left is the run's own), on a display of
# its own (tests/with_display.sh) and with a throw-away home and session bus
# (tests/with_private_session.sh). Before that, with the caller's home and so its compiler cache,
# the release tree is brought up to date as scripts/run would, so that the run's own build finds
# nothing to do within the waits below. A tree that was never built is not built here (that takes
# many minutes): the test skips, saying so, unless scripts/test has just built it.
#
#   run_test.sh REPO_DIR
set -uo pipefail
root=$1
cd "$root" || exit 1

if [[ "${2:-}" != --inside ]]; then
  if [[ ! -x build/release/tallowFinch.app/Contents/MacOS/tallowfinch ]]; then
    if [[ "${TF_RELEASE_BUILT:-}" == 1 ]]; then
      echo "FAIL: scripts/test has built the release configuration, yet build/release holds no application"
      exit 1
    fi
    echo "SKIP: build/release is not built; scripts/run builds it (and so does scripts/test without arguments)"
    exit 77
  fi
  CCACHE_BASEDIR=$(pwd -P)
  export CCACHE_BASEDIR
  { cmake --preset release -DTF_BUNDLE_MEMBERS_DIR= >/dev/null && cmake --build --preset release; } ||
    { echo "FAIL: the release configuration does not build"; exit 1; }
  exec scripts/netns-run tests/with_display.sh --screen 1280x800x24 tests/with_private_session.sh \
    "$(readlink -f "$0")" "$root" --inside
fi

failures=0
set -m

# Lines of "PID NAME" for every process of the process group $1, or whose environment carries a
# stand-ins mark under the folder $2 (the stand-ins' keyring and D-Bus daemons leave the group).
left_of_run() {
  local dir stat entry pgid
  for dir in /proc/[0-9]*; do
    [[ ${dir#/proc/} == "$$" ]] && continue
    stat=$(cat "$dir/stat" 2>/dev/null) || continue
    read -r _ _ _ pgid _ <<<"${stat##*) }"
    if [[ $pgid == "$1" ]]; then
      echo "${dir#/proc/} $(cat "$dir/comm" 2>/dev/null)"
      continue
    fi
    while IFS= read -r -d '' entry; do
      if [[ $entry == "TF_STANDINS_MARK=$2/"* ]]; then echo "${dir#/proc/} $(cat "$dir/comm" 2>/dev/null)"; break; fi
    done 2>/dev/null <"$dir/environ" || true
  done
}

# Waits at most $1 seconds until the command $2 succeeds.
within() {
  local tries
  for ((tries = 0; tries < $1 * 10; tries++)); do
    eval "$2" && return 0
    sleep 0.1
  done
  return 1
}

# The stand-in cockpit's page, as the window asks the engine for it.
# shellcheck disable=SC2317 # called through within's eval
cockpit_answers() {
  local reply
  reply=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8901 &&
    printf "GET / HTTP/1.0\r\nHost: 127.0.0.1:8901\r\nAccept: text/html\r\n\r\n" >&3 && cat <&3' 2>/dev/null) || return 1
  [[ $reply == "HTTP/1."?" 200 "* && $reply == *"id=cockpit"* ]]
}

# A viewable top-level window titled "tallowFinch" on the test's display.
# shellcheck disable=SC2317 # called through within's eval
window_up() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/"tallowFinch"/{print $1}'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

run_ended() { ! kill -0 "$leader" 2>/dev/null; }

# Whatever ends this test (a CTest time-out's TERM included), nothing of the run outlives it.
leader=""
tmp=""
# shellcheck disable=SC2317 # the EXIT trap calls it
end_of_test() {
  local pid
  if [[ -n $leader ]]; then
    kill -KILL -- "-$leader" 2>/dev/null
    while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done < <(left_of_run "$leader" "$tmp")
  fi
  [[ -z $tmp ]] || rm -rf "$tmp"
}
trap end_of_test EXIT
trap 'exit 1' TERM INT HUP

fail() {
  echo "FAIL [$name]: $1"
  failures=$((failures + 1))
}

# Arguments | how the run is ended: Ctrl-C (an INT to the process group) or a TERM to the pid alone.
cases=(
  "|Ctrl-C"
  "--keep|Ctrl-C"
  "--keep|TERM"
)
for case in "${cases[@]}"; do
  args=${case%%|*}
  ending=${case#*|}
  name="scripts/run${args:+ $args}, $ending"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tf-run-XXXXXX")
  # The stand-ins' folder is made under TMPDIR: this case's own folder, where a folder left behind shows.
  # shellcheck disable=SC2086 # no arguments, or one
  TMPDIR=$tmp scripts/run $args >"$tmp/out" 2>"$tmp/err" &
  leader=$!
  before=$failures
  if ! within 180 "run_ended || cockpit_answers" || run_ended; then
    fail "the stand-in cockpit did not answer on 127.0.0.1:8901 while scripts/run ran (at most 3 minutes)"
  elif ! within 60 "run_ended || window_up" || run_ended; then
    fail "no window titled tallowFinch while scripts/run ran (at most a minute after the cockpit's answer)"
  fi
  if ((failures > before)); then
    echo "--- standard output:"; cat "$tmp/out"; echo "--- standard error:"; cat "$tmp/err"
  fi

  if [[ $ending == Ctrl-C ]]; then
    kill -INT -- "-$leader" 2>/dev/null
    expected_status=130
  else
    kill -TERM "$leader" 2>/dev/null
    expected_status=143
  fi
  if ! within 60 run_ended; then
    fail "scripts/run still running a minute after the $ending"
    kill -KILL -- "-$leader" 2>/dev/null
  fi
  status=0
  wait "$leader" 2>/dev/null || status=$?
  [[ $status == "$expected_status" ]] || fail "status $status after the $ending, expected $expected_status"

  # What the terminal shows, in this order on standard output.
  log_line=$(grep -m1 '^scripts/standins: the application'"'"'s log is ' "$tmp/out")
  work=${log_line#scripts/standins: the application\'s log is }
  work=${work%%/app.log *}
  expected="scripts/run: no member binaries and no identity provider configured: running against loopback stand-ins"
  expected+=" (sign-in, identity service, model runtime, engine and cockpit) in a throw-away home and keyring,"
  expected+=" without the install guard."
  expected+=$'\n'"scripts/standins: the application's log is $work/app.log (kept with --keep); close the window or"
  expected+=" press Ctrl-C to end"
  [[ $work == "$tmp/tf-standins-"* ]] || fail "no line naming the application's log in its folder under $tmp"
  [[ "$(grep '^scripts/' "$tmp/out")" == "$expected" ]] ||
    fail "standard output's lines of the scripts were not those expected:"$'\n'"$(grep '^scripts/' "$tmp/out")"

  if [[ -n $args ]]; then
    # The kept folder is named on the terminal, last, and holds the logs.
    [[ "$(tail -n 1 "$tmp/err")" == "scripts/standins: kept $work" ]] ||
      fail "standard error did not end with 'scripts/standins: kept $work':"$'\n'"$(cat "$tmp/err")"
    [[ -s "$work/app.log" && -e "$work/session.log" ]] || fail "the kept folder $work holds no app.log and session.log"
    ! grep -q 'kept' "$work/session.log" 2>/dev/null || fail "the kept line went into the session's log"
  else
    ! grep -q 'kept' "$tmp/err" || fail "a folder was said kept without --keep:"$'\n'"$(cat "$tmp/err")"
    [[ ! -e $work ]] || fail "the stand-ins' folder $work was left behind without --keep"
  fi

  left=$(left_of_run "$leader" "$tmp")
  if [[ -n $left ]]; then
    fail "processes left:"$'\n'"$left"
    while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done <<<"$left"
  fi
  listeners=$(ss -Hltn)
  [[ -z $listeners ]] || fail "listeners left:"$'\n'"$listeners"
  ((failures == before)) && echo "ok [$name]: status $expected_status, the lines of the terminal, nothing left"
  leader=""
  rm -rf "$tmp"
  tmp=""
done
exit $((failures > 0))
