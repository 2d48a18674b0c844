#!/usr/bin/env bash
# bench/startup.sh [RUNS]
#
# Start-up and idle memory of the whole program: starts the built program (OSTREL_BINARY, default
# build-shell/ostrel) cold RUNS times (default 5) under a virtual display with software GL, on a
# private session bus with an unlocked keyring (scripts/with-services.sh), each time from a fresh
# copy of private HOME and XDG folders holding two connections. Prints the median and range of
# each step from the process start to the connections drawn in the sidebar, and the PSS of the
# program, its web process and its network process a few seconds after that (bench/startup.mjs).
# After each start of the program a bare WebKitGTK window (bench/bare/bare_window.cpp, built here into
# a temporary folder) starts cold the same way, and its first frame is the floor that first paint
# is given against, as a ratio measured in the same run; OSTREL_STARTUP_BARE=0 leaves it out.
# The cores and the load average are printed with the figures: absolute times do not carry
# between machines.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
runs=${1:-5}
export LIBGL_ALWAYS_SOFTWARE=1
if [ -z "${OSTREL_STARTUP_BARE:-}" ]; then
    bench_bare_window
    export OSTREL_STARTUP_BARE=$bare_window
elif [ "$OSTREL_STARTUP_BARE" = 0 ]; then
    unset OSTREL_STARTUP_BARE
fi
echo "cores: $(nproc) online; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${OSTREL_SERVICES:-}" ] && [ -n "${DISPLAY:-}" ]; then
    node "$here/startup.mjs" "$runs"
    exit
fi
"$repo/scripts/with-services.sh" xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/startup.mjs" "$runs"
