#!/usr/bin/env bash
# A run of every fuzz target: builds the preset fuzz and gives each target SECONDS seconds
# (default 60) from its corpus in fuzz/corpus/<target>, which holds the seeds and every
# crash input found so far (each run first replays them all). New inputs go to
# build/fuzz/corpus/<target>; a crash leaves its input in build/fuzz/artifacts/ and fails
# the run: add that input to fuzz/corpus/<target> with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SECONDS_PER_TARGET:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" \
    --target request_path_fuzz card_description_fuzz registry_text_fuzz resources_fuzz
mkdir -p build/fuzz/artifacts
for target in request_path card_description registry_text resources; do
    work=build/fuzz/corpus/$target
    mkdir -p "$work"
    echo "== $target: $seconds s"
    "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
        -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ \
        "$work" "fuzz/corpus/$target" 2>&1 | grep -E "^(#|==|INFO: seed|stat::number_of_executed|SUMMARY|ERROR)" | tail -4
    [ "${PIPESTATUS[0]}" = 0 ] || { echo "fuzz: $target failed, see build/fuzz/artifacts" >&2; exit 1; }
done
