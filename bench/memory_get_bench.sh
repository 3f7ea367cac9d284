#!/usr/bin/env bash
# `memory get` of a large memory from the stand-in, side by side in one run
# with the commands that set its pace, each with its peak memory:
#   - into a pipe (`memory get ID | cat > file`) against `dd bs=1M | cat > file`
#     of the same bytes (goal: at least 0.9 of dd's throughput);
#   - into a file (`-o file`, hashed and synced before the rename) against the
#     slower of `dd conv=fdatasync` of the same bytes to the same file system
#     and `openssl dgst -sha256` of them (goal: at least 0.9 of that one);
#   - the peak memory of every run above and of a download into a pipe left
#     unread for a while before it is drained (goal: at most 64 MiB).
#
#   bench/memory_get_bench.sh [build-dir] [bytes] [runs]     (default: build, 1 GiB, 3)
#
# With BASE_VELMORA naming another client binary (today's main, built in
# another directory), it is measured the same way, each of its runs right
# after the same run of this build's client, so that both meet the same load.
# With NO_SHA_EXTENSIONS=1, OpenSSL leaves the processor's SHA instructions
# unused in every client and in openssl itself, as on a processor without
# them, where hashing rather than the disk sets the pace.
# The figures are medians of the runs; peaks are the largest seen.
# The stand-in synthesises the memory's content, so nothing is uploaded first.
# Each timed command's file of its previous run is removed just before, outside
# the timing, for dd as for each client: removing (or truncating) a file of
# 1 GiB takes ext4 some 0.6 s, which would otherwise be charged to whichever
# command replaced one. Then the same file runs replacing a file of that size,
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
# SHA extensions: bit 29 of the second capability word.
[ "${NO_SHA_EXTENSIONS:-}" = 1 ] && export OPENSSL_ia32cap=":~0x20000000"

start_standin --synth-memory "$id:$bytes"

# measure NAME CMD...: one run's seconds and peak resident KiB (of the
# largest process), appended to $work/NAME.secs and $work/NAME.kb.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>&1
  read -r secs kb <"$work/time.txt"
  echo "$secs" >>"$work/$name.secs"
  echo "$kb" >>"$work/$name.kb"
}

# piped NAME OUT CMD...: measure of `CMD... | cat > OUT`, OUT removed first.
piped() {
  local name=$1 out=$2
  shift 2
  rm -f "$out"
  measure "$name" bash -c '"$@" | cat >"$0"' "$out" "$@"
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
# the input dd copies and openssl hashes.
"$velmora" memory get "$id" -o "$work/source.bin" 2>/dev/null

names=(velmora)
[ -n "$reference" ] && names+=(reference)
client() { [ "$1" = velmora ] && echo "$velmora" || echo "$reference"; }
for ((i = 0; i < runs; i++)); do
  for name in "${names[@]}"; do
    piped "$name-pipe" "$work/$name-pipe.bin" "$(client "$name")" memory get "$id"
  done
  piped dd-pipe "$work/dd-pipe.bin" dd if="$work/source.bin" bs=1M status=none
  for name in "${names[@]}"; do
    rm -f "$work/$name.bin"
    measure "$name" "$(client "$name")" memory get "$id" -o "$work/$name.bin"
  done
  rm -f "$work/dd.bin"
  measure dd dd if="$work/source.bin" of="$work/dd.bin" bs=1M conv=fdatasync status=none
  measure openssl openssl dgst -sha256 "$work/source.bin"
done
for ((i = 0; i < runs; i++)); do
  for name in "${names[@]}"; do
    measure "$name-replacing" "$(client "$name")" memory get "$id" -o "$work/$name.bin"
  done
  measure dd-replacing dd if="$work/source.bin" of="$work/dd.bin" bs=1M conv=fdatasync status=none
done
rm -f "$work/dd.bin" "$work/dd-pipe.bin"
for ((i = 0; i < runs; i++)); do
  for name in "${names[@]}"; do unread_pipe "$name-unread" "$(client "$name")" memory get "$id"; done
done
for name in "${names[@]}"; do
  for out in "$name.bin" "$name-pipe.bin"; do
    cmp -s "$work/source.bin" "$work/$out" || { echo "downloaded bytes differ ($out)" >&2; exit 1; }
  done
done

echo "memory of $bytes bytes, $runs runs, file system of $work${OPENSSL_ia32cap:+, SHA instructions unused}"
row() {
  awk -v l="$1" -v s="$(median "$work/$1.secs")" -v b="$bytes" -v k="$(peak "$work/$1.kb")" \
    'BEGIN {printf "%-22s %7.2f s %9.1f MB/s  peak RSS %7.1f MiB\n", l, s, b/1e6/s, k/1024}'
}
for name in "${names[@]/%/-pipe}" dd-pipe "${names[@]}" dd openssl "${names[@]/%/-replacing}" \
  dd-replacing; do
  row "$name"
done
slower=dd
awk -v a="$(median "$work/dd.secs")" -v b="$(median "$work/openssl.secs")" 'BEGIN {exit !(b > a)}' &&
  slower=openssl
for name in "${names[@]}"; do
  awk -v l="$name" -v a="$(median "$work/$name-pipe.secs")" -v b="$(median "$work/dd-pipe.secs")" \
    'BEGIN {printf "%s into a pipe: %.2f of dd bs=1M | cat (goal 0.9)\n", l, b/a}'
  awk -v l="$name" -v a="$(median "$work/$name.secs")" -v b="$(median "$work/$slower.secs")" \
    -v s="$slower" \
    'BEGIN {printf "%s into a file: %.2f of the slower of dd conv=fdatasync and openssl dgst -sha256 (%s; goal 0.9)\n", l, b/a, s}'
  awk -v l="$name" -v a="$(median "$work/$name-replacing.secs")" \
    -v b="$(median "$work/dd-replacing.secs")" \
    'BEGIN {printf "%s replacing a file: %.2f of dd conv=fdatasync replacing one\n", l, b/a}'
  peakKb=$(cat "$work/$name.kb" "$work/$name-pipe.kb" "$work/$name-replacing.kb" \
    "$work/$name-unread.kb" | sort -n | tail -1)
  awk -v l="$name" -v k="$peakKb" -v u="$(peak "$work/$name-unread.kb")" -v p="$pause" \
    'BEGIN {printf "%s peak RSS: %.1f MiB (goal at most 64), %.1f MiB into a pipe unread for %d s\n", l, k/1024, u/1024, p}'
done
