#!/usr/bin/env bash
# korvex encoding: generated sources go through the encoders (raw video, PCM) with the
# per-stream settings applied on the way (size, pixel format, sample rate and format,
# channels), and a filter graph's outputs feed encoded streams directly.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/korvex" ]; then
    echo "korvex is not built; skipping"
    exit 0
fi
run() {
    echo "\$ korvex $*"
    local status=0
    "$BIN/korvex" -hide_banner -nostdin -y "$@" >"$WORK/korvex-encode.log" 2>&1 || status=$?
    grep -E "Stream #|encoder +:|size=|rror" "$WORK/korvex-encode.log" | sed 's/^\[[^]]*\] //'
    echo "(exit status $status)"
    echo
}
run -f ltqfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:a pcm_s24le -ar 22050 -ac 1 "$WORK/enc-tone.wav"
run -f ltqfi -i "testsrc=size=64x48:rate=25:duration=1" -s 32x24 -pix_fmt yuv444p "$WORK/enc-small.y4m"
run -filter_complex "color=c=blue:s=64x48:d=2[v];sine=d=1[a]" -map "[v]" -map "[a]" \
    -c:v rawvideo -c:a pcm_s16le -apad -shortest -bitexact "$WORK/enc-graph.mkv"
echo "An encoder that this build does not have is refused:"
run -f ltqfi -i "testsrc=size=64x48:rate=25:duration=1" -c:v nosuchencoder "$WORK/enc-refused.mkv"
