#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS seconds
# (default 20) on a scratch copy of the committed corpora, with JOBS parallel
# jobs per target (default 1). Exits non-zero on any finding; crash inputs
# are left in the scratch directory, which is printed.
#   fuzz/run.sh [SECONDS] [JOBS]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-20}"
jobs="${2:-1}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -DDV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_probe fuzz_probe_extract fuzz_extract fuzz_stream fuzz_container
scratch="$(mktemp -d)"
echo "fuzzing in $scratch"
status=0
for facet in probe probe_extract extract stream container; do
    seeds=fuzz/corpus/common
    [ "$facet" = extract ] && seeds=fuzz/corpus/extract
    dict=fuzz/dv.dict
    [ "$facet" = container ] && seeds=fuzz/corpus/containers && dict=fuzz/containers.dict
    mkdir -p "$scratch/$facet/corpus"
    cp fuzz/corpus/regressions/* "$scratch/$facet/corpus/"
    if (cd "$scratch/$facet" && "$OLDPWD/$build/fuzz/fuzz_$facet" -max_total_time="$seconds" \
            -jobs="$jobs" -workers="$jobs" -dict="$OLDPWD/$dict" corpus "$OLDPWD/$seeds" \
            > log 2>&1); then
        echo "fuzz_$facet: $(grep -h -o 'Done [0-9]* runs' "$scratch/$facet"/*log* | awk '{s += $2} END {print s}') runs, no finding"
    else
        echo "fuzz_$facet: FINDING"; tail -40 "$scratch/$facet/log"; status=1
    fi
done
exit $status
