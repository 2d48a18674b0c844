#!/usr/bin/env bash
# bench/run.sh [--against COMMIT] [RUNS]
#
# --against COMMIT: the build before, measured beside this one. The commit is checked out in a
# worktree of its own (AGAINST_TREE, default ~/.cache/ostrel-bench/<commit>) and built there
# (build-bench, ccache when present, JOBS jobs, default 3); every figure of this program is then
# taken for both builds in the same repetitions, in turns (which goes first swaps each run), and
# printed with the build before's beside it: its own rows in the table ("before"), a table of
# this build against it, both builds' goals, window rounds and cold starts.
#
# The benchmark suite. Starts the local S3 test server on tmpfs and runs, for the same work in the
# same run, one client after the other: this program's transfer manager driven headless through
# its commands (bench_ostrel_headless), `aws s3 cp` / `aws s3 sync`, and `rclone copyto` /
# `rclone copy`. Each client runs as a whole process under /usr/bin/time; every figure is the
# median of RUNS runs (default 3), with its lowest and highest run: wall seconds, client CPU
# seconds (user + sys), peak RSS of the client process. Every download is compared byte for byte
# with its source, every upload is deleted from the server before the next run (the server keeps
# what an upload overwrites). The table names each client's settings: "default settings" rows
# run each client as it comes, the "16 parts in flight" rows give all three 16 MiB parts, 16
# requests in flight and no body checksums where the client allows it. Then the whole program's CPU (window included) during
# the large upload (window_cpu.sh; WINDOW=0 skips it), the figures of the back end alone:
# listing CPU per page, browsing latency under a full transfer load, and bench_core (signing,
# scan, queue passes), and the kernel's own CPU for sending the large file over loopback and for
# receiving it into tmpfs (the floors under every client's upload and download CPU; median of
# five runs; the send floor is also run once before each default-settings upload of this program,
# and the upload's goal takes the ratio run by run), the goals for small files and the upload
# against those floors (each a median with its range, and whether it is met; the small-file wall time compares this program at 10 files in
# flight with the CLI's 10), the cold start of the window (startup.sh; STARTUP=0 skips it) and the whole
# program's memory (window_memory.sh, RUNS runs; MEMORY=0 skips it).
#
# Needs the benchmark programs and, for the window step, the program itself (BUILD, default
# build-bench: cmake -DOSTREL_BENCH=ON; ninja bench_ostrel_headless bench_core ostrel) and installs
# Debian's rclone when it is missing. SIZE_MIB (default 1024) and SMALL (default 2000) change the
# work. Refuses to start when memory or /dev/shm cannot hold about four copies of the large file.
source "$(dirname -- "${BASH_SOURCE[0]}")/common.sh"
against=
if [ "${1:-}" = --against ]; then
    against=${2:?"run.sh: --against needs a commit"}
    shift 2
fi
runs=${1:-3}
size_mib=${SIZE_MIB:-1024}
small=${SMALL:-2000}
build=${BUILD:-$repo/build-bench}
headless=$build/bench/bench_ostrel_headless
core=$build/bench/bench_core
server=${S3_TEST_SERVER:-$repo/tests/tools/s3-test-server}
for p in "$headless" "$core"; do
    [ -x "$p" ] || { echo "run.sh: $p not built (ninja -C $build bench_ostrel_headless bench_core)" >&2; exit 2; }
done
[ -x "$server" ] || { echo "run.sh: S3 test server not found at $server" >&2; exit 2; }
# The build before: its own worktree and build tree, its own benchmark programs.
before_build= before_headless= before_core=
if [ -n "$against" ]; then
    sha=$(git -C "$repo" rev-parse --verify "$against^{commit}")
    tree=${AGAINST_TREE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-bench/$sha}
    if [ ! -e "$tree/.git" ]; then
        mkdir -p "$(dirname -- "$tree")"
        git -C "$repo" worktree add --detach "$tree" "$sha" >&2
    fi
    # The front end's packages are this checkout's.
    [ -e "$tree/frontend/node_modules" ] || ln -s "$repo/frontend/node_modules" "$tree/frontend/node_modules"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    echo "building the build before ($sha) in $tree/build-bench" >&2
    cmake -S "$tree" -B "$tree/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON "${launcher[@]}" \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -g1 -DNDEBUG" >/dev/null
    cmake --build "$tree/build-bench" -j "${JOBS:-3}" --target bench_ostrel_headless bench_core ostrel >/dev/null
    before_build=$tree/build-bench
    before_headless=$before_build/bench/bench_ostrel_headless
    before_core=$before_build/bench/bench_core
    echo "the build before: $(git -C "$repo" log -1 --format='%h %s' "$sha")"
