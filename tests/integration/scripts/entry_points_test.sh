#!/usr/bin/env bash
# What the README's commands say before they do anything, from any folder: scripts/run --help and
# scripts/fuzz --help print their whole usage, nothing more, and succeed; an unknown option of
# either, a name that is no fuzz target and a count that is no number are refused with a line that
# says so and the usage, with status 2, and nothing is built; a known fuzz target goes on to the
# build. And scripts/setup, short of packages, not root and without sudo, says what to run instead
# of failing on a missing sudo.
#
#   entry_points_test.sh SCRIPTS_DIR
set -euo pipefail
scripts=$1
out=$(mktemp -d "${TMPDIR:-/tmp}/tf-entry-XXXXXX")
trap 'rm -rf "$out"' EXIT
fail() { echo "$1" >&2; exit 1; }
# same WHAT EXPECTED GOT: the two files hold the same text.
same() { diff -u "$2" "$3" >"$out/diff" || fail "$1: not the expected text:"$'\n'"$(cat "$out/diff")"; }

cat >"$out/run.usage" <<'EOF'
Installs what is missing, builds the release configuration, assembles tallowFinch.app in the
build tree and starts the application.

  scripts/run                    the whole product on this desktop
  scripts/run --members DIR      copy the member binaries from DIR (ollama-runtime/, tf-engine/) into
                                 the bundle first (the same as TF_BUNDLE_MEMBERS_DIR=DIR)
  scripts/run --keep             with stand-ins: keep their folder (logs, settings) and print its path
  scripts/run --help             this text

When the bundle carries no member binaries and no identity provider is configured
(TF_AUTH0_DOMAIN), the application runs beside the loopback stand-ins of scripts/standins, in a
throw-away home and keyring, without the install guard. Otherwise it runs as it is, with nothing
stood in. Ctrl-C ends it, and everything it started, at any moment.

