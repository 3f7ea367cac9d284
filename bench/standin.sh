# Sourced by the shell benchmarks after they set $standin: a private work
# directory with its own client home, and the stand-in started there on a
# free loopback port; both go when the script exits.
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")
export VELMORA_HOME_DIR="$work/home"
export VELMORA_API_KEY=bench
pid=
stop_standin() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
bench_cleanup() {
  stop_standin
  rm -rf "$work"
}
trap bench_cleanup EXIT

# start_standin [stand-in flags...]: starts it and points the client at it.
start_standin() {
  rm -f "$work/port"
  "$standin" --listen 127.0.0.1:0 --port-file "$work/port" "$@" >"$work/standin.log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { echo "stand-in did not start" >&2; cat "$work/standin.log" >&2; exit 1; }
  export VELMORA_SERVER_URL="http://127.0.0.1:$(cat "$work/port")"
}
