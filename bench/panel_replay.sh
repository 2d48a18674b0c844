#!/usr/bin/env bash
# bench/panel_replay.sh [BINARY]
#
# The transfer panel's cost per update alone: the real program (default build/ostrel) under a
# virtual display and a window manager, with the test services, its bucket and the transfer panel
# open, handed EVENTS synthetic transfer events of a folder upload of small files, RATE a second
# (panel_replay.mjs). Prints the web process's CPU per event and per second. Not part of .ci/run.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_binary "${1:-}"
OSTREL_BINARY=$binary bench_in_window panel_replay.mjs -noreset
