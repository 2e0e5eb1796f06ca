#!/bin/sh
# Builds the libFuzzer targets listed in fuzz/targets.txt with clang and runs
# them all at once for SECONDS seconds of wall time (default 20), sharing
# JOBS processes among them (default: the machine's cores; at least one per
# target). Each target starts from its seeds and the regressions; what it
# finds new goes to a scratch corpus. Prints every target's executions and
# exits non-zero on any finding, with the end of the log; crash inputs stay
# in the scratch directory.
#   fuzz/run.sh [SECONDS] [JOBS]
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   FUZZ_OUT        scratch directory (default: a new temporary one); its
#                   <facet>/corpus directories hold the grown corpora
set -eu
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-20}"
jobs="${2:-$(nproc)}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"

facets="$(grep '^[a-z]' fuzz/targets.txt | awk '{print $1}')"
count="$(echo "$facets" | wc -l)"
per=$((jobs / count))
[ "$per" -ge 1 ] || per=1

CC=clang CXX=clang++ cmake -S . -B "$build" -DDV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=""
for facet in $facets; do targets="$targets fuzz_$facet"; done
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target $targets

scratch="${FUZZ_OUT:-$(mktemp -d)}"
mkdir -p "$scratch"
echo "fuzzing $count targets for $seconds s, $per processes each, in $scratch"
for facet in $facets; do
    seeds="$(awk -v f="$facet" '$1 == f {print $2}' fuzz/targets.txt)"
    dir="$scratch/$facet"
    dict="$root/fuzz/dv.dict"
    [ -f "$root/fuzz/$facet.dict" ] && dict="$root/fuzz/$facet.dict"
    [ -f "$root/fuzz/${facet}s.dict" ] && dict="$root/fuzz/${facet}s.dict"
    mkdir -p "$dir/corpus"
    (cd "$dir" && "$root/$build/fuzz/fuzz_$facet" -max_total_time="$seconds" -jobs="$per" -workers="$per" \
        -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -dict="$dict" \
        corpus "$root/fuzz/corpus/$seeds" "$root/fuzz/corpus/regressions" > log 2>&1
     echo $? > status) &
done
wait

failed=0
for facet in $facets; do
    dir="$scratch/$facet"
    runs="$(cat "$dir"/fuzz-*.log 2>/dev/null | grep -o 'Done [0-9]* runs' | awk '{s += $2} END {print s + 0}')"
    inputs="$(find "$dir/corpus" -type f | wc -l)"
    if [ "$(cat "$dir/status")" = 0 ]; then
        echo "fuzz_$facet: $runs runs, $inputs new corpus inputs, no finding"
    else
        echo "fuzz_$facet: FINDING ($runs runs); crash inputs: $(ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null | tr '\n' ' ')"
        for log in "$dir"/fuzz-*.log; do
            grep -q -E 'ERROR|contract broken|runtime error|deadly signal' "$log" && tail -60 "$log" && break
        done
        failed=$((failed + 1))
    fi
done
echo "fuzz: $((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
