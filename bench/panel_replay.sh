#!/usr/bin/env bash
# bench/panel_replay.sh [BINARY]
#
# The transfer panel's cost per update alone: the real program (default build/ostrel) under a
# virtual display and a window manager, with the test services, its bucket and the transfer panel
# open, handed EVENTS synthetic transfer events of a folder upload of small files, RATE a second
# (panel_replay.mjs). Prints the web process's CPU per event and per second. Not part of .ci/run.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
binary=$(realpath -- "${1:-$repo/build/ostrel}")
[ -x "$binary" ] || { echo "panel_replay.sh: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
OSTREL_BINARY=$binary exec "$repo/scripts/with-services.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" node "$here/panel_replay.mjs"
