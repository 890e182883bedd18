#!/usr/bin/env bash
# plyth: the framework tool builds pipelines from its command line. A test pattern runs
# through a frei0r plug-in into raw RGBA frames and into a YUV4MPEG2 file; the same pipeline is saved as an argument
# file, replayed, and described as XML; the catalogue lists the registered services.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
dir="$WORK/plyth"
mkdir -p "$dir"
plugins="$BIN/../plugins"
export SDL_VIDEODRIVER=dummy

pipeline=(-repository "$plugins" -profile tiny pattern: length=25 -filter frei0r.chromalag0r Delay=0.2)
shown=("${pipeline[@]/#$plugins/plugins}")
echo "\$ plyth ${shown[*]} -consumer rawvideo:out.raw real_time=0 -progress2"
"$BIN/plyth" "${pipeline[@]}" -consumer rawvideo:"$dir/out.raw" real_time=0 -progress2 </dev/null 2>&1 | tail -n 3
echo "out.raw: $(stat -c %s "$dir/out.raw") bytes = 25 frames of 8x6 RGBA; first pixels of frame 0:"
od -A d -t u1 -N 16 "$dir/out.raw"

echo
echo "\$ plyth ${shown[*]} -consumer tqformat:out.y4m real_time=0 -silent"
"$BIN/plyth" "${pipeline[@]}" -consumer tqformat:"$dir/out.y4m" real_time=0 -silent </dev/null
echo "out.y4m: $(stat -c %s "$dir/out.y4m") bytes; its header: $(head -n 1 "$dir/out.y4m")"

echo
echo "\$ plyth ... -serialise run.plyth   then   plyth -profile tiny run.plyth -consumer rawvideo:replay.raw"
"$BIN/plyth" "${pipeline[@]}" -serialise "$dir/run.plyth" 2>&1
"$BIN/plyth" -repository "$plugins" -profile tiny "$dir/run.plyth" -consumer rawvideo:"$dir/replay.raw" real_time=0 -silent </dev/null
if cmp -s "$dir/out.raw" "$dir/replay.raw"; then echo "replay: identical frames"; else echo "replay: frames differ"; fi

echo
echo "\$ plyth -profile tiny colour:red length=3 -track pattern: length=5 -consumer xml"
"$BIN/plyth" -profile tiny colour:red length=3 -track pattern: length=5 -consumer xml </dev/null

echo
echo "\$ plyth -repository plugins -query filters"
"$BIN/plyth" -repository "$plugins" -query filters
