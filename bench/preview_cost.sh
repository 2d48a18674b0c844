#!/usr/bin/env bash
# bench/preview_cost.sh [ROUNDS]
#
# What one preview's decoding costs: the wall time and CPU (user + system, of the whole process
# tree) of ostrel-decode for a 2 MP WebP, a 2 MP JPEG, an SVG icon and a 1x1 PNG (its start
# alone) into a 1200x900 box, run bare and under bubblewrap's namespaces as the program starts
# it, against bare_decode (gdk-pixbuf or librsvg alone) for the same bytes into the same box.
# Medians of ROUNDS runs (default 9). OSTREL_DECODE names the decoder (else build/ostrel-decode);
# OSTREL_DECODE_BEFORE adds a second decoder's rows (an earlier build) beside it.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
rounds=${1:-9}
decoder=$(realpath -- "${OSTREL_DECODE:-$repo/build/ostrel-decode}")
[ -x "$decoder" ] || { echo "$bench_name: $decoder is not built" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-preview-cost.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

bench_bare_decode "$work"
"$bare_decode" make webp 1632 1224 "$work/photo.webp"
"$bare_decode" make jpeg 1632 1224 "$work/photo.jpg"
"$bare_decode" make png 1 1 "$work/dot.png"
bench_icon_svg "$work/icon.svg"

# The namespaces the program starts the decoder in (commands/decoder_process.cpp), over the whole
# file system read-only.
bwrap_run=(bwrap --unshare-all --unshare-user --die-with-parent --new-session --cap-drop ALL
    --ro-bind / / --proc /proc --chdir / --)

# median wall (ms) and median CPU-s of `rounds` runs of "$@" < file
measure() {
    local file=$1
    shift
    for ((i = 0; i < rounds; i++)); do
        /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" < "$file" > "$work/out" 2>/dev/null || true
        awk '{printf "%.0f %.3f\n", $1 * 1000, $2 + $3}' "$work/t"
    done > "$work/runs"
    local wall cpu
    wall=$(cut -d' ' -f1 "$work/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
    cpu=$(cut -d' ' -f2 "$work/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
    printf '%8s ms %8s CPU-s' "$wall" "$cpu"
}

echo "preview decoding, box 1200x900, median of $rounds ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
printf '%-12s %-34s %s\n' image runner "wall, CPU (whole tree)"
for f in photo.webp photo.jpg icon.svg dot.png; do
    printf '%-12s %-34s %s\n' "$f" "bare_decode" "$(measure "$work/$f" "$bare_decode" 1200 900)"
    for d in "$decoder" ${OSTREL_DECODE_BEFORE:+"$(realpath -- "$OSTREL_DECODE_BEFORE")"}; do
        tag=$([ "$d" = "$decoder" ] && echo decoder || echo "decoder before")
        printf '%-12s %-34s %s\n' "$f" "$tag" "$(measure "$work/$f" "$d" 1200 900)"
        printf '%-12s %-34s %s\n' "$f" "$tag, under bwrap" "$(measure "$work/$f" "${bwrap_run[@]}" "$d" 1200 900 | sed 's/ *[0-9.]* CPU-s$/   (CPU inside the namespace unseen)/')"
    done
done
