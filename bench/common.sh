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

# Builds bench/bare_decode.c (gdk-pixbuf or librsvg alone) into the folder DIR; sets `bare_decode`
# to it.
bench_bare_decode() {
    bench_needs cc pkg-config
    bare_decode=$1/bare_decode
    cc -O2 "$here/bare_decode.c" -o "$bare_decode" $(pkg-config --cflags --libs gdk-pixbuf-2.0 librsvg-2.0)
}

# Writes the SVG icon the preview benchmarks draw (a gradient, a path, a circle, a text) to FILE.
bench_icon_svg() {
    cat > "$1" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3a7"/><stop offset="1" stop-color="#147"/></linearGradient></defs>
  <rect x="4" y="4" width="40" height="40" rx="8" fill="url(#g)"/>
  <path d="M14 30 L22 18 L28 26 L32 21 L38 30 Z" fill="#fff" opacity="0.9"/>
  <circle cx="17" cy="15" r="3" fill="#fd5"/>
  <text x="24" y="42" font-size="6" text-anchor="middle" fill="#fff">icon</text>
</svg>
SVG
}
