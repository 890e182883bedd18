#!/usr/bin/env bash
# Runs each speed and memory job of the suite side by side with the tool users compare it
# with, on the same generated files in one run, and prints the ratio of each pair:
#   - stream copy of a large WAV file against cp;
#   - 48 kHz -> 44.1 kHz stereo s16 resampling, CPU time against sox at its default quality;
#   - peak memory of 1080p yuv420p -> rgb24 over 300 frames against what the queues must hold;
#   - the three effect plug-ins on one 1080p frame against their goals and a frame memcpy.
# Runs alternate (tool, peer, tool, peer, ...) and medians are compared, so that a busy
# machine slows both sides alike; the ratios are what to read, not the absolute times.
#
#   benchmarks/peers.sh                 # full sizes (about 1.3 GB of scratch files)
#   COPY_MB=256 RESAMPLE_S=120 benchmarks/peers.sh    # quicker
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/default}"
cmake --preset default -S "$root" -DKX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target korvex bench_plugins >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kxpeers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export KX_BIN="$build/bin" KX_WORK="$work" COPY_MB="${COPY_MB:-1024}" RESAMPLE_S="${RESAMPLE_S:-600}" RUNS="${RUNS:-3}"

python3 - <<'PY'
import json, os, resource, statistics, subprocess, time

bin_dir, work = os.environ["KX_BIN"], os.environ["KX_WORK"]
runs = int(os.environ["RUNS"])
korvex = [os.path.join(bin_dir, "korvex"), "-nostdin", "-nostats", "-loglevel", "error", "-y"]


def run(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident kilobytes of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')[-400:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss


def paired(tool, peer):
    """Median wall and CPU seconds of tool and peer over alternating runs."""
    t, p = [], []
    for _ in range(runs):
        t.append(run(tool))
        p.append(run(peer))
    med = lambda xs, i: statistics.median(x[i] for x in xs)
    return (med(t, 0), med(t, 1)), (med(p, 0), med(p, 1))


rows = []

# Stream copy against cp.
big = os.path.join(work, "big.wav")
seconds = int(os.environ["COPY_MB"]) * 1024 * 1024 // (48000 * 4)
subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16", big, "synth", str(seconds), "sine", "440", "vol", "0.5"], check=True)
(kw, _), (cw, _) = paired(korvex + ["-i", big, "-c", "copy", os.path.join(work, "copy.wav")],
                          ["cp", big, os.path.join(work, "cp.wav")])
rows.append((f"WAV stream copy, {os.environ['COPY_MB']} MB, wall time vs cp", kw, cw, "<= 1.5"))
os.remove(big)

# Resampling against sox at its default quality.
src = os.path.join(work, "r48.wav")
subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16", src, "synth", os.environ["RESAMPLE_S"], "sine", "440", "sine", "1000", "vol", "0.5"], check=True)
(kw, kc), (sw, sc) = paired(korvex + ["-i", src, "-ar", "44100", os.path.join(work, "k441.wav")],
                            ["sox", "-V1", src, "-r", "44100", os.path.join(work, "s441.wav")])
rows.append((f"48 -> 44.1 kHz s16 stereo, {os.environ['RESAMPLE_S']} s, CPU time vs sox", kc, sc, "<= 1.0"))
rows.append((f"48 -> 44.1 kHz s16 stereo, {os.environ['RESAMPLE_S']} s, wall time vs sox", kw, sw, "< 1.0"))

# Peak memory of 1080p yuv420p -> rgb24 against the queue budgets: 8 packets before the
# decoder and before the muxer, 2 frames before the filter graph and the encoder, and one
# frame in flight in each of the demuxer, decoder, filter (input and output), encoder and
# muxer, plus the program itself (measured on a one-frame run).
clip = os.path.join(work, "clip.y4m")
subprocess.run(korvex + ["-f", "ltqfi", "-i", "testsrc=size=1920x1080:rate=25:duration=2", "-pix_fmt", "yuv420p", clip], check=True)
yuv, rgb = 1920 * 1080 * 3 // 2, 1920 * 1080 * 3
base_kb = run(korvex + ["-i", clip, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "null", "-"])[2]
bound_kb = base_kb + (8 * yuv + 2 * yuv + 2 * rgb + 8 * rgb + 3 * yuv + 3 * rgb) // 1024
peak_kb = run(korvex + ["-stream_loop", "5", "-i", clip, "-pix_fmt", "rgb24", "-f", "rawvideo", os.devnull])[2]
rows.append(("300 frames 1080p yuv420p -> rgb24, peak RSS (MB) vs queue bound", peak_kb / 1024, bound_kb / 1024, "<= 1.0"))

# Plug-ins: one 1080p frame, against their goals and against a frame memcpy.
out = subprocess.run([os.path.join(bin_dir, "bench_plugins"), "--benchmark_format=json",
                      "--benchmark_repetitions=" + str(max(runs, 3)), "--benchmark_report_aggregates_only=true",
                      "--benchmark_enable_random_interleaving=true"], check=True, capture_output=True, text=True).stdout
median = {b["run_name"]: b["real_time"] / 1e6 for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}
goals = {"vortexwarp0r_whirl_pinch": 10, "timestrip0r_stargate": 3, "timestrip0r_scan_vertical": 1,
         "chromalag0r_smooth": 0.6, "chromalag0r_simple": 0.6}
for name, goal in goals.items():
    rows.append((f"{name}, 1080p frame (ms) vs goal {goal} ms", median[name], goal, "<= 1.0"))
    rows.append((f"{name}, 1080p frame vs frame memcpy", median[name], median["memcpy_frame"], "(for reference)"))

width = max(len(r[0]) for r in rows)
print(f"{'job':<{width}}  {'suite':>10}  {'peer':>10}  {'ratio':>7}  goal")
for name, mine, peer, goal in rows:
    print(f"{name:<{width}}  {mine:10.3f}  {peer:10.3f}  {mine / peer:7.2f}  {goal}")
PY
