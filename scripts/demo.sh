#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo. Extra arguments go
# to the demo (try --help). Pictures land in demo-output/ by default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/ensure-deps.sh"

build="$root/build/demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target quor_demo -j"$(nproc)"
cd "$root"
exec "$build/examples/demo/quor_demo" "$@"