fi
if ! command -v rclone >/dev/null; then
    apt-get install -y --no-install-recommends rclone >/dev/null
fi
command -v aws >/dev/null || { echo "run.sh: aws (the AWS CLI) is not installed" >&2; exit 2; }
# The AWS CLI's own program. Where the `aws` first on PATH is a version manager's shim (a shell
# script that looks up the version to run and then starts it), every call would charge the shim's
# own start to the CLI: ask the manager for the program behind it and call that.
real_aws() {
    local found interp
    found=$(command -v aws)
    # The interpreter of a script (the word after `env` for "#!/usr/bin/env NAME"); none for a binary.
    interp=$(head -c 200 "$found" 2>/dev/null | tr -d '\0' | head -n 1 |
        awk '/^#!/ {sub(/^#! */, ""); n = split($1, p, "/"); w = p[n]; if (w == "env") w = $2; print w}')
    case $interp in
        sh | bash | dash | zsh)
            local behind=""
            if command -v pyenv >/dev/null; then behind=$(pyenv which aws 2>/dev/null || true); fi
            if [ -z "$behind" ] && command -v asdf >/dev/null; then behind=$(asdf which aws 2>/dev/null || true); fi
            if [ -n "$behind" ] && [ -x "$behind" ]; then found=$behind; fi ;;
    esac
    printf '%s\n' "$found"
}
aws_bin=$(real_aws)
echo "aws: $aws_bin" >&2

# tmpfs holds the source file, the server's copy, one upload and one download at a time, and
# counts against memory: refuse to start rather than have the OOM killer end processes.
need_mib=$((4 * size_mib + small * 4 / 1024 * 8 + 1024))
avail_mib=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
shm_mib=$(df --output=avail -m /dev/shm | tail -n 1 | tr -d ' ')
if [ "$avail_mib" -lt "$need_mib" ] || [ "$shm_mib" -lt "$need_mib" ]; then
    echo "run.sh: needs about $need_mib MiB of free memory and /dev/shm; available: $avail_mib MiB memory, $shm_mib MiB /dev/shm" >&2
    exit 2
fi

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
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null
unset AWS_PROFILE
# The matched rows: 16 MiB parts, 16 requests in flight, no body checksums (the CLI otherwise
# sends a CRC32 of every body and checks those it receives).
printf '[default]\nrequest_checksum_calculation = when_required\nresponse_checksum_validation = when_required\ns3 =\n  max_concurrent_requests = 16\n  multipart_chunksize = 16MB\n' \
    > "$work/aws16.cfg"
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other
export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$S3_TEST_ACCESS_KEY RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$S3_TEST_SECRET_KEY
export RCLONE_CONFIG_BENCH_ENDPOINT=$S3_TEST_ENDPOINT RCLONE_CONFIG_BENCH_REGION=$AWS_DEFAULT_REGION
export RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
aws_() { AWS_CONFIG_FILE=${AWSCFG:-/dev/null} "$aws_bin" --endpoint-url "$S3_TEST_ENDPOINT" "$@"; }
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

