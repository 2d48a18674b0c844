#!/usr/bin/env bash
# bench/window_memory.sh [BINARY]
#
# The memory of the whole program as a user runs it: starts the program (default build/ostrel)
# under a virtual display through WebKitWebDriver, as the journeys do, with the test services
# (scripts/with-services.sh: the S3 test server on tmpfs and a keyring for the connection's
# keys). With a bucket open it prints the proportional set size (PSS, /proc/PID/smaps_rollup)
# of the program and of every process it started (WebKit's web and network processes and their
# sandbox) and their sum: idle; while a folder of 10,000 objects (served by the scripted server)
# is scrolled to its last row, and idle after that, with the growth over the first idle figure;
# while a file of SIZE_MIB (default 1024) is uploaded and then downloaded through the transfer
# queue with the transfer panel open; and idle again.
# The download is compared with its source. Not part of .ci/run; about a minute here.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
binary=$(realpath -- "${1:-$repo/build/ostrel}")
[ -x "$binary" ] || { echo "window_memory.sh: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
for c in xvfb-run WebKitWebDriver node; do
    command -v "$c" >/dev/null || { echo "window_memory.sh: $c not found" >&2; exit 2; }
done
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
OSTREL_BINARY=$binary exec "$repo/scripts/with-services.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/window_memory.mjs"