Before it starts, it looks at the fixed loopback ports the run needs (the stack's 8901, 9000 and
9100; with stand-ins also the sign-in's 8902-8904) and names the program that holds one
(scripts/ports-free), and the other tallowFinch (its pid) when the holder is that application or
one of its members (stand-in members included).
With stand-ins a held port ends the run before anything starts; otherwise it is a warning, since
the application stops leftovers of its own bundle itself and refuses to start its stack beside
anything else.
EOF
cat >"$out/fuzz.usage" <<'EOF'
Builds the fuzz targets (Clang 14, libFuzzer, AddressSanitizer, UBSan) and runs each one over its
seed corpus plus generated inputs.

  scripts/fuzz                  what CI runs: a fixed number of generated inputs per target
  scripts/fuzz --runs N         N generated inputs per target
  scripts/fuzz --time SECONDS   each target for SECONDS (longer runs on demand)
  scripts/fuzz ... NAME...      only the named targets (e.g. bridge_message_fuzz)
  scripts/fuzz --help           this text

An unknown option, a name that is no target and a count that is no number are refused with this
text before anything is built.

The seed corpora in tests/fuzz/corpus are only read; inputs the fuzzer finds interesting go to
build/fuzz/work/NAME (kept between timed runs), and a crash is written to build/fuzz/crashes/NAME-* (turn it into a fixed bug
and a seed). Exits non-zero when any target crashed, leaked or hung.

TF_JOBS=N runs at most N compilers and N targets at a time (without it: the build tool's own count
and one target per core).
EOF

# A cmake of its own first on the PATH books every call and fails: a refusal that goes on to build
# shows, and an accepted call ends at its first build step (after scripts/setup, whose package
# query finds everything installed).
mkdir -p "$out/stub"
printf '#!/bin/sh\necho "$*" >>"%s/cmake-calls"\nexit 3\n' "$out" >"$out/stub/cmake"
printf '#!/bin/sh\necho "install ok installed"\n' >"$out/stub/dpkg-query"
chmod +x "$out/stub/cmake" "$out/stub/dpkg-query"
PATH="$out/stub:$PATH"

# call DIR SCRIPT ARGS...: runs it, its output in $out/got and $out/got.err, its status in $status.
call() {
  local dir=$1 script=$2
  shift 2
  rm -f "$out/cmake-calls"
  status=0
  "$dir/$script" "$@" >"$out/got" 2>"$out/got.err" || status=$?
}
# refused WHAT FIRST_LINE_PATTERN USAGE: status 2, nothing on stdout, nothing built, and on stderr the
# line, a blank line and the whole usage.
refused() {
  [[ $status -eq 2 ]] || fail "$1: status $status, expected 2 ($(cat "$out/got.err"))"
  [[ ! -s "$out/got" ]] || fail "$1: said on stdout '$(cat "$out/got")'"
  [[ ! -e "$out/cmake-calls" ]] || fail "$1: ran cmake $(cat "$out/cmake-calls")"
  local first
  first=$(head -1 "$out/got.err")
  # shellcheck disable=SC2053 # the expected line is a pattern
  [[ $first == $2 ]] || fail "$1: said '$first', expected '$2'"
  tail -n +2 "$out/got.err" >"$out/rest"
  { echo; cat "$3"; } >"$out/expected"
  same "$1" "$out/expected" "$out/rest"
}

# Each script moves to the repository's root before it reads its own text: call it from another
# folder, by its full path and by a path relative to the folder above the repository.
root=$(cd "$scripts/.." && pwd)
for place in "$out:$scripts" "$(dirname "$root"):$(basename "$root")/scripts"; do
  cd "${place%%:*}"
  dir=${place#*:}
  for script in run fuzz; do
    call "$dir" "$script" --help
    [[ $status -eq 0 ]] || fail "$dir/$script --help: status $status, expected 0 ($(cat "$out/got.err"))"
    [[ ! -s "$out/got.err" ]] || fail "$dir/$script --help: said on stderr '$(cat "$out/got.err")'"
    same "$dir/$script --help" "$out/$script.usage" "$out/got"
  done

  # Arguments | the first line of the refusal.
  while IFS='|' read -r arguments line; do
    read -ra args <<<"$arguments"
    call "$dir" run "${args[@]}"
    refused "$dir/run $arguments" "$line" "$out/run.usage"
  done <<'EOF'
--memebrs /nowhere|scripts/run: unknown option --memebrs
--members|scripts/run: --members needs a folder
--keep --members|scripts/run: --members needs a folder
--members /no/such/folder|scripts/run: --members: no folder /no/such/folder
--members run.usage|scripts/run: --members: no folder run.usage
--members / --bogus|scripts/run: unknown option --bogus
EOF

  # Arguments | the first line of the refusal (a pattern).
  while IFS='|' read -r arguments line; do
    read -ra args <<<"$arguments"
    call "$dir" fuzz "${args[@]}"
    refused "$dir/fuzz $arguments" "$line" "$out/fuzz.usage"
  done <<'EOF'
--bogus|scripts/fuzz: unknown option --bogus
--runs 10 --bogus strict_reader_fuzz|scripts/fuzz: unknown option --bogus
no_such_target|scripts/fuzz: no fuzz target named no_such_target (the targets: *strict_reader_fuzz*)
strict_reader_fuzz strict_reader|scripts/fuzz: no fuzz target named strict_reader (the targets: *)
--runs|scripts/fuzz: --runs needs a number of inputs
--runs ten strict_reader_fuzz|scripts/fuzz: --runs needs a number of inputs
--time|scripts/fuzz: --time needs a number of seconds
--time 0|scripts/fuzz: --time needs a number of seconds
EOF

  # Known targets and counts are not refused: the run goes on to configure the fuzz build.
  call "$dir" fuzz --runs 10 --time 5 strict_reader_fuzz bridge_message_fuzz
  [[ $status -eq 3 && "$(head -1 "$out/cmake-calls" 2>/dev/null)" == "--preset fuzz" ]] ||
    fail "$dir/fuzz with known targets: status $status, cmake calls '$(cat "$out/cmake-calls" 2>/dev/null)'," \
      "expected the fuzz preset configured ($(cat "$out/got.err"))"
done
cd "$out"

# A members folder is taken from the caller's folder, where a relative one is meant: the run goes on
# to configure the release build with it.
mkdir members
call "$scripts" run --members members
[[ $status -eq 3 && "$(head -1 "$out/cmake-calls" 2>/dev/null)" == "--preset release -DTF_BUNDLE_MEMBERS_DIR=$out/members" ]] ||
  fail "run --members members: status $status, cmake calls '$(cat "$out/cmake-calls" 2>/dev/null)'," \
    "expected the release preset configured with $out/members ($(cat "$out/got.err"))"

# Each call's members are its own, none included: the build tree's cache keeps the folder of an
# earlier call, so a run without members configures with none.
# TF_BUNDLE_MEMBERS_DIR | arguments | the configuration's members.
while IFS='|' read -r env_members arguments expected; do
  read -ra args <<<"$arguments"
  TF_BUNDLE_MEMBERS_DIR=$env_members call "$scripts" run "${args[@]}"
  [[ $status -eq 3 && "$(head -1 "$out/cmake-calls" 2>/dev/null)" == "--preset release -DTF_BUNDLE_MEMBERS_DIR=$expected" ]] ||
    fail "TF_BUNDLE_MEMBERS_DIR='$env_members' run $arguments: status $status, cmake calls" \
      "'$(cat "$out/cmake-calls" 2>/dev/null)', expected the release preset configured with '$expected' ($(cat "$out/got.err"))"
done <<EOF
||
|--keep|
$out/members||$out/members
$out/members|--members /|/
EOF

# scripts/test in a copy of the tree that is no clone, with no git to ask: the format step checks the
# tree's C++ files, leaving out the build trees, and the run goes on to its first build step; a file
# of the tree that strays stops it there, before anything is built.
copy="$out/copy"
mkdir -p "$copy/src" "$copy/build/test"
cp -r "$root/scripts" "$root/.clang-format" "$copy/"
printf 'int answer() { return 42; }\n' >"$copy/src/good.cpp"
printf 'int  generated( ){return 1;}\n' >"$copy/build/test/generated.cpp"
printf '#!/bin/sh\necho "git: not installed" >&2\nexit 127\n' >"$out/stub/git"
chmod +x "$out/stub/git"
call "$copy/scripts" test
[[ $status -eq 3 && "$(head -1 "$out/cmake-calls" 2>/dev/null)" == "--preset release" ]] ||
  fail "test in a copy that is no clone: status $status, cmake calls '$(cat "$out/cmake-calls" 2>/dev/null)'," \
    "expected the format step passed and the release preset configured ($(cat "$out/got.err"))"
printf 'int  strayed( ){return 1;}\n' >"$copy/src/strayed.hpp"
call "$copy/scripts" test
if [[ $status -eq 0 || -e "$out/cmake-calls" ]] || ! grep -q 'src/strayed.hpp' "$out/got.err"; then
  fail "test with a file that strays: status $status, cmake calls '$(cat "$out/cmake-calls" 2>/dev/null)'," \
    "expected the format step to stop on src/strayed.hpp ($(cat "$out/got.err"))"
fi
rm "$out/stub/git"

# setup on a host where one package is missing, as a user who is not root, with no sudo: a PATH of
# its own holding only what setup needs besides the package tools, which are stand-ins.
bin="$out/bin"
mkdir -p "$bin"
for tool in bash env grep; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
# shellcheck disable=SC2016 # expanded by the stand-in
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
echo "run's and fuzz's usage and refusals, from any folder, run's members, test's format step in a copy that is no clone, and setup without sudo say what to do"
