#!/bin/sh
# Configures and builds the consumer project of this directory against the
# source tree, as a subdirectory, and runs its program; the consumer's
# CMakeLists.txt checks what it got. No install rules or CPack configuration
# of the library may appear in the consumer's build.
#   check.sh SOURCE_DIR BUILD_DIR C_COMPILER CXX_COMPILER
set -eu
src="$1" build="$2"
rm -rf "$build"
cmake -S "$src/tests/platform/subproject" -B "$build" -DDV_SOURCE_DIR="$src" \
    -DCMAKE_C_COMPILER="$3" -DCMAKE_CXX_COMPILER="$4" >/dev/null
cmake --build "$build" >/dev/null
"$build/consumer"
if [ -e "$build/CPackConfig.cmake" ]; then
    echo "the library set up CPack in the consumer's build" >&2
    exit 1
fi
echo "consumed as a subproject: ok"
