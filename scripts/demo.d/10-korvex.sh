#!/usr/bin/env bash
# korvex: stream copy end to end. Two generated inputs (a test picture and a sine from the
# ltqfi device) are copied into one Matroska file, which korvex then reads back and
# describes.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/korvex" ]; then
    echo "korvex is not built; skipping"
    exit 0
fi
out="$WORK/korvex-demo.mkv"
echo "\$ korvex -f ltqfi -i testsrc=size=64x48:rate=25:duration=2 -f ltqfi -i sine=frequency=440:sample_rate=48000:duration=2 \\"
echo "         -map 0:v -map 1:a -c copy -metadata title='korvex demo' korvex-demo.mkv"
status=0
"$BIN/korvex" -hide_banner -nostdin -y -f ltqfi -i "testsrc=size=64x48:rate=25:duration=2" \
    -f ltqfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
    -map 0:v -map 1:a -c copy -metadata title="korvex demo" "$out" >"$WORK/korvex-demo.log" 2>&1 || status=$?
grep -v "^Press \[q\]" "$WORK/korvex-demo.log" | sed 's/^\[[^]]*\] //'
echo "(exit status $status; $(wc -c <"$out") bytes written)"
echo
echo "What was written, read back by korvex (it then asks for an output, which is expected):"
"$BIN/korvex" -hide_banner -i "$out" 2>&1 | sed 's/^\[[^]]*\] //' || true
if command -v mkvmerge >/dev/null 2>&1; then
    echo
    echo "\$ mkvmerge --identify korvex-demo.mkv"
    mkvmerge --identify "$out"
fi
echo
if [ -x "$BIN/korvex_probe" ]; then
    echo
    echo "\$ (sleep 1; printf q) | korvex_probe      (the runtime alone: one demuxer thread feeding one muxer thread)"
    status=0
    (sleep 1; printf q) | "$BIN/korvex_probe" 2>&1 || status=$?
    echo "(exit status $status)"
fi
