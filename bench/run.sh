#!/usr/bin/env bash
# bench/run.sh [RUNS]
#
# The benchmark suite. Starts the local S3 test server on tmpfs and runs, for the same work in the
# same run, one client after the other: this program's transfer manager driven headless through
# its commands (bench_ostrel_headless), `aws s3 cp` / `aws s3 sync`, and `rclone copyto` /
# `rclone copy`. Each client runs as a whole process under /usr/bin/time; every figure is the
# median of RUNS runs (default 3): wall seconds, client CPU seconds (user + sys), peak RSS of the
# client process. Every download is compared byte for byte with its source. Then the figures of
# the back end alone: listing CPU per page, browsing latency under a full transfer load, and
# bench_core (signing, scan, queue passes), and the kernel's own CPU for sending the large file
# over loopback (the floor under every client's upload CPU).
#
# Needs the benchmark programs (BUILD, default build-bench: cmake -DOSTREL_BENCH=ON) and installs
# Debian's rclone when it is missing. SIZE_MIB (default 1024) and SMALL (default 2000) change the
# work.
set -euo pipefail
runs=${1:-3}
size_mib=${SIZE_MIB:-1024}
small=${SMALL:-2000}
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(dirname -- "$here")
build=${BUILD:-$repo/build-bench}
headless=$build/bench/bench_ostrel_headless
core=$build/bench/bench_core
server=${S3_TEST_SERVER:-$repo/tests/tools/s3-test-server}
for p in "$headless" "$core"; do
    [ -x "$p" ] || { echo "run.sh: $p not built (ninja -C $build bench_ostrel_headless bench_core)" >&2; exit 2; }
done
[ -x "$server" ] || { echo "run.sh: S3 test server not found at $server" >&2; exit 2; }
if ! command -v rclone >/dev/null; then
    apt-get install -y --no-install-recommends rclone >/dev/null
fi
command -v aws >/dev/null || { echo "run.sh: aws (the AWS CLI) is not installed" >&2; exit 2; }

