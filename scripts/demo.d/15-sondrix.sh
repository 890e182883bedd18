#!/usr/bin/env bash
# sondrix: a file made by korvex from the ltqfi device, described as json, and its first
# packets after 0.5 s in compact form.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/sondrix" ] || [ ! -x "$BIN/korvex" ]; then
    echo "sondrix or korvex is not built; skipping"
    exit 0
fi
in="$WORK/sondrix-demo.mkv"
"$BIN/korvex" -hide_banner -nostdin -y -loglevel error -f ltqfi -i "testsrc=size=64x48:rate=25:duration=1" \
    -f ltqfi -i "sine=frequency=440:sample_rate=8000:duration=1" -map 0:v -map 1:a -c copy \
    -metadata title="sondrix demo" "$in"
echo "\$ sondrix -of json -show_format -show_streams sondrix-demo.mkv"
"$BIN/sondrix" -hide_banner -loglevel error -of json -show_format -show_streams "$in"
echo
echo "\$ sondrix -of compact -show_entries packet=stream_index,pts_time,size,flags -read_intervals 0.5%+#4 sondrix-demo.mkv"
"$BIN/sondrix" -hide_banner -loglevel error -of compact -show_entries packet=stream_index,pts_time,size,flags \
    -read_intervals 0.5%+#4 "$in"
