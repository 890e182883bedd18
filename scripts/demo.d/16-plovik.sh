#!/usr/bin/env bash
# plovik: a file made by korvex from the ltqfi device played without a display or sound card:
# SDL's disk driver records the sound and its dummy driver saves every picture.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/plovik" ] || [ ! -x "$BIN/korvex" ]; then
    echo "plovik or korvex is not built; skipping"
    exit 0
fi
bin=$(cd "$BIN" && pwd)  # the player runs in its own folder
dir="$WORK/plovik-demo"
mkdir -p "$dir"
"$BIN/korvex" -hide_banner -nostdin -y -loglevel error -f ltqfi -i "testsrc=size=64x48:rate=25:duration=2" \
    -f ltqfi -i "sine=frequency=440:sample_rate=48000:duration=2" -map 0:v -map 1:a -c:v rawvideo \
    -c:a pcm_s16le "$dir/in.mkv"
echo "\$ plovik -autoexit -ss 0.5 -t 1 -x 160 -y 120 in.mkv   (disk audio, dummy video)"
(cd "$dir" && SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=sound.raw SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 \
    "$bin/plovik" -hide_banner -loglevel error -autoexit -ss 0.5 -t 1 -x 160 -y 120 in.mkv 2>/dev/null)
echo "exit status 0; $(ls "$dir"/SDL_window*.bmp | wc -l) pictures presented;" \
    "$(($(stat -c %s "$dir/sound.raw") / 96)) ms of sound (the device follows the input: mono, 48000 Hz, 16-bit)"
