#!/usr/bin/env bash
# The three frei0r effect plug-ins, each loaded by a small host and run over 30 generated
# 320x240 frames (a colour ramp with a moving bar); one line per effect.
set -euo pipefail
plugins="$BIN/../plugins"
run() { "$BIN/f0r_run" "$plugins/$1.so" 320 240 30 "${@:2}"; }

echo "whirl 360 degrees, pinch outwards:"
run vortexwarp0r 0=0.75 1=0.8
echo "slit scan, 4-pixel vertical slit:"
run timestrip0r 3=0.05
echo "slit scan as a tunnel (Stargate):"
run timestrip0r 0=1 3=0.05
echo "colour split, 4-frame delay:"
run chromalag0r 0=0.2
