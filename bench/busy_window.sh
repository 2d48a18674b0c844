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
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_binary "${1:-}"
bench_needs xvfb-run WebKitWebDriver node xdotool
OSTREL_BINARY=$binary bench_in_window busy_window.mjs -noreset
