# Sourced by the wrappers that run a command with a throw-away home folder and a D-Bus session of
# its own (tests/with_private_session.sh, tests/with_secret_service.sh).
#
#   source "$(dirname "$0")/throwaway_home.sh"
#   make_throwaway_home tf-session     # $home made and exported as HOME, with its XDG folders
#   trap end_throwaway_home EXIT       # what was started there stopped, then the folder removed

make_throwaway_home() {
  home=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
  export XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS
}

# What a session's bus started on demand (the keyring daemon, the accessibility bus and its
# registry) can outlive the session, holding the descriptors it inherited: the test runner's
# output pipe among them, which then never closes. Every process that runs with this home is
# stopped, and waited for until it has gone (one still ending may write into the folder).
stop_throwaway_home_processes() {
  local proc pid pids=() tries
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ "$pid" == "$$" ]] && continue
    if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "HOME=$home"; then
      kill "$pid" 2>/dev/null && pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || continue 2
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
}

# The folder's removal never changes the command's status.
end_throwaway_home() {
  stop_throwaway_home_processes
  rm -rf "$home" 2>/dev/null || rm -rf "$home" || true
}
