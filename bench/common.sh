# Sourced by the bench/*.sh wrappers: strict mode, `here` (this folder), `repo` (the checkout),
# and the steps they share. Messages name the wrapper that sourced it.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
bench_name=$(basename -- "${BASH_SOURCE[1]:-bench}")

# Sets `binary` to the program to measure (the argument, default build/ostrel); exits 2 when it is
# not built.
bench_binary() {
    binary=$(realpath -- "${1:-$repo/build/ostrel}")
    [ -x "$binary" ] || { echo "$bench_name: $binary not built (ninja -C build ostrel)" >&2; exit 2; }
}

# Exits 2 when one of the commands is missing.
bench_needs() {
    local c
    for c in "$@"; do
        command -v "$c" >/dev/null || { echo "$bench_name: $c not found" >&2; exit 2; }
    done
}

# Builds the bare WebKitGTK window (bare/bare_window.cpp) into a temporary folder removed when the
# shell exits; sets `bare_window` to it.
bench_bare_window() {
    bare_dir=$(mktemp -d)
    trap 'rm -rf "$bare_dir"' EXIT
    "$here/bare/build.sh" "$bare_dir"
    bare_window=$bare_dir/bare_window
}

# Replaces the shell with `node SCRIPT` under the test services (scripts/with-services.sh) and a
# virtual display; XVFB_ARGS are added to the display server's arguments.
bench_in_window() {
    local script=$1 xvfb_args=${2:-}
    export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
    exec "$repo/scripts/with-services.sh" \
        xvfb-run -a -s "-screen 0 1920x1080x24${xvfb_args:+ $xvfb_args}" node "$here/$script"
}
