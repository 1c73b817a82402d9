#!/usr/bin/env bash
# Runs a command in a private D-Bus session with a Secret Service of its own: an unlocked,
# empty login keyring in a throw-away home folder. Nothing of the caller's keyring is touched.
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/tf-keyring-XXXXXX")
# The keyring daemon leaves the session on its own and can outlive it (holding whatever descriptors
# it inherited): stop every one that runs with this throw-away home.
stop_keyrings() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = "gnome-keyring-d" ] || continue
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "HOME=$home"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
cleanup() { stop_keyrings; rm -rf "$home"; }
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
