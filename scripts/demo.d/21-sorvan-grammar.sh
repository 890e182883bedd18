#!/usr/bin/env bash
# sorvan-cli with a grammar: flite says "good morning", and a two-phrase TBNF grammar
# limits what the recogniser may hear. The tool prints the parsed grammar first.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if ! command -v flite >/dev/null; then
    echo "flite is not installed (scripts/install-deps.sh installs it); skipping"
    exit 0
fi
flite -voice rms -t "good morning" -o "$WORK/greeting.wav"
cat > "$WORK/greeting.gbnf" <<'GRAMMAR'
# a greeting, one of two
root ::= " good" (" morning" | " evening")
GRAMMAR
echo "\$ cat greeting.gbnf"
cat "$WORK/greeting.gbnf"
echo "\$ sorvan-cli -np -otxt --grammar greeting.gbnf --grammar-rule root -f greeting.wav"
"$BIN/sorvan-cli" -np -otxt -of "$WORK/greeting" --grammar "$WORK/greeting.gbnf" --grammar-rule root \
    -f "$WORK/greeting.wav" 2>&1 | grep -v "^read_audio_data\|^output_txt"
echo "-- greeting.txt --"
cat "$WORK/greeting.txt"
echo "\$ sorvan-cli -np --grammar 'root ::= (\"a\"' ...      (a broken grammar: exit code 4)"
status=0
"$BIN/sorvan-cli" -np --grammar 'root ::= ("a"' --grammar-rule root -f "$WORK/greeting.wav" 2>&1 || status=$?
echo "exit code: $status"
