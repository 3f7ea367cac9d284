#!/usr/bin/env bash
# `memory create-batch` against the stand-in on loopback: 10,000 files of
# 1 KiB at --parallel 1, 4 and 8 (files per second, with the client's CPU
# time beside the stand-in's in the same run), a dry run of the same tree,
# then 100,000 empty files for the client's peak memory.
#
#   bench/create_batch_bench.sh [build-dir] [files] [empty-files]
#
# With BASE_VELMORA naming another client binary (an older build), every run
# is made with it as well, right after the run of this build's client, and
# the two are printed side by side; both talk to this build's stand-in.
#
# Each run gets a fresh stand-in, so every upload creates new memories.
# Processing is not followed (--no-follow): the figures are about uploads.
set -euo pipefail
build=${1:-build}
nfiles=${2:-10000}
nempty=${3:-100000}
velmora="$build/velmora"
standin="$build/velmora-standin"
base=${BASE_VELMORA:-}
space=0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a
source "$(dirname "$0")/standin.sh"

# CPU seconds (user + system) the stand-in has used so far.
standin_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$pid/stat"
}

make_tree() {  # DIR COUNT BYTES
  python3 - "$@" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    sub = os.path.join(d, "d%03d" % (i // 1000))
    os.makedirs(sub, exist_ok=True)
    body = ("file %d " % i).encode()
    with open(os.path.join(sub, "f%06d.txt" % i), "wb") as f:
        f.write((body * (size // len(body) + 1))[:size] if size else b"")
PY
}

# run CLIENT LABEL DIR PARALLEL COUNT [flags...]: one upload; prints wall
# time, files/s, both processes' CPU and the client's peak RSS.
run() {
  local client=$1 label=$2 dir=$3 parallel=$4 count=$5
  shift 5
  start_standin
  local before after
  before=$(standin_cpu)
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
    "$client" memory create-batch --space-id "$space" --dir "$dir" --parallel "$parallel" \
    --no-follow "$@" </dev/null >"$work/out.txt" 2>"$work/err.txt" || {
    echo "$label failed:" >&2
    cat "$work/err.txt" "$work/out.txt" >&2
    exit 1
  }
  after=$(standin_cpu)
  stop_standin
  grep -q "Uploaded $count/$count files" "$work/out.txt" || {
    echo "$label: not every file was uploaded" >&2
    cat "$work/out.txt" >&2
    exit 1
  }
  read -r wall user sys rss <"$work/time.txt"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v n="$count" \
    -v sb="$before" -v sa="$after" 'BEGIN {
      c = u + s; sc = sa - sb;
      printf "%-18s %7.2f s %8.0f files/s  client CPU %6.2f s  stand-in CPU %6.2f s  client/stand-in %5.0f%%  peak RSS %6.1f MiB\n",
        l, w, n / w, c, sc, (sc > 0 ? 100 * c / sc : 0), r / 1024 }'
}

# both LABEL DIR PARALLEL COUNT [flags...]: the run with this build's client,
# then with the base client when there is one.
both() {
  local label=$1
  shift
  run "$velmora" "new $label" "$@"
  if [ -n "$base" ]; then run "$base" "old $label" "$@"; fi
}

make_tree "$work/small" "$nfiles" 1024
echo "$nfiles files of 1 KiB"
for p in 1 4 8; do
  both "parallel=$p" "$work/small" "$p" "$nfiles"
done
both "dry-run p=4" "$work/small" 4 "$nfiles" --dry-run
rm -rf "$work/small"

make_tree "$work/empty" "$nempty" 0
echo "$nempty empty files"
both "parallel=4" "$work/empty" 4 "$nempty"
