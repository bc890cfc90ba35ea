#!/usr/bin/env bash
# One command for the figures the project tracks: builds the benchmarks in Release (preset
# bench), runs them all, prints each figure beside its reference measured in the same run
# and writes build/bench/figures.json (the figures) and build/bench/benchmarks.json (every
# benchmark). Arguments go to the benchmark binary (--benchmark_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-$(nproc)}"
exec build/bench/bench/system_bench --figures=build/bench/figures.json \
    --benchmark_out=build/bench/benchmarks.json --benchmark_out_format=json "$@"