# What the kernel alone charges here, median of five runs each, in blocks of 256 KiB (the size of
# the transport's send buffer; 64 KiB blocks cost the kernel about a fifth more).
# Sending: dd reads the large file from tmpfs and writes it into a loopback TCP socket (a sink
# drains it, not counted). Receiving: dd reads it from a loopback socket (a sender writes it with
# sendfile, not counted) and writes it into a file on tmpfs. No client can move the bytes for less
# CPU than this.
floor() {  # floor send|receive: one run's CPU seconds
    rm -f "$work/floor.port" "$work/floor.bin"
    python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
if sys.argv[2] == "send":
    b = bytearray(1 << 20)
    while c.recv_into(b): pass
else:
    with open(sys.argv[3], "rb") as f: c.sendfile(f)
c.close()
' "$work/floor.port" "$1" "$work/large.bin" &
    local sink_pid=$! i
    for ((i = 0; i < 100; i++)); do [ -s "$work/floor.port" ] && break; sleep 0.05; done
    if [ "$1" = send ]; then
        /usr/bin/time -f "%U %S" -o "$work/time" \
            bash -c 'exec dd if="$1" bs=256k status=none > "/dev/tcp/127.0.0.1/$2"' sh "$work/large.bin" "$(cat "$work/floor.port")"
    else
        /usr/bin/time -f "%U %S" -o "$work/time" \
            bash -c 'exec dd of="$1" bs=256k status=none < "/dev/tcp/127.0.0.1/$2"' sh "$work/floor.bin" "$(cat "$work/floor.port")"
    fi
    wait "$sink_pid" 2>/dev/null || true
    rm -f "$work/floor.bin"
    awk '{print $1 + $2}' "$work/time"
}
# measure NAME CHECK CMD...: runs CMD $runs times (PREP before and POST after each run when set,
# not measured); CHECK (a command line, may be empty) must succeed after each run. Appends "name
# wall cpu rss_mib" (medians), then the lowest and highest run of each (wall, cpu, rss), to $work/rows,
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# With --against, a row of this program (NAME ending in .ostrel, CMD starting with the headless
# program) runs the build before's program too, in turns, as the row NAME's work with client
# "before". PREP and POST see the row's name in $row.
measure() {
    local name=$1 check=$2
    shift 2
    local other=
    if [ -n "$before_headless" ] && [ "$1" = "$headless" ] && [[ $name == *.ostrel ]]; then
        other=${name%.ostrel}.before
    fi
    local i
    : > "$work/samples.$name"
    [ -n "$other" ] && : > "$work/samples.$other"
    for ((i = 0; i < runs; i++)); do
        if [ -z "$other" ]; then
            run_once "$name" "$check" "$@" || return 0
        elif ((i % 2 == 0)); then
            run_once "$name" "$check" "$@" && run_once "$other" "$check" "$before_headless" "${@:2}" || return 0
        else
            run_once "$other" "$check" "$before_headless" "${@:2}" && run_once "$name" "$check" "$@" || return 0
        fi
    done
    summarise "$name"
    [ -n "$other" ] && summarise "$other"
    return 0
}
# run_once NAME CHECK CMD...: one measured run; fails (the row recorded n/a) when the command is
# missing.
run_once() {
    local row=$1 name=$1 check=$2
    shift 2
    local rc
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
        return 1
    fi
    if [ "$rc" != 0 ]; then
        echo "run.sh: $name failed ($rc):" >&2; tail -n 5 "$work/out" >&2; exit 1
    fi
    if [ -n "$check" ] && ! eval "$check"; then
        echo "run.sh: $name: the download differs from its source" >&2; exit 1
    fi
    [ -n "${POST:-}" ] && eval "$POST"
    read -r w u s m < <(tail -n 1 "$work/time")
    echo "$w $(echo "$u + $s" | bc) $m" >> "$work/samples.$name"
    echo "$(echo "$u + $s" | bc)" >> "$work/runs.$name"
}
# summarise NAME: the row of NAME's runs.
summarise() {
    local name=$1 walls cpus rsss w c m
    mapfile -t walls < <(awk '{print $1}' "$work/samples.$name")
    mapfile -t cpus < <(awk '{print $2}' "$work/samples.$name")
    mapfile -t rsss < <(awk '{print $3}' "$work/samples.$name")
    [ "${#walls[@]}" -gt 0 ] || return 0
    w=$(printf '%s\n' "${walls[@]}" | median)
    c=$(printf '%s\n' "${cpus[@]}" | median)
    m=$(printf '%s\n' "${rsss[@]}" | median)
    # The medians, then each figure's lowest and highest run.
    echo "$name $w $c $(echo "scale=1; $m / 1024" | bc) $(span "${walls[@]}") $(span "${cpus[@]}")" \
        "$(printf '%s\n' "${rsss[@]}" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.1f %.1f", lo / 1024, hi / 1024}')" >> "$work/rows"
    echo "  $name: wall $w s ($(span "${walls[@]}" | tr ' ' '-')), CPU $c s ($(span "${cpus[@]}" | tr ' ' '-')), peak RSS $((m / 1024)) MiB" >&2
}
# span X...: the lowest and the highest of the numbers.
span() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo + 0, hi + 0}'; }

