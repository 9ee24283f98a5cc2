#!/usr/bin/env bash
# scripts/test.sh: the whole test matrix, from a fresh Debian 12 machine (run as root).
#
#   1. installs the packages of scripts/packages.txt (needs root; skipped when all are there
#      already and the machine cannot reach its package archive)
#   2. configures and builds the presets linux, linux-asan, fuzz and windows (build/<preset>)
#   3. runs the unit and component tests of linux-asan (ctest -LE e2e, in parallel)
#   4. runs the Windows test programs under Wine (scripts/wine-tests.sh)
#   5. runs the e2e tests of the linux build (ctest -L e2e, one at a time: port 6543 is fixed)
#   6. runs each fuzz target for FUZZ_SECONDS (default 20) on a scratch copy of its corpus
#   7. runs each benchmark once, briefly, to show that it runs
#   8. builds the packages (three .deb of linux, the .zip of windows) and checks them
#      (scripts/package-checks.sh, which also runs alone on an existing build)
#
# Ends with one line "N passed, N failed": ctest and gtest cases, plus one entry for each
# fuzz target, benchmark program and build; exits non-zero when anything failed.
# Full logs are kept in build/test-logs/.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
logs=$repo/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

passed=0
failed=0
failures=()
start=$(date +%s)

section() { printf '\n==== %s (%ss)\n' "$1" "$(($(date +%s) - start))"; }
fail() {
    failed=$((failed + 1))
    failures+=("$1")
    echo "FAILED: $1"
}

# --- 1. packages -----------------------------------------------------------------------
section "packages"
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/packages.txt)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if apt-get -o DPkg::Lock::Timeout=600 update -q > "$logs/apt-update.log" 2>&1; then
        if ! apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${packages[@]}" > "$logs/apt-install.log" 2>&1; then
            tail -n 30 "$logs/apt-install.log"
            fail "apt-get install"
        fi
    elif [ "${#missing[@]}" -gt 0 ]; then
        tail -n 30 "$logs/apt-update.log"
        fail "apt-get update (missing: ${missing[*]})"
    else
        echo "apt-get update failed; every package is installed already, going on"
    fi
elif [ "${#missing[@]}" -gt 0 ]; then
    fail "missing packages (run as root to install them): ${missing[*]}"
fi
echo "packages: ${#packages[@]} listed"

# --- 2. builds ---------------------------------------------------------------------------
declare -A built
for preset in linux-asan linux fuzz windows; do
    section "build $preset"
    if cmake --preset "$preset" > "$logs/configure-$preset.log" 2>&1 &&
        cmake --build --preset "$preset" -j "$jobs" > "$logs/build-$preset.log" 2>&1; then
        built[$preset]=1
        passed=$((passed + 1))
        echo "built build/$preset"
    else
        for f in "$logs/configure-$preset.log" "$logs/build-$preset.log"; do
            [ -f "$f" ] && grep -E -B2 -A12 'error|Error|FAILED' "$f" | head -n 80
        done
        fail "build $preset"
    fi
done

# Runs ctest; adds its counts to the totals. Prints the summary, or the whole output on a
# failure (it then holds each failed test's output).
run_ctest() {
    local name=$1
    shift
    local log=$logs/ctest-$name.log
    ctest "$@" --output-on-failure --no-tests=ignore > "$log" 2>&1
    local rc=$?
    local line total nfail
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$line" ]; then
        nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<< "$line")
        total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<< "$line")
    else
        nfail=0
        total=0
    fi
    if [ "$rc" -ne 0 ]; then
        cat "$log"
        [ "$nfail" -eq 0 ] && nfail=1
        failures+=("ctest $name")
    else
        sed -n '/tests passed/,$p' "$log"
        [ -z "$line" ] && echo "ctest $name: no tests"
    fi
    passed=$((passed + total - (nfail > total ? total : nfail)))
    failed=$((failed + nfail))
}

# --- 3. unit and component tests (ASan + UBSan) ------------------------------------------
if [ -n "${built[linux-asan]:-}" ]; then
    section "unit and component tests (linux-asan)"
    run_ctest linux-asan --test-dir build/linux-asan -LE e2e -j "$jobs" --timeout 300
fi

# --- 4. Windows tests under Wine ---------------------------------------------------------
if [ -n "${built[windows]:-}" ]; then
    section "Windows tests under Wine"
    bash scripts/wine-tests.sh build/windows > "$logs/wine-tests.log" 2>&1
    rc=$?
    grep -v -E '^\[ *(RUN|OK) *\]' "$logs/wine-tests.log"
    line=$(grep -E '^wine tests: [0-9]+ passed, [0-9]+ failed' "$logs/wine-tests.log" | tail -n 1)
    if [ -n "$line" ]; then
        p=$(sed -E 's/^wine tests: ([0-9]+) passed.*/\1/' <<< "$line")
        f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "$line")
        passed=$((passed + p))
        failed=$((failed + f))
        [ "$f" -gt 0 ] && failures+=("Wine tests")
    fi
    if [ "$rc" -ne 0 ] && { [ -z "$line" ] || [ "$f" -eq 0 ]; }; then
        fail "Wine test runner (status $rc)"
    fi
fi

