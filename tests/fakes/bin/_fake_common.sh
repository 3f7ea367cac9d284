# Shared by the recording fakes: where they log and what they answer.
#   VELMORA_FAKE_DIR   directory holding "calls.log" (one line per call) and
#                      "state" (key=value lines the fakes answer from)
# A call is logged as "<program>[ via-sudo] <args...>" plus the relevant
# environment; standard input is never logged, only its size.
fake_dir="${VELMORA_FAKE_DIR:?VELMORA_FAKE_DIR is not set}"
mkdir -p "$fake_dir"

# state KEY DEFAULT: the value of KEY in the state file, else DEFAULT.
state() {
  local v
  v=$(grep -m1 "^$1=" "$fake_dir/state" 2>/dev/null | cut -d= -f2-)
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
}