same_large='cmp -s "$work/large.bin" "$work/down/large.bin"'
same_small='diff -r -q "$work/small" "$work/down/small" >/dev/null'
fresh_down='rm -rf "$work/down"; mkdir -p "$work/down"'
# Deletes an upload (not measured): the server keeps the data an overwrite replaces.
drop() { aws_ s3 rm --quiet "s3://$bucket/$1" >/dev/null; }
drop_prefix() { aws_ s3 rm --quiet --recursive "s3://$bucket/$1" >/dev/null; }
: > "$work/rows"
: > "$work/settings"
# setting NAME TEXT: the client's settings as the table states them.
setting() { printf '%s\t%s\n' "$1" "$2" >> "$work/settings"; }
mib=$((1024 * 1024))

for pif in default 16; do
    if [ "$pif" = default ]; then
        opt=(); AWSCFG=/dev/null; rup=(); rdown=()
        setting up.default.ostrel "16 MiB parts, 4 in flight; no body checksum"
        setting up.default.aws "8 MiB parts, 10 in flight; CRC32 of every part"
        setting up.default.rclone "5 MiB parts, 4 in flight; MD5 of every part and of the whole file"
        setting down.default.ostrel "one stream"
        setting down.default.aws "8 MiB ranges, 10 in flight; checks the checksums it receives"
        setting down.default.rclone "4 streams of 256 MiB"
    else
        opt=(--part-concurrency 16 --part-size-mib 16); AWSCFG=$work/aws16.cfg
        rup=(--s3-chunk-size 16M --s3-upload-concurrency 16 --s3-disable-checksum)
        rdown=(--multi-thread-streams 16 --ignore-checksum)
        setting up.16.ostrel "16 MiB parts, 16 in flight; no body checksum"
        setting up.16.aws "16 MiB parts, 16 in flight; no body checksum"
        setting up.16.rclone "16 MiB parts, 16 in flight; MD5 of every part (cannot be turned off)"
        setting down.16.ostrel "one stream: downloads take no part settings (the default row's run)"
        setting down.16.aws "16 MiB ranges, 16 in flight; no checksum check"
        setting down.16.rclone "16 streams of 64 MiB (the stream count sets the range size); no hash check"
    fi
    export AWSCFG
    echo "== $size_mib MiB upload, $pif parts in flight" >&2
    # The send floor once before each run at default settings: the ratio to the floor is taken run
    # by run, so a load that comes and goes on a shared machine weighs on both alike.
    paired=
    [ "$pif" = default ] && paired='floor send >> "$work/floor.paired.$row"'
    PREP=$paired POST='drop up-ostrel/large.bin' measure "up.$pif.ostrel" "" "$headless" "${opt[@]}" upload "$bucket" "up-ostrel/" "$work/large.bin"
    PREP= POST='drop up-aws/large.bin' measure "up.$pif.aws" "" env AWS_CONFIG_FILE="$AWSCFG" "$aws_bin" --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "$work/large.bin" "s3://$bucket/up-aws/large.bin"
    PREP= POST='drop up-rclone/large.bin' measure "up.$pif.rclone" "" env -u AWS_CA_BUNDLE rclone --ignore-times "${rup[@]}" copyto "$work/large.bin" "bench:$bucket/up-rclone/large.bin"
    echo "== $size_mib MiB download, $pif parts in flight" >&2
    if [ "$pif" = default ]; then
        PREP=$fresh_down POST= measure "down.$pif.ostrel" "$same_large" "$headless" "${opt[@]}" download "$bucket" "$work/down" "large.bin:$((size_mib * mib))"
    else
        # One stream whatever the part settings: the default row's figures, not a second run of it.
        grep -E '^down\.default\.(ostrel|before) ' "$work/rows" | sed 's/^down\.default\./down.16./' >> "$work/rows"
    fi
    PREP=$fresh_down POST= measure "down.$pif.aws" "$same_large" env AWS_CONFIG_FILE="$AWSCFG" "$aws_bin" --endpoint-url "$S3_TEST_ENDPOINT" s3 cp --quiet "s3://$bucket/large.bin" "$work/down/large.bin"
    PREP=$fresh_down POST= measure "down.$pif.rclone" "$same_large" env -u AWS_CA_BUNDLE rclone "${rdown[@]}" copyto "bench:$bucket/large.bin" "$work/down/large.bin"
    rm -rf "$work/down"
    echo "  the server's data: $(du -sm "$s3dir" | cut -f1) MiB, /dev/shm free: $(df --output=avail -m /dev/shm | tail -n 1 | tr -d ' ') MiB" >&2
