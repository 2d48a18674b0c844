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
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_binary "${1:-}"
bench_needs xvfb-run WebKitWebDriver node
OSTREL_BINARY=$binary bench_in_window window_memory.mjs
