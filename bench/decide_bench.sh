#!/usr/bin/env bash
# `decision-model decide` with a request document just under the 64 MiB cap,
# against the stand-in: time and peak resident memory, and the peak over the
# document's size beside the same figure for a tiny document (the program's
# own footprint).
#
#   bench/decide_bench.sh [build-dir] [bytes]     (default: build, 64 MiB)
set -euo pipefail
build=${1:-build}
bytes=${2:-67108864}
velmora="$build/velmora"
standin="$build/velmora-standin"
source "$(dirname "$0")/standin.sh"

# The stand-in answers every decision with a canned reply, so no model needs
# registering first.
cat >"$work/scenario.json" <<'JSON'
{"methods": {"velmora.v1.DecisionModelService/Decide": {"reply": {"model": "bench"}}}}
JSON
start_standin --scenario "$work/scenario.json"

model=2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13

# A document of exactly `bytes` bytes: one question over a long text state.
python3 - "$work/big.json" "$bytes" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head = '{"questions":{"q":{"noul":{"trueCriterion":{"text":"yes"},"falseCriterion":{"text":"no"}}}},"state":{"text":"'
tail = '"}}'
with open(path, "w") as f:
    f.write(head + "x" * (size - len(head) - len(tail)) + tail)
PY
printf '{"state":{"text":"hello"},"questions":{"q":{"box":{}}}}' >"$work/small.json"

# timed LABEL FILE: prints seconds and peak resident memory; keeps the peak.
timed() {
  /usr/bin/time -v -o "$work/time.txt" "$velmora" decision-model decide "$model" --input "$2" \
    >/dev/null
  local secs kb
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf "%-16s %7.2f s  peak RSS %7.1f MiB\n" "$1" "$secs" "$(echo "$kb / 1024" | bc -l)"
  echo "$kb" >"$work/$1.kb"
}

"$velmora" decision-model decide "$model" --input "$work/small.json" >/dev/null  # warm-up
timed small "$work/small.json"
timed "decide-$((bytes >> 20))MiB" "$work/big.json"
awk -v big="$(cat "$work/decide-$((bytes >> 20))MiB.kb")" -v small="$(cat "$work/small.kb")" \
  -v b="$bytes" 'BEGIN {printf "memory above the tiny run: %.2f copies of the document\n", (big-small)*1024/b}'