done
AWSCFG=/dev/null
setting smallup.ostrel "3 files at a time; a PUT and the after-upload HeadObject each"
setting smallup.aws "10 at a time; a PUT with a CRC32 each"
setting smallup.rclone "4 at a time; a PUT with an MD5 and a HEAD each"
setting smalldown.ostrel "3 files at a time"
setting smalldown.aws "10 at a time"
setting smalldown.rclone "4 at a time"
echo "== $small files of 4 KiB, folder upload and download" >&2
PREP= POST= measure "smallup.ostrel" "" "$headless" upload "$bucket" "smallup-ostrel/" "$work/small"
# A new destination each run (sync and copy would skip what an earlier run stored); `exec` keeps
# the measured process the client itself.
PREP= POST= measure "smallup.aws" "" sh -c 'exec "$3" --endpoint-url "$S3_TEST_ENDPOINT" s3 sync --quiet "$1" "s3://$2/smallup-aws-$(date +%s%N)/"' sh "$work/small" "$bucket" "$aws_bin"
# The same number of files in flight as the CLI: the wall-time goal compares at equal load.
setting smallup10.ostrel "10 files at a time; a PUT and the after-upload HeadObject each"
PREP= POST= measure "smallup10.ostrel" "" "$headless" --concurrency 10 upload "$bucket" "smallup10-ostrel/" "$work/small"
PREP= POST= measure "smallup.rclone" "" sh -c 'exec env -u AWS_CA_BUNDLE rclone copy "$1" "bench:$2/smallup-rclone-$(date +%s%N)/"' sh "$work/small" "$bucket"
PREP=$fresh_down POST= measure "smalldown.ostrel" "$same_small" "$headless" download "$bucket" "$work/down" "small/"
PREP=$fresh_down POST= measure "smalldown.aws" "$same_small" "$aws_bin" --endpoint-url "$S3_TEST_ENDPOINT" s3 sync --quiet "s3://$bucket/small/" "$work/down/small/"
PREP=$fresh_down POST= measure "smalldown.rclone" "$same_small" env -u AWS_CA_BUNDLE rclone copy "bench:$bucket/small/" "$work/down/small/"
rm -rf "$work/down"

# The table: each figure with its ratio to the best peer (aws, rclone) of the same row.
gib=$(echo "scale=6; $size_mib / 1024" | bc)
python3 - "$work/rows" "$gib" "$small" "$size_mib" "$work/settings" <<'EOF'
import sys
rows, gib, small, size = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
settings = dict(line.rstrip("\n").split("\t", 1) for line in open(sys.argv[5]))
data = {}
for line in open(rows):
    p = line.split()
    work, client = p[0].rsplit(".", 1)
    data.setdefault(work, {})[client] = None if p[1] == "n/a" else tuple(map(float, p[1:10]))
titles = {"up.default": f"{size} MiB upload, default settings", "down.default": f"{size} MiB download, default settings",
          "up.16": f"{size} MiB upload, 16 parts in flight", "down.16": f"{size} MiB download, 16 parts in flight",
          "smallup": f"{small} x 4 KiB folder upload", "smallup10": f"{small} x 4 KiB folder upload, 10 files in flight",
          "smalldown": f"{small} x 4 KiB folder download"}
