#!/usr/bin/env bash
# What each start-up mechanism of the program buys, measured side by side in
# one run: the program is linked again from the build's own objects with one
# mechanism taken out at a time, and every link runs `velmora version` beside
# the shipped link and the trivial C++ program (built PIE, as the compiler
# builds by default). For each: instructions (callgrind) and CPU time (the
# median over rounds of `perf stat` means, the programs in turns so that all
# meet the same machine). A mechanism stays only while it buys at least 10 %
# of `version`'s CPU time: "buys" is what taking it out adds, against the
# shipped link's figure.
#
# Recorded (Debian 12, gcc 12, glibc 2.36; a shared, loaded machine, where a
# page fault costs tens of microseconds, so faults weigh most in CPU time):
#   link             instructions  faults  cpu x trivial
#   trivial               133,735      53   1.00
#   shipped             1,402,374     378   3.9   (main's non-PIE link: 449,541, 111, 1.5)
#   schema-deferred     7,582,324     415   4.2   kept: +441 % instructions
#   static-runtime      3,473,468     403   4.6   kept: +148 % instructions
#   static-stack       22,573,217     802  12.4   kept: +1510 % instructions
# The deferred registration of the schema does not meet the 10 % rule in CPU
# time in the recorded run (4.2 against 3.9 times the trivial program, about
# 8 %; more on a machine busier still, where each fault it saves costs more):
# it is kept for the instruction goal of `version` (at most 1.5 M), which no
# link without it meets.
# Relative relocations in their packed form (GNU ld -z pack-relative-relocs,
# read by glibc 2.36's loader) are kept for the same goal, short of a tenth
# in CPU time as they are. In one run of this script: `version` 1,407,036
# instructions unpacked against 1,247,554 packed (-11 %), 386 page faults
# against 352, 2 % of the CPU time; the table 1,302,000 bytes against 12,408
# and the file 1.29 MB smaller, for one flag of the link.
# What the relocations still write is libcrypto's: of the 54,219 relative
# relocations, 16,775 (31 %) are in OpenSSL's libcrypto (its method and
# error-string tables of pointers), and they write 89 of the 192 pages that
# relocation writes (46 %; a page is written whole whoever owns one pointer
# in it). Each such page is a private copy made at start: 2.9 us each at best
# on this machine, 11 us on average under load (one byte written into each of
# 89 pages of a private mapping of the program's file), so 0.26 to 1.0 ms of
# `version`'s 4.0 ms of CPU time, 6 to 25 %, whether or not the command uses
# TLS. The tables are the library's own; only a libcrypto built with them
# const and position-independent code referencing them relatively would
# spare the copies.
# Measured in the same hardened link and dropped, each short of a tenth:
#   a link order of the functions start-up runs (lld): no instructions, 36
#     faults (316 against 352), about 8 % of the CPU time;
#   lld's -z keep-text-section-prefix: 111 faults over lld without it, but the
#     system's linker places start-up code together by itself (361 faults,
#     1,397,243 instructions against lld's 1,429,086), so the program links
#     with it and without the flag;
#   the wrap of __cxa_atexit that dropped static objects' exit handlers:
#     72,000 instructions (5 %).
# What position independence and Full RELRO cost (about 54,000 relocations over
# 190 pages, 380 symbols bound at start) is the hardening's, and stays.
#
#   bench/startup_mechanisms.sh [BUILD]   (ROUNDS, default 15; RUNS per round, default 40)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-15}
runs=${RUNS:-40}
command -v ninja >/dev/null || { echo "needs ninja (the build's link line)" >&2; exit 1; }
[ -x "$build/bench_trivial" ] || { echo "needs $build/bench_trivial (make bench builds it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir "$home"
export VELMORA_HOME_DIR=$home
# The first run writes the profile file; the figures are of the runs after.
"$build/velmora" version >/dev/null

link=$(ninja -C "$build" -t commands velmora | tail -n 1)
[[ $link == *" -o velmora "* ]] || { echo "unexpected link line: $link" >&2; exit 1; }

runner=_ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE
# NAME|WHAT|SED: the program linked without one mechanism.
variants=(
  "schema-deferred|the schema's registration deferred past start-up (wrap of the runtime's registration)|s/-Wl,--wrap=$runner/-Wl,--defsym=__real_$runner=$runner/"
  "static-runtime|the C++ runtime linked in|s/ -static-libstdc++ -static-libgcc//"
  "packed-relocs|relative relocations in their packed form|s/ -Wl,-z,pack-relative-relocs//"
  "static-stack|the gRPC, protobuf and OpenSSL stack linked in|s/-Wl,--push-state,-Bstatic/-Wl,--push-state/; s#[^ ]*/lib\\(ssl\\|crypto\\|z\\|re2\\|yaml\\)\\.a#-l\\1#g"
)

relink() {  # NAME SED
  local cmd
  cmd=$(sed -e "$2" -e "s# -o velmora # -o $work/velmora-$1 #" <<<"$link")
  (cd "$build" && eval "$cmd") || { echo "relinking without $1 failed" >&2; exit 1; }
}

names=(trivial shipped)
declare -A program what
program[trivial]=$build/bench_trivial
program[shipped]=$build/velmora
what[trivial]="the trivial C++ program"
what[shipped]="the program as built"
for v in "${variants[@]}"; do
  IFS='|' read -r name desc expr <<<"$v"
  relink "$name" "$expr"
  names+=("$name")
  program[$name]=$work/velmora-$name
  what[$name]="without: $desc"
done

args() { [ "$1" = trivial ] && return 0; echo version; }

# Instructions of one run.
declare -A instr
if command -v valgrind >/dev/null; then
  for n in "${names[@]}"; do
    instr[$n]=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[$n]}" $(args "$n") 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  done
