#!/usr/bin/env bash
# Sets up, builds and runs the program (build/ostrel). Arguments go to the program.
set -euo pipefail
repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build" -G Ninja -DOSTREL_BENCH=OFF
cmake --build "$repo/build" -j"$(nproc)"
exec "$repo/build/ostrel" "$@"
