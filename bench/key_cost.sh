#!/usr/bin/env bash
# bench/key_cost.sh [BINARY]
#
# What a key typed with real keys costs the web process: a plain field in a bare WebKitGTK window
# (bench/bare/bare_window.cpp, built here: the floor of any key in this engine), then in the real
# program (default build/ostrel) a plain field on its page, one in the connection editor and the
# editor's own Name field (key_cost.mjs). Not part of .ci/run; about a minute.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_binary "${1:-}"
bench_needs xvfb-run WebKitWebDriver node xdotool
bench_bare_window
OSTREL_BINARY=$binary OSTREL_BARE=$bare_window bench_in_window key_cost.mjs -noreset
