#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build/fuzz) and runs each for SECONDS seconds.
#   bash scripts/fuzz.sh SECONDS [-j JOBS] [TARGET...]
# JOBS targets run at a time (default 4). Every target starts from its seeds (written by
# the target itself into build/fuzz/corpus/TARGET) and its regression inputs; crashes,
# leaks, time-outs and single allocations over 1 GiB land in build/fuzz/artifacts/TARGET/.
# Exits 1 when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 SECONDS [-j JOBS] [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
seconds=$1; shift
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
jobs=4
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz.sh: needs clang and libFuzzer: apt-get install clang libclang-rt-14-dev" >&2
    exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$bin"/*_fuzz; do
        n=$(basename "$f"); targets+=("${n%_fuzz}")
    done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
    local t=$1 corpus=build/fuzz/corpus/$1 artifacts=build/fuzz/artifacts/$1/ log=build/fuzz/logs/$1.log
    mkdir -p "$corpus" "$artifacts" build/fuzz/logs
    local dirs=("$corpus")
    [ -d "tests/fuzz/regressions/$t" ] && dirs+=("tests/fuzz/regressions/$t")
    KX_FUZZ_SEED_DIR="$corpus" "$bin/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=1024 \
        -max_len=65536 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts" "${dirs[@]}" \
        >"$log" 2>&1 || true
    local runs found
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    found=$(find "$artifacts" -type f | wc -l)
    printf '%-22s %6ss %10s runs %3d findings\n' "$t" "$seconds" "${runs:-?}" "$found"
}

pids=()
for t in "${targets[@]}"; do
    [ -x "$bin/${t}_fuzz" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
    run_one "$t" &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
done
wait
total=$(find build/fuzz/artifacts -type f 2>/dev/null | wc -l)
echo "fuzz.sh: $total findings in build/fuzz/artifacts (logs in build/fuzz/logs)"
[ "$total" -eq 0 ]