work=$(mktemp -d /dev/shm/ostrel-bench.XXXXXX)
s3dir=$work/server
mkdir -p "$s3dir"
cleanup() {
    [ -n "${client_pid:-}" ] && kill "$client_pid" 2>/dev/null
    "$server" stop "$s3dir" >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export S3_TEST_LOG_LEVEL=${S3_TEST_LOG_LEVEL:-WARNING}
eval "$("$server" start "$s3dir")"
export TMPDIR=$work  # the headless program's data folder lives on the tmpfs too

# Peers: same endpoint, keys and tmpfs.
export AWS_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_TEST_SECRET_KEY
export AWS_DEFAULT_REGION=${S3_TEST_REGION:-us-east-1} AWS_SHARED_CREDENTIALS_FILE=/dev/null
export AWS_EC2_METADATA_DISABLED=true
unset AWS_PROFILE
printf '[default]\ns3 =\n  max_concurrent_requests = 16\n' > "$work/aws16.cfg"
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other
export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$S3_TEST_SECRET_KEY
export RCLONE_CONFIG_BENCH_ENDPOINT=$S3_TEST_ENDPOINT RCLONE_CONFIG_BENCH_REGION=$AWS_DEFAULT_REGION
export RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
aws_() { AWS_CONFIG_FILE=${AWSCFG:-/dev/null} aws --endpoint-url "$S3_TEST_ENDPOINT" "$@"; }
rclone_() { env -u AWS_CA_BUNDLE rclone "$@"; }

bucket=bench
aws_ s3 mb "s3://$bucket" >/dev/null

echo "preparing: $size_mib MiB of random data and $small files of 4 KiB on $work" >&2
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/large.bin"
python3 - "$work/small" "$small" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d)
for i in range(n):
    with open(os.path.join(d, f"{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(4096))
EOF
# The source of every download, uploaded once.
aws_ s3 cp --quiet "$work/large.bin" "s3://$bucket/large.bin"
aws_ s3 cp --quiet --recursive "$work/small" "s3://$bucket/small/"

# measure NAME CHECK CMD...: runs CMD $runs times (PREP before each run when set); CHECK (a command
# line, may be empty) must succeed after each run. Appends "name wall cpu rss_mib" (medians) to
# $work/rows, or "name n/a" when CMD answers 3.
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {
    local name=$1 check=$2
    shift 2
    local walls=() cpus=() rsss=() i rc
    for ((i = 0; i < runs; i++)); do
        [ -n "${PREP:-}" ] && eval "$PREP"
        set +e
        /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out" 2>&1 &
        client_pid=$!
        wait "$client_pid"
        rc=$?
        client_pid=
        set -e
        if [ "$rc" = 3 ]; then
            echo "$name n/a" >> "$work/rows"
            echo "  $name: $(head -n 1 "$work/out")" >&2
            return
        fi
        if [ "$rc" != 0 ]; then
            echo "run.sh: $name failed ($rc):" >&2; tail -n 5 "$work/out" >&2; exit 1
        fi
        if [ -n "$check" ] && ! eval "$check"; then
            echo "run.sh: $name: the download differs from its source" >&2; exit 1
        fi
        read -r w u s m < <(tail -n 1 "$work/time")
        walls+=("$w"); cpus+=("$(echo "$u + $s" | bc)"); rsss+=("$m")
    done
    local w c m
    w=$(printf '%s\n' "${walls[@]}" | median)
    c=$(printf '%s\n' "${cpus[@]}" | median)
    m=$(printf '%s\n' "${rsss[@]}" | median)
    echo "$name $w $c $(echo "scale=1; $m / 1024" | bc)" >> "$work/rows"
    echo "  $name: wall $w s, CPU $c s, peak RSS $((m / 1024)) MiB" >&2
}

same_large='cmp -s "$work/large.bin" "$work/down/large.bin"'
same_small='diff -r -q "$work/small" "$work/down/small" >/dev/null'
fresh_down='rm -rf "$work/down"; mkdir -p "$work/down"'
: > "$work/rows"

for pif in default 16; do
    if [ "$pif" = default ]; then opt=(); AWSCFG=/dev/null; rup=(); rdown=(); else
        opt=(--part-concurrency 16); AWSCFG=$work/aws16.cfg
        rup=(--s3-upload-concurrency 16); rdown=(--multi-thread-streams 16)
    fi
    export AWSCFG
    echo "== $size_mib MiB upload, $pif parts in flight" >&2
    PREP= measure "up.$pif.ostrel" "" "$headless" "${opt[@]}" upload "$bucket" "up-ostrel/" "$work/large.bin"
    PREP= measure "up.$pif.aws" "" aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "$work/large.bin" "s3://$bucket/up-aws/large.bin"
    PREP= measure "up.$pif.rclone" "" env -u AWS_CA_BUNDLE rclone --ignore-times "${rup[@]}" copyto "$work/large.bin" "bench:$bucket/up-rclone/large.bin"
    echo "== $size_mib MiB download, $pif parts in flight" >&2
    PREP=$fresh_down measure "down.$pif.ostrel" "$same_large" "$headless" "${opt[@]}" download "$bucket" "$work/down" "large.bin:$((size_mib * 1024 * 1024))"
    PREP=$fresh_down measure "down.$pif.aws" "$same_large" aws --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "s3://$bucket/large.bin" "$work/down/large.bin"
    PREP=$fresh_down measure "down.$pif.rclone" "$same_large" env -u AWS_CA_BUNDLE rclone "${rdown[@]}" copyto "bench:$bucket/large.bin" "$work/down/large.bin"
done
AWSCFG=/dev/null
echo "== $small files of 4 KiB, folder upload and download" >&2
PREP= measure "smallup.ostrel" "" "$headless" upload "$bucket" "smallup-ostrel/" "$work/small"
# A new destination each run (sync and copy would skip what an earlier run stored); `exec` keeps
# the measured process the client itself.
PREP= measure "smallup.aws" "" sh -c 'exec aws --endpoint-url "$S3_TEST_ENDPOINT" s3 sync --quiet "$1" "s3://$2/smallup-aws-$(date +%s%N)/"' sh "$work/small" "$bucket"
PREP= measure "smallup.rclone" "" sh -c 'exec env -u AWS_CA_BUNDLE rclone copy "$1" "bench:$2/smallup-rclone-$(date +%s%N)/"' sh "$work/small" "$bucket"
PREP=$fresh_down measure "smalldown.ostrel" "$same_small" "$headless" download "$bucket" "$work/down" "small/"
PREP=$fresh_down measure "smalldown.aws" "$same_small" aws --endpoint-url "$S3_TEST_ENDPOINT" s3 sync --quiet "s3://$bucket/small/" "$work/down/small/"
PREP=$fresh_down measure "smalldown.rclone" "$same_small" env -u AWS_CA_BUNDLE rclone copy "bench:$bucket/small/" "$work/down/small/"
rm -rf "$work/down"

# The table: each figure with its ratio to the best peer (aws, rclone) of the same row.
gib=$(echo "scale=6; $size_mib / 1024" | bc)
python3 - "$work/rows" "$gib" "$small" "$size_mib" <<'EOF'
import sys
rows, gib, small, size = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
data = {}
for line in open(rows):
    p = line.split()
    work, client = p[0].rsplit(".", 1)
    data.setdefault(work, {})[client] = None if p[1] == "n/a" else tuple(map(float, p[1:4]))
titles = {"up.default": f"{size} MiB upload, default settings", "down.default": f"{size} MiB download, default settings",
          "up.16": f"{size} MiB upload, 16 parts in flight", "down.16": f"{size} MiB download, 16 parts in flight",
          "smallup": f"{small} x 4 KiB folder upload", "smalldown": f"{small} x 4 KiB folder download"}
print("| work | client | wall s | CPU s | peak RSS MiB | per unit CPU | wall / best peer | CPU / best peer | RSS / best peer |")
print("|---|---|---|---|---|---|---|---|---|")
for work, title in titles.items():
    d = data.get(work, {})
    peers = [v for k, v in d.items() if k != "ostrel" and v]
    for client in ("ostrel", "aws", "rclone"):
        v = d.get(client)
        if v is None:
            print(f"| {title} | {client} | n/a (command missing) | | | | | | |")
            continue
        unit = f"{v[1] / gib:.2f} s/GiB" if work[0] in "ud" else f"{v[1] / small * 1e3:.2f} ms/file"
        ratio = lambda i: f"{v[i] / min(p[i] for p in peers):.2f}" if peers and client == "ostrel" else ""
        print(f"| {title} | {client} | {v[0]:.2f} | {v[1]:.2f} | {v[2]:.0f} | {unit} | {ratio(0)} | {ratio(1)} | {ratio(2)} |")
EOF

echo
echo "== back end alone"
# The listing is served by the scripted server (20 pages of 1000 keys): the test server would take
# minutes to take 20,000 objects, and the figure wanted is the back end's CPU per page.
python3 "$here/list_pages.py" "$bucket" "list/" 20000 > "$work/list.json"
python3 "$repo/tests/tools/scripted_server.py" --port-file "$work/list.port" --script "$work/list.json" \
    > "$work/list.log" 2>&1 &
list_pid=$!
for ((i = 0; i < 100; i++)); do
    [ -s "$work/list.port" ] && curl -sf -o /dev/null "http://127.0.0.1:$(cat "$work/list.port")/__control/log" && break
    sleep 0.1
done
S3_TEST_ENDPOINT=http://127.0.0.1:$(cat "$work/list.port") "$headless" list "$bucket" "list/"
kill "$list_pid"; wait "$list_pid" 2>/dev/null || true
"$headless" browse "$bucket" "$work/large.bin" | grep -v '^transfers'
"$core" --scan-dir "$work/scan"

# What the kernel alone charges a sender here: dd reads the same file from tmpfs and writes it
# into a loopback TCP socket (a sink that drains it, not counted). No client can send the bytes
# for less CPU than this.
python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
c, _ = s.accept(); b = bytearray(1 << 20)
while c.recv_into(b): pass
' "$work/sink.port" &
sink_pid=$!
for ((i = 0; i < 50; i++)); do [ -s "$work/sink.port" ] && break; sleep 0.1; done
/usr/bin/time -f "%U %S" -o "$work/time" \
    bash -c 'dd if="$1" bs=64k status=none > "/dev/tcp/127.0.0.1/$2"' sh "$work/large.bin" "$(cat "$work/sink.port")"
wait "$sink_pid" 2>/dev/null || true
read -r u s < "$work/time"
awk -v u="$u" -v s="$s" -v g="$gib" -v m="$size_mib" \
    'BEGIN { printf "kernel floor: dd sending %s MiB from tmpfs into a loopback socket: %.2f CPU-s (%.2f s/GiB)\n", m, u + s, (u + s) / g }'
