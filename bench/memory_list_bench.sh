#!/usr/bin/env bash
# `memory list` of one page of 10,000 and of 100,000 records from the
# stand-in, in every format (json, table, compact, and the bare IDs of
# --quiet): the peak resident memory against the size of the output and of
# the reply page on the wire (goal: at most 5 times the page plus 32 MiB),
# the client's CPU time, and, for JSON of 10,000 records, that time against
# the rendering of the same number of records in bench/record_json_bench.cpp
# (median of its runs).
# The records are those of that benchmark: identifiers, a digest, a content
# type, two metadata entries, a chunking configuration and two times.
#
#   bench/memory_list_bench.sh [build-dir] [runs]     (default: build, 5)
#
# With BASE_VELMORA naming another client binary (today's main, built in
# another directory), every run is made with it as well, right after the run
# of this build's client; both talk to this build's stand-in. The output of
# the two is compared byte for byte.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
velmora="$build/velmora"
standin="$build/velmora-standin"
base=${BASE_VELMORA:-}
space=0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a
repo=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$build/record_json_bench" ] ||
  { echo "needs $build/record_json_bench (make bench builds it)" >&2; exit 1; }
source "$(dirname "$0")/standin.sh"

# make_page COUNT: the stand-in's seed file ($work/seed.json) and the reply
# page in protobuf text form ($work/page.txt), the same records in both.
make_page() {
  python3 - "$1" "$space" "$work/seed.json" "$work/page.txt" <<'PY'
import base64, datetime, json, random, sys, uuid
n, space, seed_path, text_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
rng = random.Random(7)
space_bytes = uuid.UUID(space).bytes
def raw(k): return bytes(rng.getrandbits(8) for _ in range(k))
def text_bytes(b): return '"' + ''.join('\\x%02x' % c for c in b) + '"'
def stamp(secs, nanos):
    t = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return t + (".%03dZ" % (nanos // 1000000) if nanos else "Z")
seed, page = [], []
for i in range(n):
    mid, sha, by, up = raw(16), raw(32), raw(16), raw(16)
    length, name, pages = rng.getrandbits(31), "notes/meeting-%d.md" % rng.randrange(1000), rng.randrange(40)
    status, images = 1 + rng.randrange(3), rng.randrange(10)
    created, updated = 1700000000 + rng.randrange(1000000), 1700000000 + rng.randrange(1000000)
    nanos = rng.randrange(1000) * 1000000
    seed.append({"memory": {
        "memory_id": base64.b64encode(mid).decode(), "space_id": base64.b64encode(space_bytes).decode(),
        "original_content_length": str(length), "original_content_sha256": base64.b64encode(sha).decode(),
        "content_type": "text/markdown", "metadata": {"filename": name, "pages": pages},
        "chunking_config": {"recursive": {"chunk_size": 512, "chunk_overlap": 64}},
        "processing_status": status, "page_image_count": images,
        "created_at": stamp(created, 0), "updated_at": stamp(updated, nanos),
        "created_by_id": base64.b64encode(by).decode(), "updated_by_id": base64.b64encode(up).decode()}})
    page.append("memories { memory_id: %s space_id: %s original_content_length: %d "
                "original_content_sha256: %s content_type: \"text/markdown\" "
                "metadata { fields { key: \"filename\" value { string_value: \"%s\" } } "
                "fields { key: \"pages\" value { number_value: %d } } } "
                "chunking_config { recursive { chunk_size: 512 chunk_overlap: 64 } } "
                "processing_status: %d page_image_count: %d "
                "created_at { seconds: %d } updated_at { seconds: %d nanos: %d } "
                "created_by_id: %s updated_by_id: %s }"
                % (text_bytes(mid), text_bytes(space_bytes), length, text_bytes(sha), name, pages,
                   status, images, created, updated, nanos, text_bytes(by), text_bytes(up)))
json.dump(seed, open(seed_path, "w"))
open(text_path, "w").write("\n".join(page) + "\n")
PY
}

# The page's size on the wire, in bytes.
page_bytes() {
  protoc -I "$repo/proto" --encode=velmora.v1.ListMemoriesResponse velmora/v1/memory.proto \
    <"$work/page.txt" | wc -c
}

# measure NAME CMD...: one run's CPU seconds (user + system) and peak
# resident KiB, appended to $work/NAME.cpu and $work/NAME.kb; the output in
# $work/NAME.out.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >"$work/$name.out"
  read -r user sys kb <"$work/time.txt"
  awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}' >>"$work/$name.cpu"
  echo "$kb" >>"$work/$name.kb"
}
median() { sort -g "$1" | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
peak() { sort -n "$1" | tail -1; }

# The rendering benchmark's CPU seconds for its 10,000 records.
render_secs=$("$build/record_json_bench" --benchmark_filter='^BM_FormatProtoMessageAsJSON$' \
  --benchmark_repetitions="$((runs < 3 ? 3 : runs))" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '$1 ~ /_median"?$/ {
    t = $4; u = $5; gsub(/"/, "", u)
    print t * (u == "ns" ? 1e-9 : u == "us" ? 1e-6 : u == "ms" ? 1e-3 : 1)
  }')

for count in 10000 100000; do
  stop_standin
  make_page "$count"
  page=$(page_bytes)
  start_standin --memories "$work/seed.json"
  names=(velmora)
  [ -n "$base" ] && names+=(base)
  for format in json table compact quiet; do
    args=(memory list --space-id "$space" -f "$format")
    [ "$format" = quiet ] && args=(memory list --space-id "$space" -q)
    rm -f "$work"/*.cpu "$work"/*.kb
    "$velmora" "${args[@]}" >/dev/null  # warm-up
    for ((i = 0; i < runs; i++)); do
      measure velmora "$velmora" "${args[@]}"
      [ -n "$base" ] && measure base "$base" "${args[@]}"
    done
    if [ -n "$base" ] && ! cmp -s "$work/velmora.out" "$work/base.out"; then
      echo "outputs of the two clients differ for $count records, $format" >&2
      exit 1
    fi
    output=$(wc -c <"$work/velmora.out")
    echo "memory list, $format, $count records: output $output bytes, reply page $page bytes"
    for name in "${names[@]}"; do
      awk -v l="$name" -v k="$(peak "$work/$name.kb")" -v o="$output" -v p="$page" \
        -v c="$(median "$work/$name.cpu")" -v r="$render_secs" -v n="$count" -v f="$format" 'BEGIN {
          goal = 5 * p / 1048576 + 32
          printf "  %-8s peak RSS %7.1f MiB (%.1f x output, goal %.1f MiB: %s)  CPU %.3f s", l,
                 k / 1024, k * 1024 / o, goal, (k / 1024 <= goal) ? "met" : "missed", c
          if (f == "json" && n == 10000 && r > 0) {
            printf " = %.1f x the rendering benchmark (%.3f s)", c / r, r
          }
          printf "\n"
        }'
    done
  done
done
