#!/usr/bin/env bash
# bench/startup.sh [RUNS]
#
# Start-up and idle memory of the whole program: starts the built program (OSTREL_BINARY, default
# build-shell/ostrel) cold RUNS times (default 5) under a virtual display with software GL, on a
# private session bus with an unlocked keyring (scripts/with-services.sh), each time from a fresh
# copy of private HOME and XDG folders holding two connections. Prints the median and range of
# each step from the process start to the connections drawn in the sidebar, and the PSS of the
# program, its web process and its network process a few seconds after that (bench/startup.mjs).
set -euo pipefail
runs=${1:-5}
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
export LIBGL_ALWAYS_SOFTWARE=1
if [ -n "${OSTREL_SERVICES:-}" ] && [ -n "${DISPLAY:-}" ]; then
    exec node "$here/startup.mjs" "$runs"
fi
exec "$repo/scripts/with-services.sh" xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/startup.mjs" "$runs"
