# Shared by the recording fakes: where they log and what they answer.
#   VELMORA_FAKE_DIR   directory holding "calls.log" (one line per call) and
#                      "state" (key=value lines the fakes answer from)
# A call is logged as "<program>[ via-sudo] <args...>" plus the relevant
# environment; standard input is never logged, only its size. The names (not
# the values) of every variable in the call's environment go to "env.log",
# one line per call: "<program> NAME...".
fake_dir="${VELMORA_FAKE_DIR:?VELMORA_FAKE_DIR is not set}"
[ -d "$fake_dir" ] || /bin/mkdir -p "$fake_dir"

# The state file, read once with builtins only (the fakes run often).
declare -A fake_state=()
if [ -f "$fake_dir/state" ]; then
  while IFS= read -r fake_line || [ -n "$fake_line" ]; do
    [[ "$fake_line" == *=* ]] && fake_state["${fake_line%%=*}"]="${fake_line#*=}"
  done <"$fake_dir/state"
fi

# state KEY DEFAULT: the value of KEY in the state file, else DEFAULT.
state() {
  local v="${fake_state[$1]:-}"
  printf '%s' "${v:-$2}"
}

# record PROGRAM ARGS...: appends one line to calls.log.
record() {
  local prog="$1"
  shift
  local line="$prog"
  [ -n "${VELMORA_FAKE_VIA_SUDO:-}" ] && line="$line via-sudo"
  local a
  for a in "$@"; do line="$line $a"; done
  [ -n "${DOCKER_HOST:-}" ] && line="$line [DOCKER_HOST=$DOCKER_HOST]"
  [ -n "${DOCKER_CONTEXT:-}" ] && line="$line [DOCKER_CONTEXT=$DOCKER_CONTEXT]"
  printf '%s\n' "$line" >>"$fake_dir/calls.log"
  local names
  names=$(compgen -e)
  printf '%s %s\n' "$prog" "${names//$'\n'/ }" >>"$fake_dir/env.log"
}

# apply_then PROGRAM: after a successful call, appends the assignments in the
# state key "<PROGRAM>_then" (comma separated, e.g. "info=ok,info_sudo=ok") to
# the state file, so a later call of another fake sees what this one did (the
# install script makes the daemon reachable, open starts Docker Desktop).
apply_then() {
  local effects
  effects=$(state "$1_then" "")
  [ -n "$effects" ] || return 0
  local IFS=,
  local e
  for e in $effects; do printf '%s\n' "$e" >>"$fake_dir/state"; done
}

# serve URL FILE: the body of a download, written to FILE ("-" for standard
# output): the file "http/<last part of URL>" of the fake directory when there
# is one, else a two-line shell script. Fails (status 22, as curl -f does) when
# the state key "download_<last part of URL>" is "fail".
serve() {
  local name="${1##*/}"
  if [ "$(state "download_$name" ok)" = fail ]; then
    echo "fake download: 404 for $1" >&2
    return 22
  fi
  local body="$fake_dir/http/$name"
  if [ "$2" = - ]; then
    if [ -f "$body" ]; then cat "$body"; else printf '#!/bin/sh\necho "fake download of %s"\n' "$1"; fi
  else
    if [ -f "$body" ]; then cat "$body" >"$2"; else printf '#!/bin/sh\necho "fake download of %s"\n' "$1" >"$2"; fi
  fi
}

# real PROGRAM ARGS...: runs the system's own program (what a fake does not fake).
real() {
  local d prog="$1"
  shift
  for d in /usr/bin /bin; do [ -x "$d/$prog" ] && exec "$d/$prog" "$@"; done
  exit 127
}
