#!/usr/bin/env bash
# Builds and runs the benchmarks: bash bench/run.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_extract
"$BUILD/bench/bench_extract" --benchmark_min_time=1 "${@:2}"