# A work measured for this program alone, compared with the peers of another row.
peers_of = {"smallup10": "smallup"}
print("| work | client | settings | wall s (range) | CPU s (range) | peak RSS MiB (range) | per unit CPU | wall / best peer | CPU / best peer | RSS / best peer |")
print("|---|---|---|---|---|---|---|---|---|---|")
for work, title in titles.items():
    d = data.get(work, {})
    peers = [v for k, v in data.get(peers_of.get(work, work), {}).items() if k not in ("ostrel", "before") and v]
    # "before": this program's build before (--against), with this program's settings.
    for client in ("ostrel", "before", "aws", "rclone"):
        if client not in d and (work in peers_of or client == "before"):
            continue
        v = d.get(client)
        how = settings.get(f"{work}.{'ostrel' if client == 'before' else client}", "")
        if v is None:
            print(f"| {title} | {client} | {how} | n/a (command missing) | | | | | | |")
            continue
        unit = f"{v[1] / gib:.2f} s/GiB" if work[0] in "ud" else f"{v[1] / small * 1e3:.2f} ms/file"
        ratio = lambda i: f"{v[i] / min(p[i] for p in peers):.2f}" if peers and client in ("ostrel", "before") else ""
        # Each figure the median of the runs, its lowest and highest run beside it.
        fig = lambda i, d: f"{v[i]:.{d}f} ({v[3 + 2 * i]:.{d}f}-{v[4 + 2 * i]:.{d}f})"
        print(f"| {title} | {client} | {how} | {fig(0, 2)} | {fig(1, 2)} | {fig(2, 0)} | {unit} | {ratio(0)} | {ratio(1)} | {ratio(2)} |")
# With --against: each figure of this build with the build before's beside it, from the same runs.
pairs = [(w, t) for w, t in titles.items() if data.get(w, {}).get("ostrel") and data.get(w, {}).get("before")]
if pairs:
    print()
    print("| work | wall s: this, before (ranges) | CPU s: this, before (ranges) | CPU this / before | peak RSS MiB: this, before |")
    print("|---|---|---|---|---|")
    for work, title in pairs:
        o, b = data[work]["ostrel"], data[work]["before"]
        both = lambda i, d: f"{o[i]:.{d}f} ({o[3 + 2 * i]:.{d}f}-{o[4 + 2 * i]:.{d}f}), {b[i]:.{d}f} ({b[3 + 2 * i]:.{d}f}-{b[4 + 2 * i]:.{d}f})"
        print(f"| {title} | {both(0, 2)} | {both(1, 2)} | {o[1] / b[1]:.2f} | {both(2, 0)} |")
EOF

# The whole program as a user runs it: the window (web view processes included) during the
# large upload, RUNS runs, medians and ranges.
if [ "${WINDOW:-1}" != 0 ]; then
    echo
    echo "== the whole program during the $size_mib MiB upload (window, web process, network process)"
    # Each round measures the engine alone on the same upload just before the window's (window_cpu.sh);
    # with --against, the build before's round follows this build's.
    : > "$work/window.ostrel"
    for ((i = 0; i < runs; i++)); do
        for which in ostrel ${before_build:+before}; do
            if [ "$which" = ostrel ]; then bin=${OSTREL_BINARY:-$build/ostrel} eng=$headless; else bin=$before_build/ostrel eng=$before_headless; fi
            if OSTREL_BINARY=$bin OSTREL_HEADLESS=$eng "$here/window_cpu.sh" "$bucket" "up-window/large.bin" "$work/large.bin" > "$work/window.out" 2>&1; then
                grep '^figures ' "$work/window.out" >> "$work/window.$which"
                grep -h '^window focused' "$work/window.out" > "$work/window.focused.$which" || true
            else
                echo "window_cpu.sh failed:" >&2; tail -n 5 "$work/window.out" >&2
            fi
            drop up-window/large.bin
            drop warm-up/warm-up.bin
        done
    done
    for which in ostrel ${before_build:+before}; do
        [ -s "$work/window.$which" ] || continue
        col() { awk -v k="$1" '{print $k}' "$work/window.$which" | median; }
        # A median with the lowest and highest run beside it.
        ranged() { echo "$(col "$1") ($(awk -v k="$1" '{print $k}' "$work/window.$which" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo "-" hi}'))"; }
        [ "$which" = before ] && printf 'the build before: '
        printf 'window: %s runs, medians (range): %s s wall, %s CPU-s in all (program %s, WebKitWebProcess %s, WebKitNetworkProcess %s) = %s x the engine alone in the same round (%s CPU-s headless) [goal 1.5x]; idle with the transfer panel open %s CPU-s per s\n' \
            "$(wc -l < "$work/window.$which")" "$(ranged 2)" "$(ranged 3)" "$(ranged 4)" "$(ranged 5)" "$(ranged 6)" \
            "$(ranged 9)" "$(ranged 8)" "$(ranged 7)"
        cat "$work/window.focused.$which" 2>/dev/null || true
    done
