#!/usr/bin/env bash
# Runs a command with a display of its own (Xvfb), in a private network namespace with only the
# loopback interface up, with throw-away home and XDG folders and a private D-Bus session
# (tests/with_private_session.sh): without a session bus, a program with a display would start a
# bus of its own that outlives it.
set -euo pipefail
if [[ "${TF_GUI_INSIDE:-}" != 1 ]]; then
  export TF_GUI_INSIDE=1
  exec unshare -n -- "$0" "$@"
fi
ip link set lo up
# GTK and WebKit keep some memory until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" NO_AT_BRIDGE=1 GTK_A11Y=none
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec "$(dirname "$0")/../with_private_session.sh" xvfb-run -a -s "-screen 0 2560x1600x24" "$@"
