#!/usr/bin/env bash
# bench/window_cpu.sh BUCKET KEY FILE [ENGINE_CPU_S]
#
# The whole program's CPU (the program, WebKitWebProcess, WebKitNetworkProcess) while it uploads
# FILE to BUCKET/KEY on the S3 test server named by S3_TEST_* (bench/run.sh exports them), with
# the transfer panel open. Runs the real program (OSTREL_BINARY, else build-bench/ostrel or
# build-shell/ostrel) under its own Xvfb (software GL) and session bus, with a throw-away
# keyring for the connection's keys, and drives it through WebKitWebDriver (window_cpu.mjs).
#
# The ratio it prints is measured one way: the whole program's CPU from the upload's enqueue to
# its end (after a 64 MiB warm-up, the window focused and shown, the rows' icons turning) against
# the engine's own CPU for the same upload, the whole process of bench_ostrel_headless uploading
# FILE to the same server just before the window does (same round, same conditions). ENGINE_CPU_S
# gives the engine's figure instead; without either (no OSTREL_HEADLESS, no built
# bench_ostrel_headless) no ratio is printed. The engine's copy is deleted afterwards with aws
# when it is installed.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
[ $# -ge 3 ] || { echo "usage: window_cpu.sh BUCKET KEY FILE [ENGINE_CPU_S]" >&2; exit 2; }

if [ -z "${OSTREL_WINDOW_BENCH_INNER:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
        env OSTREL_WINDOW_BENCH_INNER=1 bash "${BASH_SOURCE[0]}" "$@"
fi

binary=${OSTREL_BINARY:-}
if [ -z "$binary" ]; then
    for d in build-bench build-shell build; do
        [ -x "$repo/$d/ostrel" ] && { binary=$repo/$d/ostrel; break; }
    done
fi
[ -x "$binary" ] || { echo "window_cpu.sh: the program is not built (ninja -C build-bench ostrel)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-window-keyring.XXXXXX")
keyring_pid=
cleanup() {
    [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null && wait "$keyring_pid" 2>/dev/null
    rm -rf -- "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.local/share" "$work/run"
chmod 700 "$work/run"
printf 'ostrel-bench\n' | HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.out" 2>"$work/keyring.log" &
keyring_pid=$!
for ((i = 0; i < 100; i++)); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
done
engine=${4:-}
headless=${OSTREL_HEADLESS:-}
if [ -z "$headless" ]; then
    for d in build-bench build; do
        [ -x "$repo/$d/bench/bench_ostrel_headless" ] && { headless=$repo/$d/bench/bench_ostrel_headless; break; }
    done
fi
if [ -z "$engine" ] && [ -n "$headless" ]; then
    prefix=${2%/*}
    [ "$prefix" = "$2" ] && prefix= || prefix=$prefix/
    TMPDIR=$work /usr/bin/time -f "%U %S" -o "$work/engine.time" "$headless" upload "$1" "${prefix}engine-round/" "$3" > "$work/engine.out" 2>&1 \
        || { echo "window_cpu.sh: the engine's upload failed:" >&2; tail -n 5 "$work/engine.out" >&2; exit 1; }
    engine=$(awk '{printf "%.2f", $1 + $2}' "$work/engine.time")
    echo "engine alone (bench_ostrel_headless, the same upload just before): $engine CPU-s"
    if command -v aws >/dev/null; then
        AWS_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_TEST_SECRET_KEY AWS_DEFAULT_REGION=${S3_TEST_REGION:-us-east-1} \
            AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null \
            aws --endpoint-url "$S3_TEST_ENDPOINT" s3 rm --quiet "s3://$1/${prefix}engine-round/$(basename -- "$3")" >/dev/null || true
    fi
fi
node "$here/window_cpu.mjs" "$binary" "$1" "$2" "$3" ${engine:+"$engine"}
