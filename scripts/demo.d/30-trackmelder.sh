#!/usr/bin/env bash
# trackmelder: writes a two-chapter camera recording with GPS telemetry and extracts its track.
set -euo pipefail
dir="$WORK/trackmelder"
mkdir -p "$dir"
"$BIN/gps_fixture_writer" "$dir"
echo "\$ trackmelder $dir/GH020042.MP4   (chapter 2: chapter 1 is found by its name)"
"$BIN/trackmelder" "$dir/GH020042.MP4"
echo
echo "-- start of $dir/GH010042.gpx --"
head -n 17 "$dir/GH010042.gpx"
echo "..."
echo "($(grep -c '<trkpt' "$dir/GH010042.gpx") track points)"
