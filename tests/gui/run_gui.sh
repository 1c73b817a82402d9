#!/usr/bin/env bash
# Runs a command with a display of its own (Xvfb), in a private network namespace with only the
# loopback interface up, and with throw-away home and XDG folders.
set -euo pipefail
if [[ "${TF_GUI_INSIDE:-}" != 1 ]]; then
  export TF_GUI_INSIDE=1
  exec unshare -n -- "$0" "$@"
fi
ip link set lo up
home=$(mktemp -d "${TMPDIR:-/tmp}/tf-gui-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# GTK and WebKit keep some memory until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" NO_AT_BRIDGE=1 GTK_A11Y=none
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
status=0
xvfb-run -a -s "-screen 0 2560x1600x24" "$@" || status=$?
exit "$status"
