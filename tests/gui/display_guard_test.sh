#!/usr/bin/env bash
# The display's guard, started inside scripts/netns-run as a GUI test could be: tests/gui/run_gui.sh
# still makes private namespaces of its own (GUI tests started side by side from one namespace
# would otherwise share its one display number), and what runs on a display of tests/with_display.sh
# is not told it is free to start another in the same namespace: a nested display is refused.
#
#   display_guard_test.sh REPO_DIR
set -euo pipefail
repo=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-display-guard-XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "$1" >&2; exit 1; }
[[ "${TF_PRIVATE_X11:-}" == 1 ]] || fail "display_guard_test.sh: run it inside scripts/netns-run"
outer=$(readlink /proc/self/ns/net)

status=0
"$repo/tests/gui/run_gui.sh" bash -c 'readlink /proc/self/ns/net; echo "${TF_PRIVATE_X11-unset}"' \
  >"$out/gui" 2>"$out/gui.err" || status=$?
[[ $status -eq 0 ]] || fail "run_gui.sh: status $status ($(cat "$out/gui.err"))"
[[ "$(sed -n 1p "$out/gui")" != "$outer" ]] || fail "run_gui.sh ran its command in the caller's network namespace"
[[ "$(sed -n 2p "$out/gui")" == unset ]] || fail "run_gui.sh's command was told TF_PRIVATE_X11=$(sed -n 2p "$out/gui")"

status=0
"$repo/tests/gui/run_gui.sh" "$repo/tests/with_display.sh" true >"$out/nested" 2>"$out/nested.err" || status=$?
[[ $status -eq 2 ]] || fail "a display started on a display: status $status, expected 2 ($(cat "$out/nested.err"))"
grep -q '^tests/with_display.sh: run it inside scripts/netns-run' "$out/nested.err" ||
  fail "a display started on a display: got '$(cat "$out/nested.err")'"
echo "run_gui.sh makes its own namespaces, and a display on a display is refused"
