#!/usr/bin/env bash
# Runs a command with an X display of its own (Xvfb) that nothing else on the machine can reach or
# take over. It must run inside scripts/netns-run, whose private network and mount namespaces hold
# the server's two sockets; the server takes no lock file in the shared /tmp, so the display number
# is always the same one and never meets another program's.
#
#   tests/with_display.sh [--screen WxHxD] COMMAND [ARGS...]     (default screen 1280x1024x24)
set -euo pipefail
screen=1280x1024x24
if [[ "${1:-}" == --screen ]]; then
  screen=$2
  shift 2
fi
if [[ "${TF_PRIVATE_X11:-}" != 1 ]]; then
  echo "tests/with_display.sh: run it inside scripts/netns-run (the display's sockets must be private)" >&2
  exit 2
fi
# The display takes this namespace's one display number: what runs on it may not start another here.
unset TF_PRIVATE_X11
exec xvfb-run -n 99 -s "-nolock -screen 0 $screen" "$@"
