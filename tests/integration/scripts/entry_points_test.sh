#!/usr/bin/env bash
# What the README's commands say before they do anything: scripts/run --help prints its usage and
# succeeds, an unknown option is refused with the usage (nothing is installed or built), so does
# scripts/fuzz --help, from any folder, and
# scripts/setup, short of packages, not root and without sudo, says what to run instead of failing
# on a missing sudo.
#
#   entry_points_test.sh SCRIPTS_DIR
set -euo pipefail
scripts=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-entry-XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "$1" >&2; exit 1; }

# Each script moves to the repository's root before it reads its own text: call it from another
# folder, by its full path and by a path relative to the folder above the repository.
root=$(cd "$scripts/.." && pwd)
for call in "$out:$scripts" "$(dirname "$root"):$(basename "$root")/scripts"; do
  cd "${call%%:*}"
  dir=${call#*:}
  status=0
  "$dir/run" --help >"$out/help" 2>"$out/help.err" || status=$?
  [[ $status -eq 0 ]] || fail "$dir/run --help: status $status, expected 0 ($(cat "$out/help.err"))"
  grep -q '^  scripts/run --members DIR' "$out/help" || fail "$dir/run --help: no usage in '$(cat "$out/help")'"
  [[ ! -s "$out/help.err" ]] || fail "$dir/run --help: said on stderr '$(cat "$out/help.err")'"

  status=0
  "$dir/run" --memebrs /nowhere >"$out/bad" 2>"$out/bad.err" || status=$?
  [[ $status -eq 2 ]] || fail "$dir/run with an unknown option: status $status, expected 2 ($(cat "$out/bad.err"))"
  [[ "$(head -1 "$out/bad.err")" == "scripts/run: unknown option --memebrs" ]] ||
    fail "$dir/run with an unknown option: got '$(head -1 "$out/bad.err")'"
  grep -q '^  scripts/run --members DIR' "$out/bad.err" ||
    fail "$dir/run with an unknown option: no usage in '$(cat "$out/bad.err")'"
  [[ ! -s "$out/bad" ]] || fail "$dir/run with an unknown option: said on stdout '$(cat "$out/bad")'"

  status=0
  "$dir/fuzz" --help >"$out/help" 2>"$out/help.err" || status=$?
  [[ $status -eq 0 ]] || fail "$dir/fuzz --help: status $status, expected 0 ($(cat "$out/help.err"))"
  grep -q '^#   scripts/fuzz --runs N' "$out/help" || fail "$dir/fuzz --help: no usage in '$(cat "$out/help")'"
  [[ ! -s "$out/help.err" ]] || fail "$dir/fuzz --help: said on stderr '$(cat "$out/help.err")'"
done
cd "$out"

# setup on a host where one package is missing, as a user who is not root, with no sudo: a PATH of
# its own holding only what setup needs besides the package tools, which are stand-ins.
bin="$out/bin"
mkdir -p "$bin"
for tool in bash env grep; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
printf '#!/bin/sh\n[ "$3" = cmake ] && exit 1\necho "install ok installed"\n' >"$bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$bin/id"
printf '#!/bin/sh\ntouch "%s/apt-get-ran"\n' "$out" >"$bin/apt-get"
chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get"
status=0
PATH="$bin" "$scripts/setup" 2>"$out/setup.err" || status=$?
[[ $status -eq 1 ]] || fail "setup without sudo: status $status, expected 1 ($(cat "$out/setup.err"))"
grep -q 'sudo is not installed' "$out/setup.err" || fail "setup without sudo: got '$(cat "$out/setup.err")'"
grep -qxF '  apt-get update && apt-get install --no-install-recommends cmake' "$out/setup.err" ||
  fail "setup without sudo: no command to run in '$(cat "$out/setup.err")'"
[[ ! -e "$out/apt-get-ran" ]] || fail "setup without sudo: ran apt-get"
echo "run's and fuzz's options, from any folder, and setup without sudo say what to do"
