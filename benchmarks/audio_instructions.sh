#!/usr/bin/env bash
# Counts the instructions each audio encode executes, ours and the codec's own tool's, per
# loaded object (the codec library, the tool itself, the C library, the dynamic loader...),
# with valgrind's callgrind. CPU seconds on a shared machine swing by a third from run to
# run; instruction counts do not, so they show what the tool's own code costs beside the
# library's, which both sides share. What they leave out is equally telling: time in the
# kernel (thread wake-ups, reads and writes) and cycles lost to caches, which only the CPU
# times of benchmarks/peers.sh include.
#
#   benchmarks/audio_instructions.sh                 # 20 s of stereo 44.1 kHz noise
#   SECONDS_OF_AUDIO=5 KORVEX=/other/korvex benchmarks/audio_instructions.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/default}"
korvex="${KORVEX:-$build/bin/korvex}"
if [ -z "${KORVEX:-}" ]; then
    cmake --preset default -S "$root" >/dev/null
    cmake --build "$build" --target korvex >/dev/null
fi
for tool in valgrind callgrind_annotate sox flac oggenc opusenc; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool not installed"; exit 0; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/kxinstr.XXXXXX")"
trap 'rm -rf "$work"' EXIT
wav="$work/music.wav"
sox -V1 -n -r 44100 -c 2 -b 16 "$wav" synth "${SECONDS_OF_AUDIO:-20}" pinknoise vol 0.4

# Prints the instruction total of one command, then its objects from largest down.
count() {
    local name="$1"
    shift
    valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$@" >/dev/null 2>&1
    callgrind_annotate --inclusive=no --threshold=100 "$work/$name.out" 2>/dev/null | python3 -c '
import collections, re, sys
per = collections.Counter()
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+.*\[(.*)\]\s*$", line)
    if m:
        per[m.group(2).rsplit("/", 1)[-1]] += int(m.group(1).replace(",", ""))
name = sys.argv[1]
print(f"{name:<14} {sum(per.values()) / 1e6:9.1f} M  " +
      ", ".join(f"{k} {v / 1e6:.1f}" for k, v in per.most_common() if v >= 1e5))
' "$name"
}

k=("$korvex" -nostdin -nostats -loglevel error -y -i "$wav")
echo "instructions, millions, for ${SECONDS_OF_AUDIO:-20} s of audio"
count "ours flac" "${k[@]}" -c:a flac -compression_level 5 "$work/k.flac"
count "flac -5" flac -s -f -5 -o "$work/p.flac" "$wav"
count "ours vorbis" "${k[@]}" -c:a libvorbis -q:a 3 "$work/k.ogg"
count "oggenc -q 3" oggenc -Q -q 3 -o "$work/p.ogg" "$wav"
count "ours opus" "${k[@]}" -c:a libopus -b:a 96k "$work/k.opus"
count "opusenc" opusenc --quiet --bitrate 96 "$wav" "$work/p.opus"
