#!/usr/bin/env bash
# Runs a command with a display of its own (tests/with_display.sh), in private network and mount
# namespaces (scripts/netns-run: only the loopback interface, and X sockets nobody else reaches),
# with throw-away home and XDG folders and a private D-Bus session (tests/with_private_session.sh):
# without a session bus, a program with a display would start a bus of its own that outlives it.
# The namespaces are always new ones, also when the caller runs in private ones already: GUI runs
# started side by side there would otherwise share one display.
set -euo pipefail
here=$(dirname "$0")
# GTK and WebKit keep some memory until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" NO_AT_BRIDGE=1 GTK_A11Y=none
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
exec "$here/../../scripts/netns-run" "$here/../with_private_session.sh" "$here/../with_display.sh" \
  --screen 2560x1600x24 "$@"