fi

# CPU time and page faults: in each round every program once, `runs` times
# under perf stat.
for ((r = 0; r < rounds; r++)); do
  for n in "${names[@]}"; do
    perf stat -x, -e task-clock,page-faults -r "$runs" "${program[$n]}" $(args "$n") 2>&1 >/dev/null |
      awk -F, -v n="$n" '$3 == "task-clock" || $3 == "page-faults" { print n, $3, $1 }' >>"$work/perf"
  done
done
median() {  # NAME METRIC
  awk -v n="$1" -v m="$2" '$1 == n && $2 == m { print $3 }' "$work/perf" | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

declare -A cpu faults
for n in "${names[@]}"; do
  cpu[$n]=$(median "$n" task-clock)
  faults[$n]=$(median "$n" page-faults)
done
printf 'velmora version, %d rounds of %d runs; CPU and faults are the medians of the rounds'"'"' means\n' "$rounds" "$runs"
printf '%-16s %12s %9s %9s %7s  %s\n' link instructions "cpu ms" "x trivial" faults "buys (cpu, instructions)"
for n in "${names[@]}"; do
  buys=
  if [ "$n" != trivial ] && [ "$n" != shipped ]; then
    buys=$(awk -v a="${cpu[$n]}" -v b="${cpu[shipped]}" -v i="${instr[$n]:-0}" -v j="${instr[shipped]:-0}" \
      'BEGIN { printf "%+.0f %%, %+.0f %%", (a - b) / b * 100, (j > 0 ? (i - j) / j * 100 : 0) }')
  fi
  awk -v n="$n" -v i="${instr[$n]:--}" -v c="${cpu[$n]}" -v t="${cpu[trivial]}" -v f="${faults[$n]}" -v b="$buys" \
    'BEGIN { printf "%-16s %12s %9.3f %9.2f %7.0f  %s\n", n, i, c, c / t, f, b }'
done
echo
for n in "${names[@]}"; do printf '  %-16s %s\n' "$n" "${what[$n]}"; done
