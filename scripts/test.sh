#!/usr/bin/env bash
# The whole test run: set-up; build/ (Release, with the shell) and build-asan/ (ASan+UBSan, no
# shell); the end-to-end journeys against build/ostrel; the unit and integration suites in
# build-asan/ and the shell's and the whole program's suites in build/, with the test services
# (and a virtual display for the shell tests); the front end's type check and unit tests.
# Ends with the line "N passed, N failed" over all suites; exits non-zero on any failure.
set -uo pipefail

repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$repo"
jobs=$(nproc)
logs=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-test.XXXXXX")
passed=0
failed=0
failures=()

# Each section's wall time and CPU time (user + system, of every process it started and waited
# for), printed as a table at the end. A section's commands run through `with_cpu`, which writes
# their CPU time to a file: `times` of the main shell would also count the background sections
# reaped meanwhile.
timings=()
section_name=""
section_start=$SECONDS
section_cpu=""
run_start=$SECONDS
cpu_total=0
clk_tck=$(getconf CLK_TCK)
# The busy ticks of the cores the run may use (/proc/stat): they also hold what the sections do
# not wait for (the journeys' web processes, reaped by init when their program ends) and
# anything else on those cores.
cores_busy() {
    python3 - <<'PY'
import re
allowed = set()
m = re.search(r"^Cpus_allowed_list:\s*(.*)$", open("/proc/self/status").read(), re.M)
for part in (m.group(1) if m else "").split(","):
    if part:
        a, _, b = part.partition("-")
        allowed.update(range(int(a), int(b or a) + 1))
busy = 0
for line in open("/proc/stat"):
    f = line.split()
    if f and f[0].startswith("cpu") and f[0][3:].isdigit() and int(f[0][3:]) in allowed:
        t = list(map(int, f[1:9]))
        busy += sum(t) - t[3] - t[4]
print(busy)
PY
}
busy_start=$(cores_busy)
with_cpu() {  # file cmd...: runs cmd in a subshell and writes its CPU ticks to file
    local file=$1; shift
    (
        "$@"
        rc=$?
        read -r stat </proc/$BASHPID/stat
        fields=(${stat##*) })
        echo $((fields[13] + fields[14])) >"$file"
        exit "$rc"
    )
}
timing_row() {  # seconds cpu-ticks-file name
    local ticks=0
    if [ -n "$2" ] && [ -f "$2" ]; then ticks=$(cat "$2"); fi
    cpu_total=$((cpu_total + ticks))
    timings+=("$(printf '%6ds %6d CPU-s  %s' "$1" $(((ticks + clk_tck / 2) / clk_tck)) "$3")")
}
end_section() {
    if [ -n "$section_name" ]; then
        timing_row $((SECONDS - section_start)) "$section_cpu" "$section_name"
    fi
}
section() {
    end_section
    section_name="$*"
    section_start=$SECONDS
    section_cpu=$logs/section-$((${#timings[@]} + 1)).cpu
    printf '\n==== %s ====\n' "$*"
}

# Adds a suite's counts from its log (ctest, vitest, playwright or node:test summaries); a suite
# whose log has no summary counts as one test passed or failed by its exit status.
# SUITE_REPORTS (a folder of GoogleTest JSON reports, one per ctest shard) counts test cases
# instead of ctest's shards.
count() {  # name rc log
    local name=$1 rc=$2 log=$3 p f
    read -r p f < <(python3 - "$log" "${SUITE_REPORTS:-}" <<'PY'
import glob, json, os, re, sys
text = re.sub(r"\x1b\[[0-9;]*m", "", open(sys.argv[1], errors="replace").read())
p = f = None
reports = sorted(glob.glob(os.path.join(sys.argv[2], "*.json"))) if sys.argv[2] else []
if reports:
    p = f = skipped = 0
    for r in reports:
        try:
            d = json.load(open(r))
        except (OSError, ValueError):
            f += 1
            continue
        cases = [c for s in d.get("testsuites", []) for c in s.get("testsuite", [])]
        bad = sum(1 for c in cases if c.get("failures"))
        skip = sum(1 for c in cases if c.get("result") == "SKIPPED")
        f += bad; skipped += skip; p += len(cases) - bad - skip
    print(f"{len(reports)} reports: {p} cases passed, {f} failed, {skipped} skipped", file=sys.stderr)
m = [] if reports else re.findall(r"(\d+)% tests passed, (\d+) tests? failed out of (\d+)", text)
if m:
    _, fl, tot = m[-1]; p, f = int(tot) - int(fl), int(fl)
if p is None:
    m = re.findall(r"^\s*Tests\s+(.*)$", text, re.M)          # vitest
    if m:
        line = m[-1]
        pm = re.search(r"(\d+) passed", line); fm = re.search(r"(\d+) failed", line)
        p = int(pm.group(1)) if pm else 0; f = int(fm.group(1)) if fm else 0
if p is None:
    m = re.findall(r"^\s*(\d+) passed, (\d+) failed\s*$", text, re.M)  # the journeys' own runner
    if m:
        p, f = int(m[-1][0]), int(m[-1][1])
if p is None:
    pm = re.findall(r"^\s*(\d+) passed", text, re.M)            # playwright
    fm = re.findall(r"^\s*(\d+) failed", text, re.M)
    if pm or fm:
        p = int(pm[-1]) if pm else 0; f = int(fm[-1]) if fm else 0
if p is None:
    pm = re.findall(r"^# pass (\d+)", text, re.M)               # node:test
    fm = re.findall(r"^# fail (\d+)", text, re.M)
    if pm or fm:
        p = int(pm[-1]) if pm else 0; f = int(fm[-1]) if fm else 0
print(-1 if p is None else p, -1 if f is None else f)
PY
    )
    if [ "$p" = -1 ]; then
        if [ "$rc" = 0 ]; then p=1; f=0; else p=0; f=1; fi
    elif [ "$rc" != 0 ] && [ "$f" = 0 ]; then
        f=1  # the runner failed without a failed test (crash, build error, timeout)
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    if [ "$f" != 0 ]; then failures+=("$name"); fi
    echo "---- $name: $p passed, $f failed"
}

run_suite() {  # name cmd...
    local name=$1; shift
    local log=$logs/${name//[^A-Za-z0-9]/_}.log
    section "$name"
    with_cpu "$section_cpu" "$@" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    count "$name" "$rc" "$log"
}

section "setup"
if ! with_cpu "$section_cpu" scripts/setup.sh; then
    echo "setup failed"
    echo "0 passed, 1 failed"
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Sections that wait on servers, timers and the window use little CPU, so they run in the
# background beside a section that compiles: the front end's checks and then the end-to-end
# journeys beside the sanitizer tree's build, its suites beside the rest of the full tree.
# A background section's output is printed whole when it is joined.
declare -A bg_pid=()
start_bg() {  # name cmd...
    local name=$1; shift
    local log=$logs/${name//[^A-Za-z0-9]/_}.log
    printf '\n==== %s (started in the background) ====\n' "$name"
    ( start=$SECONDS; with_cpu "$log.cpu" "$@" >"$log" 2>&1; rc=$?; echo $((SECONDS - start)) >"$log.time"; echo "$rc" >"$log.rc" ) &
    bg_pid[$name]=$!
}
join_bg() {  # name: waits for the section, prints its output, counts it as a suite
    local name=$1
    local log=$logs/${name//[^A-Za-z0-9]/_}.log
    section "$name (joined)"
    wait "${bg_pid[$name]}"
    cat "$log"
    local rc; rc=$(cat "$log.rc" 2>/dev/null || echo 1)
    timing_row "$(cat "$log.time" 2>/dev/null || echo 0)" "$log.cpu" "$name (background)"
    count "$name" "$rc" "$log"
}

configure_build() {  # dir cmake-args... [--target T]
    local dir=$1; shift
    local args=() target=()
    while [ $# -gt 0 ]; do
        if [ "$1" = --target ]; then target=(--target "$2"); shift 2; else args+=("$1"); shift; fi
    done
    cmake -S "$repo" -B "$repo/$dir" -G Ninja "${args[@]}" && cmake --build "$repo/$dir" -j"$jobs" "${target[@]}"
}
build_ok() {  # name dir cmake-args...
    local name=$1 dir=$2; shift 2
    section "build $name"
    if with_cpu "$section_cpu" configure_build "$dir" "$@"; then
        return 0
    fi
    failed=$((failed + 1))
    failures+=("build $name")
    return 1
}

# The front end's checks need no build: they run beside the first one.
if [ -f frontend/package.json ]; then
    start_bg "frontend typecheck" bash -c 'cd frontend && npm run typecheck'
    start_bg "frontend unit" bash -c 'cd frontend && npm test'
fi

# The full tree is the Release build that users run (-g1 adds line tables and leaves the code
# as it is), with the one-definition check: its link (ostrel_odr_check) fails on two different
# types of one qualified name in the libraries. The program is built first, so that the
# journeys, which mostly wait on the window, run against it while the sanitizer tree compiles.
full_ok=
program_ok=
if build_ok "full: the program" build -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DOSTREL_ODR_CHECK=ON \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O3 -g1 -DNDEBUG" --target ostrel; then
    program_ok=1
fi

e2e=
if [ -n "$program_ok" ] && [ -f tests/e2e/package.json ]; then
    # In lanes side by side (tests/e2e/lanes.mjs), each with a virtual display, a session bus
    # and a Secret Service of its own, sharing the S3 test server and moto started here. Run
    # without npm in between, so that a stop reaches the runner, which stops its lanes.
    e2e=1
    OSTREL_BINARY="$repo/build/ostrel" OSTREL_E2E_SERVICES=1 \
        start_bg "e2e" scripts/with-services.sh bash -c 'cd tests/e2e && exec node run.mjs'
fi

# The unit and integration suites run once, in the sanitizer tree: line tables only (-g1), so
# stack traces keep file and line at a fraction of full debug info's cost, and -O1, enough for
# ASan to stay fast without -O2's compile time.
asan_ok=
if build_ok "asan" build-asan -DOSTREL_SANITIZE=ON -DOSTREL_WITH_SHELL=OFF -DOSTREL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"; then
    asan_ok=1
    rm -rf "$repo/build-asan/test-reports"
    start_bg "ctest build-asan" scripts/with-services.sh \
        ctest --test-dir "$repo/build-asan" -j$((jobs * 2)) --output-on-failure --timeout 900
fi

# The rest of the full tree: the suites of the window and the whole program (they need the
# shell, which the sanitizer tree leaves out) and the one-definition check. The other suites'
# binaries are in the tree too (`cmake --build build`), but the run leaves them to the sanitizer
# tree.
if [ -n "$program_ok" ]; then
    section "build full: the rest"
    if with_cpu "$section_cpu" cmake --build "$repo/build" -j"$jobs" --target test_shell test_app ostrel_odr_check; then
        full_ok=1
    else
        failed=$((failed + 1))
        failures+=("build full")
    fi
fi
if [ -n "$full_ok" ]; then
    rm -rf "$repo/build/test-reports"
    # Xvfb resets when its last client leaves and drops clients that connect meanwhile:
    # -noreset keeps it from resetting when a test starts the program again.
    SUITE_REPORTS=$repo/build/test-reports run_suite "ctest build" scripts/with-services.sh \
        xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --test-dir "$repo/build" -j$((jobs * 2)) -L '^(shell|app|odr)$' --output-on-failure --timeout 600
fi
if [ -f frontend/package.json ]; then
    join_bg "frontend typecheck"
    join_bg "frontend unit"
fi
if [ -n "$e2e" ]; then join_bg "e2e"; fi
if [ -n "$asan_ok" ]; then SUITE_REPORTS=$repo/build-asan/test-reports join_bg "ctest build-asan"; fi

section "summary"
printf 'time per section (%d jobs):\n' "$jobs"
printf '%s\n' "${timings[@]}"
printf '%6ds %6d CPU-s  total\n' $((SECONDS - run_start)) $(((cpu_total + clk_tck / 2) / clk_tck))
printf '        %6d CPU-s  busy on the run'"'"'s %d cores (of %d CPU-s)\n' \
    $((($(cores_busy) - busy_start + clk_tck / 2) / clk_tck)) "$jobs" $(((SECONDS - run_start) * jobs))
if [ ${#failures[@]} -gt 0 ]; then printf 'failed: %s\n' "${failures[@]}"; fi
rm -rf -- "$logs"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
