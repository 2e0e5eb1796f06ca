#!/bin/sh
# Builds everything from scratch with warnings as errors and runs every test.
#   BUILD_DIR  build directory (default: build-test)
#   CMAKE_ARGS extra arguments for cmake's configure step
#   JOBS       parallel compile and test jobs (default: the machine's cores)
set -eu
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build-test}"
jobs="${JOBS:-$(nproc)}"
rm -rf "$dir"
# shellcheck disable=SC2086
cmake -S . -B "$dir" -DDV_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
