#!/usr/bin/env bash
# bench/busy_window.sh [BINARY]
#
# The window on a busy machine: the real program (default build/ostrel, a Release build) under a
# virtual display and a window manager, with the test services (scripts/with-services.sh: the S3
# test server on tmpfs and a keyring for the connection's keys), uploads a folder of FILES
# (default 3000) small files with its bucket and the transfer panel open, while twice as many
# busy loops as the machine has cores run beside it. Meanwhile it types KEYS (default 40) real
# keys (xdotool) into the connection editor's Name field and as many into the folder's filter.
# Prints how long the page takes to answer a request (median, 90th percentile, worst), how far
# the panel's counts trail the engine's, the web process's CPU per finished file and per second
# of the upload, and its CPU per typed key during the upload and after it (busy_window.mjs).
# Not part of .ci/run; a few minutes here.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
binary=$(realpath -- "${1:-$repo/build/ostrel}")
[ -x "$binary" ] || { echo "busy_window.sh: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
for c in xvfb-run WebKitWebDriver node xdotool; do
    command -v "$c" >/dev/null || { echo "busy_window.sh: $c not found" >&2; exit 2; }
done
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
OSTREL_BINARY=$binary exec "$repo/scripts/with-services.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" node "$here/busy_window.mjs"