fi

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
if [ -n "$before_build" ]; then
    echo "-- the build before"
    "$before_headless" browse "$bucket" "$work/large.bin" | grep -v '^transfers'
    "$before_core" --scan-dir "$work/scan"
fi

: > "$work/floors"
for dir in send receive; do
    cpus=()
    for ((k = 0; k < 5; k++)); do cpus+=("$(floor "$dir")"); done
    c=$(printf '%s\n' "${cpus[@]}" | median)
    lo=$(printf '%s\n' "${cpus[@]}" | sort -g | head -n 1)
    hi=$(printf '%s\n' "${cpus[@]}" | sort -g | tail -n 1)
    echo "$dir $c $lo $hi" >> "$work/floors"
    if [ "$dir" = send ]; then what="dd sending $size_mib MiB from tmpfs into a loopback socket"; else
        what="dd receiving $size_mib MiB from a loopback socket into tmpfs"; fi
    if [ "$dir" = send ]; then row=up.default.ostrel; else row=down.default.ostrel; fi
    mine=$(awk -v r="$row" '$1 == r {print $3}' "$work/rows")
    awk -v c="$c" -v lo="$lo" -v hi="$hi" -v g="$gib" -v w="$what" -v m="${mine:-0}" \
        'BEGIN { printf "kernel floor: %s: %.2f CPU-s (%.2f s/GiB; five runs %.2f-%.2f); this program at default settings: %.2f CPU-s = %.2f x the floor\n", w, c, c / g, lo, hi, m, m / c }'
done

# The goals of the small files and the upload floor, each figure a median with its range.
echo
echo "== goals"
python3 - "$work/rows" "$work/floors" "$small" "$work" <<'EOF'
import statistics, sys
rows, floors, small, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
data = {}
for line in open(rows):
    p = line.split()
    if p[1] != "n/a":
        data[p[0]] = tuple(map(float, p[1:10]))
floor = {p[0]: tuple(map(float, p[1:4])) for p in (line.split() for line in open(floors))}
verdict = lambda ok: "met" if ok else "not met"
# Each goal of this build, then of the build before (--against) from the same runs.
builds = (("ostrel", ""), ("before", "the build before: "))
for name, what in (("smallup", "upload"), ("smalldown", "download")):
    for client, label in builds:
        if f"{name}.{client}" in data:
            v = data[f"{name}.{client}"]
            ms = [x / small * 1e3 for x in (v[1], v[5], v[6])]
            print(f"{label}CPU per small file, {what} (goal <= 0.30 ms): {ms[0]:.2f} ms ({ms[1]:.2f}-{ms[2]:.2f}): {verdict(ms[0] <= 0.30)}")
if "smallup10.ostrel" in data and "smallup.aws" in data:
    o, a = data["smallup10.ostrel"], data["smallup.aws"]
    print(f"small-file upload wall at 10 files in flight (goal <= the best peer, the AWS CLI at 10): {o[0]:.2f} s ({o[3]:.2f}-{o[4]:.2f}) "
          f"against {a[0]:.2f} s ({a[3]:.2f}-{a[4]:.2f}) = {o[0] / a[0]:.2f} x: {verdict(o[0] <= a[0])}")
