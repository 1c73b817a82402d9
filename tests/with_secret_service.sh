#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a Secret Service of its own: an unlocked,
# empty login keyring in a throw-away home folder. Nothing of the caller's keyring is touched.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/tf-keyring-XXXXXX")
# The keyring daemon leaves the session on its own and can outlive it (holding whatever descriptors
# it inherited): stop every one that runs with this throw-away home, and wait until it has gone
# (a daemon still ending writes its keyring while the folder is being removed).
stop_keyrings() {
  local proc pid pids=() tries
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = "gnome-keyring-d" ] || continue
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "HOME=$home"; then
      pid=${proc#/proc/}
      kill "$pid" 2>/dev/null && pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || continue 2
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# The folder's removal never changes the command's status.
cleanup() {
  stop_keyrings
  rm -rf "$home" 2>/dev/null || rm -rf "$home" || true
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- bash -c '
  eval "$(printf "tf-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  "$@"
' bash "$@" || status=$?
exit "$status"
