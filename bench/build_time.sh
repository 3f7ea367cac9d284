#!/usr/bin/env bash
# A cold `make test` of two commits side by side, on this machine in one run:
# each is cloned afresh into a temporary directory, then built and tested with
# the compiler cache off and the same number of jobs. Prints both times and
# their ratio; with several NEW commits, each one's time and ratio to OLD.
#   bench/build_time.sh [OLD [NEW...]]   (defaults: a672b99 and HEAD; JOBS, default nproc)
# Only committed work is measured: the clones come from the repository's history.
set -euo pipefail
old=${1:-a672b99}
shift $(($# > 0 ? 1 : 0))
news=("${@:-HEAD}")
jobs=${JOBS:-$(nproc)}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
old_sha=$(git -C "$repo" rev-parse --verify "$old^{commit}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Reachable by other users: some tests run the build as an unprivileged one.
chmod 0755 "$work"

# cold NAME SHA: seconds of `make test` in a fresh clone of SHA.
cold() {
  local dir=$work/$1 log=$work/$1.log start end status=0
  git clone -q --no-checkout "$repo" "$dir"
  git -C "$dir" checkout -q --detach "$2"
  start=$(date +%s.%N)
  CCACHE_DISABLE=1 make -C "$dir" test JOBS="$jobs" >"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  if [ "$status" -ne 0 ]; then
    # The time still counts (the build and the whole run took place), but it
    # is marked: a reference whose test fails on this machine is timed all
    # the same.
    echo "make test failed in the clone of $1 ($2), exit status $status; its failed tests:" >&2
    grep -A20 'tests FAILED' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' >&2 || tail -n 30 "$log" >&2
    if ! grep -q 'tests passed' "$log"; then exit 1; fi
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", e - s }'
}

echo "cold make test, JOBS=$jobs, compiler cache off"
old_s=$(cold old "$old_sha")
echo "old ${old_sha:0:7}: ${old_s} s"
i=0
for new in "${news[@]}"; do
  i=$((i + 1))
  new_sha=$(git -C "$repo" rev-parse --verify "$new^{commit}")
  new_s=$(cold "new$i" "$new_sha")
  echo "new ${new_sha:0:7}: ${new_s} s"
  awk -v o="$old_s" -v n="$new_s" 'BEGIN { printf "ratio new/old: %.2f (%.1fx faster)\n", n / o, o / n }'
done
