#!/usr/bin/env bash
# The suite's main job: builds every program and plug-in and runs them on inputs generated here.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default
bin=build/default/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo
echo "== the suite's programs =="
for p in korvex sondrix plovik sorvan-cli trackmelder plyth; do
    if [ -x "$bin/$p" ]; then echo "  built: $p"; else echo "  not yet built: $p"; fi
done
for d in scripts/demo.d/*.sh; do
    [ -e "$d" ] || continue
    echo
    echo "== $(basename "$d" .sh) =="
    BIN="$bin" WORK="$work" bash "$d"
done
