#!/usr/bin/env bash
# korvex: the transcoder's runtime. Its output units are still to come, so korvex itself
# cannot transcode yet; the runtime (scheduler, threads, keys, signals, exit codes) is
# shown through the test driver that runs it on a scripted graph.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/korvex" ]; then
    echo "korvex is not built; skipping"
    exit 0
fi
echo "\$ korvex"
status=0
"$BIN/korvex" 2>&1 || status=$?
echo "(exit status $status)"
if [ -x "$BIN/korvex_probe" ]; then
    echo
    echo "\$ (sleep 1; printf q) | korvex_probe      (one demuxer thread feeding one muxer thread)"
    status=0
    (sleep 1; printf q) | "$BIN/korvex_probe" 2>&1 || status=$?
    echo "(exit status $status)"
fi
