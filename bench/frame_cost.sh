#!/usr/bin/env bash
# bench/frame_cost.sh [BINARY]
#
# What one frame of the page costs the web process, however little changes, and what a bridge
# request costs: the real program (default build/ostrel) under a virtual display, with no
# connection open, then a bare WebKitGTK window (bench/bare/bare_window.cpp, built here) with
# the same context settings, each handed the same small changes every 30 ms (frame_cost.mjs).
# Prints the web process's CPU per change beyond a timer alone. Not part of .ci/run.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
binary=$(realpath -- "${1:-$repo/build/ostrel}")
[ -x "$binary" ] || { echo "frame_cost.sh: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
bare_dir=$(mktemp -d)
trap 'rm -rf "$bare_dir"' EXIT
"$here/bare/build.sh" "$bare_dir"
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
OSTREL_BINARY=$binary OSTREL_BARE=$bare_dir/bare_window exec "$repo/scripts/with-services.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" node "$here/frame_cost.mjs"
