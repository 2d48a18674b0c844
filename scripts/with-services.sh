#!/usr/bin/env bash
# with-services.sh [--own-bus] CMD [ARGS...]
#
# Runs CMD with the test services running on loopback and their environment exported:
#   S3_TEST_ENDPOINT, S3_TEST_ACCESS_KEY, S3_TEST_SECRET_KEY, S3_TEST_REGION,
#   S3_TEST_ACCESS_KEY_2, S3_TEST_SECRET_KEY_2      the S3 test server (SigV4 verified)
#   MOTO_ENDPOINT, MOTO_PORT                         moto (python3 -m moto.server)
#   DBUS_SESSION_BUS_ADDRESS, GNOME_KEYRING_CONTROL  a private session bus with an unlocked
#                                                    Secret Service (gnome-keyring-daemon)
#   OSTREL_SERVICES=1                                marks that the services are up
# Every service is stopped when CMD ends, on failure and on SIGINT/SIGTERM too. The exit
# status is CMD's (or 1 when a service could not start).
# --own-bus: only a session bus and Secret Service of CMD's own; the S3 test server and moto are
# those of the environment (a run of this script further out), shared with its other commands.
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
s3_server=$repo/tests/tools/s3-test-server

say() { echo "with-services: $*" >&2; }

own_bus=
if [ "${1:-}" = --own-bus ]; then
    own_bus=1
    shift
    if [ -z "${S3_TEST_ENDPOINT:-}" ] || [ -z "${MOTO_ENDPOINT:-}" ]; then
        say "--own-bus needs the S3 test server and moto of an outer run (S3_TEST_ENDPOINT, MOTO_ENDPOINT)"
        exit 2
    fi
fi
if [ $# -eq 0 ]; then
    say "usage: with-services.sh [--own-bus] CMD [ARGS...]"
    exit 2
fi

# Outer half: give the inner half its own session bus. dbus-run-session ends the bus daemon
# when the inner half exits.
if [ -z "${OSTREL_WITH_SERVICES_INNER:-}" ]; then
    # python3 and the tools installed beside it (aws) are found past a version manager's shims: a
    # shim is a shell script that runs several processes before the interpreter, 0.3-0.4 CPU-s a
    # start, and the suites start python3 hundreds of times (scripted servers, reference
    # signers). The inner half inherits the PATH.
    py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)
    if [ -n "$py" ] && [ -x "$py" ] && [ "$(command -v python3)" != "$py" ]; then
        PATH="$(dirname -- "$py"):$PATH"
        export PATH
    fi
    command -v dbus-run-session >/dev/null || { say "dbus-run-session not found (package dbus)"; exit 1; }
    exec dbus-run-session -- env OSTREL_WITH_SERVICES_INNER=1 bash "${BASH_SOURCE[0]}" ${own_bus:+--own-bus} "$@"
fi
unset OSTREL_WITH_SERVICES_INNER

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-services.XXXXXX")
# The S3 server keeps object metadata in extended attributes; tmpfs has no size limit on them.
s3_dir=
if [ -n "$own_bus" ]; then
    :
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
    s3_dir=$(mktemp -d /dev/shm/ostrel-s3.XXXXXX)
else
    s3_dir=$work/s3
fi
moto_pid=
keyring_pid=
child_pid=
s3_started=

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$child_pid" ] && kill -0 "$child_pid" 2>/dev/null; then
        kill -TERM "$child_pid" 2>/dev/null || true
        wait "$child_pid" 2>/dev/null || true
    fi
    if [ -n "$moto_pid" ]; then
        kill -TERM "$moto_pid" 2>/dev/null || true
        wait "$moto_pid" 2>/dev/null || true
    fi
    if [ -n "$keyring_pid" ]; then
        kill -TERM "$keyring_pid" 2>/dev/null || true
        wait "$keyring_pid" 2>/dev/null || true
    fi
    if [ -n "$s3_started" ]; then
        "$s3_server" stop "$s3_dir" >/dev/null 2>&1 || true
    fi
    rm -rf -- ${s3_dir:+"$s3_dir"} "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_tcp() {  # host port pid seconds
    local i
    for ((i = 0; i < $4 * 10; i++)); do
        if ! kill -0 "$3" 2>/dev/null; then return 1; fi
        if python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 0.5).close()' "$1" "$2" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

if [ -z "$own_bus" ]; then
# --- S3 test server ------------------------------------------------------------------------
[ -x "$s3_server" ] || { say "S3 test server not found at $s3_server"; exit 1; }
s3_exports=$("$s3_server" start "$s3_dir") || { say "the S3 test server did not start"; exit 1; }
s3_started=1
eval "$s3_exports"

# --- moto ----------------------------------------------------------------------------------
python3 -c 'import moto.server' 2>/dev/null || { say "python3 cannot import moto"; exit 1; }
moto_port=$(free_port)
python3 -m moto.server -H 127.0.0.1 -p "$moto_port" >"$work/moto.log" 2>&1 </dev/null &
moto_pid=$!
if ! wait_tcp 127.0.0.1 "$moto_port" "$moto_pid" 60; then
    say "moto did not start:"; tail -n 20 "$work/moto.log" >&2 || true
    exit 1
fi
export MOTO_PORT=$moto_port
export MOTO_ENDPOINT=http://127.0.0.1:$moto_port
fi

# --- Secret Service ------------------------------------------------------------------------
# The daemon keeps its keyrings in a throw-away home; the login keyring is created unlocked
# with the password read from stdin.
mkdir -p "$work/keyring-home/.local/share" "$work/keyring-run"
chmod 700 "$work/keyring-run"
printf 'ostrel-test\n' | HOME=$work/keyring-home XDG_DATA_HOME=$work/keyring-home/.local/share \
    XDG_RUNTIME_DIR=$work/keyring-run \
    gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$work/keyring.out" 2>"$work/keyring.log" &
keyring_pid=$!
ready=
for ((i = 0; i < 100; i++)); do
    kill -0 "$keyring_pid" 2>/dev/null || break
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; then
        ready=1
        break
    fi
    sleep 0.1
done
if [ -z "$ready" ]; then
    say "gnome-keyring-daemon did not start:"; cat "$work/keyring.log" >&2 || true
    exit 1
fi
control=$(sed -n 's/^GNOME_KEYRING_CONTROL=//p' "$work/keyring.out" | head -n 1)
if [ -n "$control" ]; then export GNOME_KEYRING_CONTROL=$control; fi
export DBUS_SESSION_BUS_ADDRESS
export OSTREL_SERVICES=1

# --- the command ---------------------------------------------------------------------------
set +e
"$@" <&0 &
child_pid=$!
wait "$child_pid"
rc=$?
child_pid=
set -e
exit "$rc"
