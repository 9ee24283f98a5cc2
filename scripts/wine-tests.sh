#!/usr/bin/env bash
# scripts/wine-tests.sh BUILD_DIR
#
# Runs every Windows test .exe of a cross build (listed in BUILD_DIR/wine-tests.txt by CMake)
# under Wine on a private Xvfb display, with one Wine prefix shared by the whole run
# (BUILD_DIR/wineprefix, created on first use). Prints each program's gtest summary, then
# "wine tests: N passed, N failed"; exits non-zero when any test failed or a program ended
# without a summary.
set -uo pipefail

build=$(cd "${1:?usage: wine-tests.sh BUILD_DIR}" && pwd)
list=$build/wine-tests.txt
[ -f "$list" ] || { echo "wine-tests: $list not found (configure and build the windows preset)" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/wine-env.sh
source "$here/wine-env.sh"
wine_prepare_prefix "$build/wineprefix" || exit 2

logs=$build/wine-test-logs
mkdir -p "$logs"
tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
    wineserver -k 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# A private X server: the tests that open windows get a display of their own.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3> "$tmp/display" 2> "$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
    grep -q . "$tmp/display" 2> /dev/null && break
    kill -0 "$xvfb_pid" 2> /dev/null || break
    sleep 0.05
done
grep -q . "$tmp/display" || { echo "wine-tests: Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 2; }
export DISPLAY=":$(head -n 1 "$tmp/display")"

passed=0
failed=0
while IFS= read -r exe; do
    [ -n "$exe" ] || continue
    name=$(basename "$exe" .exe)
    log=$logs/$name.log
    echo "=== $name.exe (Wine)"
    (cd "$(dirname "$exe")" && timeout 600 wine "$exe" --gtest_color=no) > "$log" 2>&1
    rc=$?
    # The gtest summary: the totals and the list of failed tests.
    sed -n '/^\[==========\] .* ran\./,$p' "$log"
    p=$(sed -n -E 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
    f=$(sed -n -E 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -n 1)
    p=${p:-0}
    f=${f:-0}
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
        # Crashed, hung or never started: count the program as one failure.
        echo "$name.exe exited with status $rc without a gtest failure summary; last lines:"
        tail -n 20 "$log"
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
done < "$list"

echo "wine tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
