#!/usr/bin/env bash
# `extension create` of a large JAR to the stand-in and `extension get -o` of
# it back, each with its wall time and peak resident memory against the file's
# size, beside `cp` of the same file in the same run.
#
#   bench/extension_bench.sh [build-dir] [bytes]     (default: build, 512 MiB)
set -euo pipefail
build=${1:-build}
bytes=${2:-536870912}
velmora="$build/velmora"
standin="$build/velmora-standin"
source "$(dirname "$0")/standin.sh"

# No --record: the stand-in would log the whole upload.
start_standin

head -c "$bytes" /dev/urandom >"$work/plugin.jar"

# timed LABEL CMD...: prints seconds and peak resident memory (also as a
# multiple of the file's size).
timed() {
  local label=$1
  shift
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/$label.out"
  local secs kb
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  awk -v l="$label" -v s="$secs" -v b="$bytes" -v k="$kb" \
    'BEGIN {printf "%-20s %7.2f s %9.1f MB/s  peak RSS %7.1f MiB (%.2f x file)\n", l, s, b/1e6/s, k/1024, k*1024/b}'
  echo "$secs" >"$work/$label.secs"
}

echo "extension of $bytes bytes"
timed "cp" cp "$work/plugin.jar" "$work/copy.jar"
timed "extension-create" "$velmora" extension create --display-name bench --file "$work/plugin.jar"
id=$(awk '/^ID:/ {print $2}' "$work/extension-create.out")
timed "extension-get" "$velmora" extension get "$id" -o "$work/back.jar"
cmp "$work/plugin.jar" "$work/back.jar" && echo "downloaded file matches the upload"
