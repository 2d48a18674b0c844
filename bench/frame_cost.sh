#!/usr/bin/env bash
# bench/frame_cost.sh [BINARY]
#
# What one frame of the page costs the web process, however little changes, and what a bridge
# request costs: the real program (default build/ostrel) under a virtual display, with no
# connection open, then a bare WebKitGTK window (bench/bare/bare_window.cpp, built here) with
# the same context settings, each handed the same small changes every 30 ms (frame_cost.mjs).
# Prints the web process's CPU per change beyond a timer alone. Not part of .ci/run.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_binary "${1:-}"
bench_bare_window
OSTREL_BINARY=$binary OSTREL_BARE=$bare_window bench_in_window frame_cost.mjs -noreset
