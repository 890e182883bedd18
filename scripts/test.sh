#!/usr/bin/env bash
# Builds the optimised suite that users run and runs every test on it; then builds it with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test again; then builds the
# threaded tests with ThreadSanitizer and runs them once more. Under CI a skipped test fails
# the run (scripts/run_ctest.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

cmake --preset default
cmake --build --preset default
bash scripts/run_ctest.sh --preset default

cmake --preset asan
cmake --build --preset asan
bash scripts/run_ctest.sh --preset asan

if find tests -name '*_threads_test.cpp' | grep -q .; then
    cmake --preset tsan
    cmake --build --preset tsan
    bash scripts/run_ctest.sh --preset tsan
fi
