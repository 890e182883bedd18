#!/bin/sh
# Starts the player in the background, waits until its status line says that it has
# played SECONDS of the input with a picture or sound clock running, saves a screenshot
# of the window titled TITLE and interrupts the player. The status line is written after
# the window has been drawn for that moment, so the screenshot holds a shown picture
# however slowly a loaded machine or a sanitizer build starts the player.
#   sh xvfb_shot.sh TITLE SHOT SECONDS LOG PLAYER [ARG...]
set -u
title=$1 shot=$2 seconds=$3 log=$4
shift 4
# A log left by an earlier run must not be read as this one's.
rm -f "$log"
"$@" </dev/null >"$log" 2>&1 &
pid=$!
played() {
    # Status lines end in a carriage return: "  1.23 M-V:  0.000 fd=...". The clock
    # difference reads nan until the compared clocks have both started.
    [ -f "$log" ] && tr '\r' '\n' <"$log" | awk -v s="$seconds" \
        '$2 ~ /^[AM]-[AV]:$/ && $1 + 0 >= s + 0 && $3 !~ /nan/ { found = 1 } END { exit !found }'
}
until played; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "xvfb_shot.sh: the player ended before it had played ${seconds} s" >&2
        wait "$pid"
        exit 1
    fi
    sleep 0.05
done
xwd -silent -name "$title" -out "$shot"
status=$?
kill -INT "$pid"
wait "$pid"
exit "$status"
