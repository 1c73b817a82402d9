#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is its own loopback, so
# that tests may bind fixed ports without meeting anything else on the machine.
set -euo pipefail
exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
