#!/usr/bin/env bash
# Builds the library with its checks on and runs the whole test suite.
#   scripts/test.sh                     plain build (assertions on)
#   scripts/test.sh --sanitize address  AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --sanitize thread   ThreadSanitizer
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

sanitize=""
while [ $# -gt 0 ]; do
    case "$1" in
    --sanitize) sanitize="${2:-}"; shift 2 ;;
    *) echo "test.sh: unknown argument '$1' (use --sanitize address|thread)" >&2; exit 2 ;;
    esac
done

"$root/scripts/ensure-deps.sh"

jobs="${QUOR_JOBS:-$(nproc)}" # QUOR_JOBS caps parallel jobs on a shared machine
# Line tables only (-g1): enough for sanitizer reports and backtraces, and much
# cheaper to compile than full debug information on a small CI machine.
if [ -z "$sanitize" ]; then
    build="$root/build/test"
    flags="-O2 -g1 -DNDEBUG"
    extra=(-DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_EXAMPLES=ON)
else
    build="$root/build/test-$sanitize"
    flags="-O1 -g1 -DNDEBUG"
    # Benchmarks and the demo add nothing under a sanitizer but build time.
    extra=(-DQUOR_SANITIZE="$sanitize" -DQUOR_BUILD_BENCH=OFF -DQUOR_BUILD_EXAMPLES=OFF)
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_ASSERTS=ON -DQUOR_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" "${extra[@]}" >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 600
