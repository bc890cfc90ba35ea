#!/usr/bin/env bash
# The system tests under Wine: every test binary of the 32-bit Windows build
# (build/windows-x86/tests/*_tests.exe, tests/windows/CMakeLists.txt lists them) run once,
# all its tests in one process, one binary after another, each within a deadline. Prints
# each binary's result line and time; fails when any binary fails or runs out of time.
#
# Sourced by windows/wine/ci-stage.sh once its own checks are done (the driver and cardsvc.exe
# removed: each test installs the driver with its cards and, where it needs it, the
# service, and removes them again). Run alone, it makes a prefix of its own:
#   bash windows/wine/tests-stage.sh [NAME...]     (NAME: a binary without "_tests.exe", e.g. ipc_service)
# with the windows-x86 and windows-x64 presets built.

# The deadline of one binary, in seconds.
wine_test_deadline=${WINE_TEST_DEADLINE:-300}

wine_tests() {
    local dir=$1 out=$2
    shift 2
    mkdir -p "$out"
    local binaries=()
    if [ $# -gt 0 ]; then
        for name in "$@"; do binaries+=("$dir/${name}_tests.exe"); done
    else
        binaries=("$dir"/*_tests.exe)
    fi
    local failed=() total_start
    total_start=$(date +%s%N)
    for bin in "${binaries[@]}"; do
        local name rc=0 t result ms
        name=$(basename "$bin" .exe)
        t=$(date +%s%N)
        timeout -k 10 "$wine_test_deadline" wine "$bin" >"$out/$name.raw" 2>&1 </dev/null || rc=$?
        ms=$((($(date +%s%N) - t) / 1000000))
        tr -d '\r' <"$out/$name.raw" >"$out/$name.out"
        rm -f "$out/$name.raw"
        result=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ tests?' "$out/$name.out" | head -1 || true)
        if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
            result="ran out of its ${wine_test_deadline} s"
        elif [ -z "$result" ]; then
            result="ended with $rc before its results"
        fi
        local skipped
        skipped=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?, listed below:$/\1/p' "$out/$name.out")
        printf 'wine tests: %-36s %6.1f s  %s%s\n' "$name" "$(echo "$ms" | awk '{print $1/1000}')" \
            "$result" "${skipped:+, $skipped skipped}"
        if [ "$rc" != 0 ]; then
            failed+=("$name")
            grep -E '^\[  FAILED  \] [A-Za-z]|Failure$' "$out/$name.out" | head -20 || true
        fi
    done
    echo "wine tests: ${#binaries[@]} binaries in $((($(date +%s%N) - total_start) / 1000000000)) s"
    if [ ${#failed[@]} -gt 0 ]; then
        echo "wine tests: FAILED: ${failed[*]} (their output is in $out)"
        for name in "${failed[@]}"; do
            echo "--- $out/$name.out (last 40 lines)"
            tail -40 "$out/$name.out"
        done
        return 1
    fi
}

if [ "${BASH_SOURCE[0]}" != "$0" ]; then
    # Sourced by the stage: its prefix, its folders.
    wine_tests "$x86/tests" "$work/tests"
else
    set -euo pipefail
    cd "$(dirname "$0")/../.."
    tests_root=$PWD
    tests_work=$(mktemp -d /tmp/wine-tests.XXXXXX)
    export WINEPREFIX=$tests_work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    tests_done() {
        status=$?
        wineserver -k >/dev/null 2>&1 || true
        if [ "$status" = 0 ]; then
            rm -rf "$tests_work"
        else
            echo "wine tests: the prefix and the output are kept in $tests_work"
        fi
        exit "$status"
    }
    trap tests_done EXIT
    # The order windows/wine/ci-stage.sh gives a prefix (shared/wine-notes.md).
    wineboot -i >"$tests_work/boot.out" 2>&1
    wineserver -w
    wineserver -p
    wine cmd /c exit >"$tests_work/first.out" 2>&1 </dev/null
    wine_tests "$tests_root/build/windows-x86/tests" "$tests_work/tests" "$@"
fi
