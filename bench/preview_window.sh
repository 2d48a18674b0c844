#!/usr/bin/env bash
# bench/preview_window.sh [ROUNDS]
#
# A preview in the real window: selection to picture for a 2 MP WebP, a 2 MP JPEG, a 24 MP JPEG
# and an SVG icon on the S3 test server, every process's CPU meanwhile (the program, its web and
# network processes, the decoder and bubblewrap), and the window's CPU while "Loading preview…"
# shows; each against a plain GET of the same object plus bare_decode (gdk-pixbuf or librsvg
# alone) for the same bytes into the same box (preview_window.mjs). OSTREL_BINARIES="a b" measures
# several builds in turns, round by round (default build-bench/ostrel, else build/ostrel); each
# program starts the decoder beside it. ROUNDS defaults to 5. PREVIEW_PERF=FILE profiles the
# first round (perf record). Not part of .ci/run; about a
# minute a round and build here.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
bench_needs xvfb-run WebKitWebDriver node
binaries=${OSTREL_BINARIES:-}
if [ -z "$binaries" ]; then
    for d in build-bench build; do
        [ -x "$repo/$d/ostrel" ] && { binaries=$repo/$d/ostrel; break; }
    done
fi
[ -n "$binaries" ] || { echo "$bench_name: the program is not built (ninja -C build-bench ostrel ostrel-decode)" >&2; exit 2; }
for b in $binaries; do
    [ -x "$b" ] && [ -x "$(dirname -- "$b")/ostrel-decode" ] || { echo "$bench_name: $b or the decoder beside it is not built" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-preview-window.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
bench_bare_decode "$work"
mkdir "$work/images"
"$bare_decode" make webp 1632 1224 "$work/images/photo-2mp.webp"
"$bare_decode" make jpeg 1632 1224 "$work/images/photo-2mp.jpg"
"$bare_decode" make jpeg 6000 4000 "$work/images/photo-24mp.jpg"
"$bare_decode" make png 1 1 "$work/images/warm-up.png"
bench_icon_svg "$work/images/icon.svg"
export PREVIEW_FIXTURES=$work/images BARE_DECODE=$bare_decode OSTREL_BINARIES=$binaries ROUNDS=${1:-5}
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
"$repo/scripts/with-services.sh" xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/preview_window.mjs"