for client, label in builds:
    try:
        mine = [float(x) for x in open(f"{work}/runs.up.default.{client}")]
        floors_paired = [float(x) for x in open(f"{work}/floor.paired.up.default.{client}")]
    except OSError:
        continue
    if not mine or len(mine) != len(floors_paired):
        continue
    r = [m / f for m, f in zip(mine, floors_paired)]
    print(f"{label}upload CPU at default settings (goal <= 1.25 x the kernel's send floor, each run against a floor run just before it): "
          f"{statistics.median(r):.2f} x ({min(r):.2f}-{max(r):.2f}); {statistics.median(mine):.2f} CPU-s ({min(mine):.2f}-{max(mine):.2f}) "
          f"against {statistics.median(floors_paired):.2f} ({min(floors_paired):.2f}-{max(floors_paired):.2f}): {verdict(statistics.median(r) <= 1.25)}")
EOF

# Cold start of the real window to the connections drawn, and its memory after (STARTUP=0 skips it).
if [ "${STARTUP:-1}" != 0 ]; then
    # With --against, the two builds' cold starts take turns, each build's figures printed apart.
    if [ -n "$before_build" ]; then
        OSTREL_BINARIES="${OSTREL_BINARY:-$build/ostrel} $before_build/ostrel" "$here/startup.sh" 5 || echo "startup.sh failed" >&2
    else
        OSTREL_BINARY=${OSTREL_BINARY:-$build/ostrel} "$here/startup.sh" 5 || echo "startup.sh failed" >&2
    fi
fi

# The whole program's memory (PSS of the program, its web and network processes): idle, while a
# folder of 10,000 objects is scrolled to its end, and while the large file is uploaded
# (MEMORY=0 skips it).
# RUNS runs: the first one's output whole, then each phase's median and range over the runs.
if [ "${MEMORY:-1}" != 0 ]; then
    for i in $(seq 1 "$runs"); do
        SIZE_MIB=$size_mib "$here/window_memory.sh" "${OSTREL_BINARY:-$build/ostrel}" > "$work/memory.$i" 2>&1 \
            || echo "window_memory.sh failed (run $i)" >&2
        if [ "$i" = 1 ]; then cat "$work/memory.1"; fi
    done
    python3 - "$work"/memory.* <<'PY'
import re, statistics, sys
phases, growth = {}, {}
for path in sys.argv[1:]:
    for line in open(path, errors="replace"):
        m = re.match(r"^(\S.*?): total PSS ([0-9.]+) MiB at the peak .* median ([0-9.]+) MiB", line)
        if m:
            phases.setdefault(m.group(1), []).append((float(m.group(2)), float(m.group(3))))
        m = re.match(r"^\s+growth over idle .*?total PSS ([0-9.-]+) MiB at the peak of browsing, ([0-9.-]+) MiB idle at the end", line)
        if m:
            growth.setdefault("peak", []).append(float(m.group(1)))
            growth.setdefault("idle", []).append(float(m.group(2)))
def ranged(xs):
    return f"{statistics.median(xs):.1f} ({min(xs):.1f}-{max(xs):.1f})"
print(f"whole program PSS over {len(sys.argv) - 1} runs, MiB: median (range)")
for label, xs in phases.items():
    print(f"  {label}: peak {ranged([x[0] for x in xs])}, median sample {ranged([x[1] for x in xs])}")
if growth:
    print(f"  growth over idle while 10,000 objects are browsed: at the peak {ranged(growth['peak'])}, idle at the end {ranged(growth['idle'])}")
# The goals are in MB (10^6 bytes); the figures in MiB.
mb = 1e6 / 2**20
verdict = lambda ok: "met" if ok else "not met"
idle = [x[1] for x in phases.get("idle, bucket open", [])]
if idle:
    print(f"whole program idle, PSS (goal <= 250 MB = {250 * mb:.1f} MiB): {ranged(idle)} MiB: {verdict(statistics.median(idle) <= 250 * mb)}")
if growth:
    print(f"growth while 10,000 objects are browsed, at the peak (goal <= 50 MB = {50 * mb:.1f} MiB): {ranged(growth['peak'])} MiB: "
          f"{verdict(statistics.median(growth['peak']) <= 50 * mb)}")
PY
fi
