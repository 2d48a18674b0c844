#!/usr/bin/env bash
# bench/key_cost.sh [BINARY]
#
# What a key typed with real keys costs the web process: a plain field in a bare WebKitGTK window
# (bench/bare/bare_window.cpp, built here: the floor of any key in this engine), then in the real
# program (default build/ostrel) a plain field on its page, one in the connection editor and the
# editor's own Name field (key_cost.mjs). Not part of .ci/run; about a minute.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
binary=$(realpath -- "${1:-$repo/build/ostrel}")
[ -x "$binary" ] || { echo "key_cost.sh: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
for c in xvfb-run WebKitWebDriver node xdotool; do
    command -v "$c" >/dev/null || { echo "key_cost.sh: $c not found" >&2; exit 2; }
done
bare_dir=$(mktemp -d)
trap 'rm -rf "$bare_dir"' EXIT
"$here/bare/build.sh" "$bare_dir"
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
OSTREL_BINARY=$binary OSTREL_BARE=$bare_dir/bare_window exec "$repo/scripts/with-services.sh" \
    xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" node "$here/key_cost.mjs"
