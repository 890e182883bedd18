#!/usr/bin/env bash
# Builds the scaler/resampler benchmarks in release mode and prints their figures:
# frames per second of 1080p yuv420p -> rgb24 (bilinear) and 1080p -> 720p (bicubic), the
# memcpy yardstick, and samples per second of 48 kHz float stereo -> 44.1 kHz s16.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_BENCHMARKS=ON -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_scale_resample >/dev/null
"$build/bin/bench_scale_resample" --benchmark_counters_tabular=true "$@"
