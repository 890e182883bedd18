#!/usr/bin/env bash
# sorvan-cli: flite speaks a sentence, the speech tool transcribes it with the default
# model (Debian's US-English recogniser) and writes plain text and subtitles.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if ! command -v flite >/dev/null; then
    echo "flite is not installed (scripts/install-deps.sh installs it); skipping"
    exit 0
fi
flite -voice rms -t "hello world, good morning" -o "$WORK/speech.wav"
echo "\$ sorvan-cli -np -otxt -osrt -f speech.wav     (flite said: \"hello world, good morning\")"
"$BIN/sorvan-cli" -np -otxt -osrt -of "$WORK/speech" -f "$WORK/speech.wav"
echo
echo "-- speech.txt --"
cat "$WORK/speech.txt"
echo "-- speech.srt --"
cat "$WORK/speech.srt"
echo
echo "\$ cat speech.wav | sorvan-cli -np -     (standard input, no output option: the transcript on standard output)"
"$BIN/sorvan-cli" -np - < "$WORK/speech.wav"
