#!/usr/bin/env bash
# The throw-away sessions stop what was started in them: a process left running with the session's
# home (as the accessibility bus, its registry or the keyring daemon are when the session's bus
# wakes them) is gone once the wrapper returns, so it no longer holds the caller's output open (the
# caller, waiting for the end of that output, would hang), and the home folder is gone.
#
#   session_wrappers_test.sh REPO_DIR
set -euo pipefail
repo=$1
left="sleep 600.$$"  # the process each command leaves behind, told apart by its argument
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-session-wrappers-XXXXXX")
trap 'pkill -xf "$left" || true; rm -rf "$out"' EXIT
fail() { echo "$1" >&2; exit 1; }
for wrapper in with_private_session.sh with_secret_service.sh; do
  "$repo/tests/$wrapper" bash -c "$left & echo \"\$HOME\"" >"$out/home" ||
    fail "$wrapper: status $?"
  ! pgrep -xf "$left" >/dev/null || fail "$wrapper: the process left behind still runs"
  home=$(cat "$out/home")
  [[ -n "$home" && ! -e "$home" ]] || fail "$wrapper: the throw-away home '$home' is still there"
done
echo "the session wrappers stop what was left running and remove their home"
