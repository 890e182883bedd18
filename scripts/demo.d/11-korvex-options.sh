#!/usr/bin/env bash
# korvex's command line: the help texts and what a mistyped command line answers; every
# command line here is refused before any file is written.
set -euo pipefail
: "${BIN:?}" "${WORK:?}"
if [ ! -x "$BIN/korvex" ]; then
    echo "korvex is not built; skipping"
    exit 0
fi
run() {
    echo "\$ korvex $*"
    local status=0
    "$BIN/korvex" -hide_banner "$@" 2>&1 || status=$?
    echo "(exit status $status)"
    echo
}
echo "\$ korvex -h | head -20"
"$BIN/korvex" -hide_banner -h 2>&1 | head -20
echo "... ($("$BIN/korvex" -hide_banner -h 2>/dev/null | wc -l) lines; -h long: $("$BIN/korvex" -hide_banner -h long 2>/dev/null | wc -l), -h full: $("$BIN/korvex" -hide_banner -h full 2>/dev/null | wc -l))"
echo
run -c:v
run -nosuchoption "$WORK/out.nut"
run -map 3 "$WORK/out.nut"
run -stats_period 0 "$WORK/out.nut"
