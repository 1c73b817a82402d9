#!/usr/bin/env bash
# Runs a command with a throw-away home folder (its XDG folders inside it) and a private D-Bus
# session, both gone when it ends: what the command and the desktop services it wakes write
# (dconf, the accessibility bus, keyrings) never lands in the caller's home, the caller's session
# bus is never used, and nothing the session started outlives the command.
set -euo pipefail
source "$(dirname "$0")/throwaway_home.sh"
make_throwaway_home tf-session
trap end_throwaway_home EXIT
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
