#!/usr/bin/env bash
# Instructions (callgrind) and CPU time of `system version` and `space list`
# against the stand-in, beside the local `version`, in one run; with
# BASE_VELMORA=<older velmora> that client is measured beside this build's.
# Goals: `system version` at most 11 M instructions, `space list` at most 12 M.
#   bench/server_start_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-20}
standin=$build/velmora-standin
. "$(dirname "$0")/standin.sh"
start_standin
clients=("$build/velmora")
[ -n "${BASE_VELMORA:-}" ] && clients+=("$BASE_VELMORA")
count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p'; }
cpu_ms() { # mean user+system milliseconds over $runs runs
  /usr/bin/time -f '%U %S' bash -c 'for _ in $(seq "$0"); do "${@}" >/dev/null 2>&1; done' \
    "$runs" "$@" 2>&1 | tail -1 | awk -v r="$runs" '{print ($1 + $2) * 1000 / r}'
}
# An empty list is enough: what is measured is the start and one call.
for c in "${clients[@]}"; do
  echo "client $c"
  v=$(count "$c" version)
  for args in "version" "system version" "space list"; do
    # shellcheck disable=SC2086
    n=$(count "$c" $args)
    # shellcheck disable=SC2086
    t=$(cpu_ms "$c" $args)
    awk -v a="$args" -v n="$n" -v v="$v" -v t="$t" \
      'BEGIN { printf "  %-15s %12d instructions (%.1fx version)  %6.1f ms CPU\n", a, n, n / v, t }'
  done
done
