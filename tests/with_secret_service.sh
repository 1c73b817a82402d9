#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a Secret Service of its own: an unlocked,
# empty login keyring in a throw-away home folder. Nothing of the caller's keyring is touched, and
# the keyring daemon, which leaves the session on its own, is stopped with everything else the
# session started.
set -euo pipefail
source "$(dirname "$0")/throwaway_home.sh"
make_throwaway_home tf-keyring
trap end_throwaway_home EXIT
unset GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- bash -c '
  eval "$(printf "tf-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  "$@"
' bash "$@" || status=$?
exit "$status"
