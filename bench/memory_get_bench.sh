#!/usr/bin/env bash
# `memory get` of a large memory from the stand-in into a file, beside
# `sha256sum` of the same bytes in the same run; both with their peak memory.
#
#   bench/memory_get_bench.sh [build-dir] [bytes]     (default: build, 1 GiB)
#
# The stand-in synthesises the memory's content, so nothing is uploaded first.
set -euo pipefail
build=${1:-build}
bytes=${2:-1073741824}
velmora="$build/velmora"
standin="$build/velmora-standin"
id=6b0e3a52-8c1d-4f7e-9a2b-3c4d5e6f7a8b
source "$(dirname "$0")/standin.sh"

start_standin --synth-memory "$id:$bytes"

# timed LABEL CMD...: prints seconds, MB/s and peak resident memory.
timed() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  local secs kb
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  awk -v l="$label" -v s="$secs" -v b="$bytes" -v k="$kb" \
    'BEGIN {printf "%-22s %7.2f s %9.1f MB/s  peak RSS %7.1f MiB\n", l, s, b/1e6/s, k/1024}'
  echo "$secs" >"$work/$label.secs"
}

# A warm-up run fills the page cache and the stand-in's buffers.
"$velmora" memory get "$id" -o "$work/warm.bin" 2>/dev/null
rm -f "$work/warm.bin"

echo "memory of $bytes bytes"
timed "velmora-memory-get" "$velmora" memory get "$id" -o "$work/content.bin"
timed "sha256sum" sha256sum "$work/content.bin"
awk -v a="$(cat "$work/velmora-memory-get.secs")" -v b="$(cat "$work/sha256sum.secs")" \
  'BEGIN {printf "memory get throughput: %.0f%% of sha256sum\n", 100*b/a}'
