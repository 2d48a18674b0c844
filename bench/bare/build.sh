#!/usr/bin/env bash
# bench/bare/build.sh DIR: builds the bare WebKitGTK window (bare_window.cpp) as DIR/bare_window.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
g++ -std=c++20 -O2 -o "$1/bare_window" "$here/bare_window.cpp" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
