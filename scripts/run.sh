#!/usr/bin/env bash
# Sets up, builds and runs the program (build/ostrel). Arguments go to the program.
# Only what the program needs: no test suites, no journeys' packages.
set -euo pipefail
repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
"$repo/scripts/setup.sh" --program
cmake -S "$repo" -B "$repo/build" -G Ninja -DOSTREL_BENCH=OFF
cmake --build "$repo/build" -j"$(nproc)" --target ostrel
exec "$repo/build/ostrel" "$@"
