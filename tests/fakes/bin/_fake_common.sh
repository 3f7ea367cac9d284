# Shared by the recording fakes: where they log and what they answer.
#   VELMORA_FAKE_DIR   directory holding "calls.log" (one line per call) and
#                      "state" (key=value lines the fakes answer from)
# A call is logged as "<program>[ via-sudo] <args...>" plus the relevant
# environment; standard input is never logged, only its size.
fake_dir="${VELMORA_FAKE_DIR:?VELMORA_FAKE_DIR is not set}"
[ -d "$fake_dir" ] || mkdir -p "$fake_dir"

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
}
