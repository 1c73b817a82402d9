#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is its own loopback, so that
# tests may bind fixed ports without meeting anything else on the machine, with the private X socket
# folder of scripts/netns-run, which this hands on to.
exec "$(dirname "$0")/../scripts/netns-run" "$@"