# --- 5. e2e tests ------------------------------------------------------------------------
if [ -n "${built[linux]:-}" ]; then
    section "e2e tests (linux)"
    # The e2e tests that drive the Windows programs find them and the prefix here; every
    # test starts its own X servers, so DISPLAY is not passed on.
    source scripts/wine-env.sh
    if [ -n "${built[windows]:-}" ]; then
        export RD_WINDOWS_BIN_DIR=$repo/build/windows/bin
        export RD_WINEPREFIX=$repo/build/windows/wineprefix
        wine_prepare_prefix "$RD_WINEPREFIX" || fail "Wine prefix"
        unset WINEPREFIX
    fi
    unset DISPLAY
    run_ctest e2e --test-dir build/linux -L e2e -j 1 --timeout 600
fi

# --- 6. fuzzing --------------------------------------------------------------------------
if [ -n "${built[fuzz]:-}" ]; then
    section "fuzz targets (${fuzz_seconds}s each)"
    scratch=$repo/build/fuzz/scratch
    artifacts=$repo/build/fuzz/artifacts
    rm -rf "$scratch"
    mkdir -p "$scratch" "$artifacts"
    targets=()
    for exe in build/fuzz/bin/fuzz_*; do
        t=$(basename "$exe")
        [ "$t" = fuzz_make_seeds ] && continue
        targets+=("$t")
        mkdir -p "$scratch/$t"
        [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$scratch/$t/"
    done
    # As many targets at a time as there are cores.
    printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} sh -c \
        '"$0/bin/{}" -max_total_time='"$fuzz_seconds"' -print_final_stats=1 \
             -artifact_prefix="$1/{}-" "$2/{}" > "$3/fuzz-{}.log" 2>&1; echo $? > "$3/fuzz-{}.rc"' \
        "$repo/build/fuzz" "$artifacts" "$scratch" "$logs"
    for t in "${targets[@]}"; do
        rc=$(cat "$logs/fuzz-$t.rc" 2> /dev/null || echo 1)
        runs=$(sed -n -E 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$logs/fuzz-$t.log")
        if [ "$rc" -eq 0 ]; then
            passed=$((passed + 1))
            echo "$t: ok, ${runs:-?} inputs"
        else
            grep -E -A30 '^==[0-9]+==ERROR|^SUMMARY|deadly signal|Test unit written' "$logs/fuzz-$t.log" | head -n 60
            fail "fuzz $t (input kept in $artifacts)"
        fi
    done
fi

# --- 7. benchmarks -----------------------------------------------------------------------
if [ -n "${built[linux]:-}" ]; then
    section "benchmarks (one brief run)"
    # Each program once with a short run, only to show that it runs; the figures of a real
    # measurement come from the programs' default arguments.
    benches=(
        "codec_bench --benchmark_min_time=0.01 --benchmark_color=false"
        "host_bench --seconds 1 --samples 10 --viewers 10"
        "slowlink_bench --changes 3"
        "viewer_bench"
        "relay_bench --hosts 200 --mib 64 --runs 3"
        "relay_attack_bench --seconds 1 --sources 16 --threads 16"
        "fleet_directory_bench --hosts 2000 --seconds 0.5"
        "relay_fleet_bench --hosts 300 --mib 32 --runs 1 --pairings 5 --seconds 1"
    )
    for line in "${benches[@]}"; do
        read -r -a cmd <<< "$line"
        name=${cmd[0]}
        if [ ! -x "build/linux/bin/$name" ]; then
            fail "benchmark $name (not built)"
            continue
        fi
        if timeout 300 "build/linux/bin/$name" "${cmd[@]:1}" > "$logs/bench-$name.log" 2>&1; then
            passed=$((passed + 1))
            echo "$name: ok"
        else
            tail -n 20 "$logs/bench-$name.log"
            fail "benchmark $name"
        fi
    done
fi

# --- 8. packages -------------------------------------------------------------------------
# scripts/package-checks.sh builds the packages of the builds made above and checks them; it
# also runs on its own on an existing build.
pkg_args=()
[ -n "${built[linux]:-}" ] && pkg_args+=(--linux build/linux)
[ -n "${built[windows]:-}" ] && pkg_args+=(--windows build/windows)
if [ "${#pkg_args[@]}" -gt 0 ]; then
    section "packages (.deb, .zip)"
    PACKAGE_LOG=$logs/packages.log bash scripts/package-checks.sh "${pkg_args[@]}" \
        > "$logs/package-checks.log" 2>&1
    rc=$?
    cat "$logs/package-checks.log"
    line=$(grep -E '^packages: [0-9]+ passed, [0-9]+ failed' "$logs/package-checks.log" | tail -n 1)
    if [ -n "$line" ]; then
        p=$(sed -E 's/^packages: ([0-9]+) passed.*/\1/' <<< "$line")
        f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "$line")
        passed=$((passed + p))
        failed=$((failed + f))
        [ "$f" -gt 0 ] && failures+=("package checks")
    fi
    if [ "$rc" -ne 0 ] && { [ -z "$line" ] || [ "$f" -eq 0 ]; }; then
        fail "package checks (status $rc)"
    fi
fi

section "done"
if [ "${#failures[@]}" -gt 0 ]; then
    echo "failed:"
    printf '  %s\n' "${failures[@]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "${#failures[@]}" -eq 0 ]
