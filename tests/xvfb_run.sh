#!/bin/sh
# Runs a command under an X server of its own. The server picks a free display itself
# (-displayfd), so runs started at the same moment never share a display, as they can
# when each looks for a free number first and then starts a server on it.
#   sh tests/xvfb_run.sh COMMAND [ARG...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kx-xvfb.XXXXXX") || exit 1
mkfifo "$dir/display" || { rm -rf "$dir"; exit 1; }
Xvfb -displayfd 3 -screen 0 "${KX_XVFB_SCREEN:-640x480x24}" -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
server=$!
number=""
read -r number < "$dir/display"
if [ -z "$number" ]; then
    echo "xvfb_run.sh: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    wait "$server" 2>/dev/null
    rm -rf "$dir"
    exit 1
fi
DISPLAY=":$number" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
