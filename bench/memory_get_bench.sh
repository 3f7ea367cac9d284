#!/usr/bin/env bash
# `memory get` of a large memory from the stand-in into a file, beside
# `dd conv=fdatasync` of the same bytes to the same file system and
# `sha256sum` of them, in the same run; each with its peak memory. Then the
# peak memory of a download into a pipe that is left unread for a while
# before it is drained. Goals: at least 0.9 of dd's throughput, at most
# 64 MiB at the peak, unread pipe included.
#
#   bench/memory_get_bench.sh [build-dir] [bytes] [runs]     (default: build, 1 GiB, 3)
#
# With BASE_VELMORA naming another client binary (today's main, built in
# another directory), it is measured the same way, each of its runs right
# after the same run of this build's client, so that both meet the same load.
# The figures are medians of the runs; peaks are the largest seen.
# The stand-in synthesises the memory's content, so nothing is uploaded first.
# The throughput goal is measured with files that are not there yet: each
# timed command's file of its previous run is removed just before, outside
# the timing, for dd as for each client. Removing (or truncating) a file of
# 1 GiB takes ext4 some 0.6 s, which would otherwise be charged to whichever
# command replaced one. Then the same runs replacing a file of that size,
# the removal inside the timing for all: dd truncates its file before it
# writes, a client renames its verified download over the old file, which
# stays whole (and cached) until then.
set -euo pipefail
build=${1:-build}
bytes=${2:-1073741824}
runs=${3:-3}
reference=${BASE_VELMORA:-}
velmora="$build/velmora"
standin="$build/velmora-standin"
id=6b0e3a52-8c1d-4f7e-9a2b-3c4d5e6f7a8b
pause=8
source "$(dirname "$0")/standin.sh"

start_standin --synth-memory "$id:$bytes"

# measure NAME CMD...: one run's seconds and peak resident KiB, appended to
# $work/NAME.secs and $work/NAME.kb.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1
  read -r secs kb <"$work/time.txt"
  echo "$secs" >>"$work/$name.secs"
  echo "$kb" >>"$work/$name.kb"
}

# The peak resident KiB of CMD... writing into a pipe nobody reads for
# $pause seconds, which is drained after that.
unread_pipe() {
  local name=$1
  shift
  { /usr/bin/time -f '%M' -o "$work/pipe.txt" "$@" 2>/dev/null; } | { sleep "$pause"; cat >/dev/null; }
  cat "$work/pipe.txt" >>"$work/$name.kb"
}

median() { sort -n "$1" | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
peak() { sort -n "$1" | tail -1; }

# A warm-up run fills the page cache and the stand-in's buffers; its file is
# the input dd copies.
"$velmora" memory get "$id" -o "$work/source.bin" 2>/dev/null

names=(velmora)
[ -n "$reference" ] && names+=(reference)
for ((i = 0; i < runs; i++)); do
  rm -f "$work/content.bin"
  measure velmora "$velmora" memory get "$id" -o "$work/content.bin"
  if [ -n "$reference" ]; then
    rm -f "$work/reference.bin"
    measure reference "$reference" memory get "$id" -o "$work/reference.bin"
  fi
  rm -f "$work/dd.bin"
  measure dd dd if="$work/source.bin" of="$work/dd.bin" bs=1M conv=fdatasync status=none
  measure sha256sum sha256sum "$work/content.bin"
done
for ((i = 0; i < runs; i++)); do
  measure velmora-replacing "$velmora" memory get "$id" -o "$work/content.bin"
  if [ -n "$reference" ]; then
    measure reference-replacing "$reference" memory get "$id" -o "$work/reference.bin"
  fi
  measure dd-replacing dd if="$work/source.bin" of="$work/dd.bin" bs=1M conv=fdatasync status=none
done
rm -f "$work/dd.bin"
for ((i = 0; i < runs; i++)); do
  unread_pipe velmora-pipe "$velmora" memory get "$id"
  [ -n "$reference" ] && unread_pipe reference-pipe "$reference" memory get "$id"
done
for out in content.bin ${reference:+reference.bin}; do
  cmp -s "$work/source.bin" "$work/$out" || { echo "downloaded bytes differ ($out)" >&2; exit 1; }
done

echo "memory of $bytes bytes, $runs runs, file system of $work"
replacing=("${names[@]/%/-replacing}" dd-replacing)
for name in "${names[@]}" dd sha256sum "${replacing[@]}"; do
  awk -v l="$name" -v s="$(median "$work/$name.secs")" -v b="$bytes" -v k="$(peak "$work/$name.kb")" \
    'BEGIN {printf "%-22s %7.2f s %9.1f MB/s  peak RSS %7.1f MiB\n", l, s, b/1e6/s, k/1024}'
done
for name in "${names[@]}"; do
  awk -v l="$name" -v k="$(peak "$work/$name-pipe.kb")" -v p="$pause" \
    'BEGIN {printf "%-22s pipe unread for %d s: peak RSS %7.1f MiB\n", l, p, k/1024}'
done
for name in "${names[@]}"; do
  awk -v l="$name" -v a="$(median "$work/$name.secs")" -v b="$(median "$work/dd.secs")" \
    'BEGIN {printf "%s throughput: %.2f of dd conv=fdatasync (goal 0.9)\n", l, b/a}'
done
for name in "${names[@]}"; do
  awk -v l="$name" -v a="$(median "$work/$name-replacing.secs")" \
    -v b="$(median "$work/dd-replacing.secs")" \
    'BEGIN {printf "%s replacing a file: %.2f of dd conv=fdatasync replacing one\n", l, b/a}'
done
