#!/usr/bin/env bash
# Runs a command with a throw-away home folder (its XDG folders inside it) and a private D-Bus
# session, both gone when it ends: what the command and the desktop services it wakes write
# (dconf, the accessibility bus, keyrings) never lands in the caller's home, the caller's session
# bus is never used, and no bus daemon outlives the command.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/tf-session-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
