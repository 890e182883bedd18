#!/usr/bin/env bash
# Runs each speed and memory job of the suite side by side with the tool users compare it
# with, on the same generated files in one run, and prints the ratio of each pair with its
# goal:
#   - the framework's frei0r host against GStreamer's frei0r element, same plug-in file;
#   - FLAC, Vorbis and Opus encoding against flac -5, oggenc and opusenc (CPU time), VP9
#     decoding against GStreamer's vp9dec (CPU time);
#   - stream copy to WAV, Matroska and MP4 against cp;
#   - peak memory of 1080p scaling and rgb24 conversion against GStreamer, of resampling
#     against sox, and of a long rgb24 conversion against what the queues must hold;
#   - 48 kHz -> 44.1 kHz resampling against sox;
#   - the scale filter at 4 threads against 1 (frames per second in a filter graph);
#   - the three effect plug-ins on one 1080p frame against their goals and a frame memcpy.
# Runs alternate (tool, peer, tool, peer, ...) and medians are compared, so that a busy
# machine slows both sides alike; the ratios are what to read, not the absolute times. The
# load average is printed before and after. A peer that is not installed is skipped with a
# message. Scratch files go to TMPDIR (use a tmpfs such as /dev/shm for the copy jobs).
#
#   benchmarks/peers.sh                          # every job, full sizes (about 1.5 GB of scratch)
#   JOBS=copy,memory benchmarks/peers.sh         # some of: frei0r audio vp9 copy memory resample threads plugins
#   COPY_MB=256 RESAMPLE_S=120 RUNS=3 benchmarks/peers.sh    # quicker
#   KORVEX=/path/to/other/korvex JOBS=memory benchmarks/peers.sh  # another build's tool
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/default}"
cmake --preset default -S "$root" -DKX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target korvex plyth vortexwarp0r bench_plugins bench_scale_resample >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/kxpeers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export KX_BUILD="$build" KX_WORK="$work" COPY_MB="${COPY_MB:-1024}" MKV_MB="${MKV_MB:-240}" \
       RESAMPLE_S="${RESAMPLE_S:-600}" RUNS="${RUNS:-5}" \
       JOBS="${JOBS:-frei0r,audio,vp9,copy,memory,resample,threads,plugins}"

python3 - <<'PY'
import json, os, shutil, statistics, subprocess, tempfile, time

build, work = os.environ["KX_BUILD"], os.environ["KX_WORK"]
bin_dir = os.path.join(build, "bin")
runs = int(os.environ["RUNS"])
jobs = set(os.environ["JOBS"].split(","))
korvex = [os.environ.get("KORVEX") or os.path.join(bin_dir, "korvex"), "-nostdin", "-nostats", "-loglevel", "error", "-y"]
rows = []


def run(cmd, env=None):
    """Wall seconds, CPU seconds (user + system) and peak resident kilobytes of one command.

    The peak comes from /usr/bin/time: a child forked from this script starts with the
    script's own resident size, which the kernel counts in the child's peak, so small tools
    would all look as large as the interpreter."""
    start = time.perf_counter()
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as peak:
        timed = ["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd if os.path.exists("/usr/bin/time") else cmd
        proc = subprocess.Popen(timed, stdout=subprocess.DEVNULL, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err.seek(0)
            raise SystemExit(f"{cmd[0]} failed ({code}): {err.read().decode(errors='replace')[-400:]}")
        lines = peak.read().split()
        maxrss = int(lines[-1]) if timed is not cmd and lines else usage.ru_maxrss
    cpu = usage.ru_utime + usage.ru_stime
    return wall, cpu, maxrss


def paired(tool, peer, env=None):
    """Medians of wall seconds, CPU seconds and peak RSS of tool and peer over alternating runs."""
    t, p = [], []
    for _ in range(runs):
        t.append(run(tool, env))
        p.append(run(peer, env))
    med = lambda xs: tuple(statistics.median(x[i] for x in xs) for i in range(3))
    return med(t), med(p)


def have(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed", flush=True)
    return not missing


def have_gst(*elements):
    if not have("gst-launch-1.0", "gst-inspect-1.0"):
        return False
    missing = [e for e in elements
               if subprocess.run(["gst-inspect-1.0", e], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode]
    if missing:
        print(f"skipped: GStreamer elements {', '.join(missing)} not installed", flush=True)
    return not missing


def scratch(name):
    return os.path.join(work, name)


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


print(f"load average at start: {load()} ({os.cpu_count()} processors)", flush=True)

if "frei0r" in jobs and have_gst("y4mdec", "videoconvert"):
    # 720p at 25 frames per second through the whirl plug-in, each host given the same file.
    plugins = os.path.join(build, "plugins")
    env = dict(os.environ, FREI0R_PATH=plugins)
    clip = scratch("v720.y4m")
    subprocess.run(korvex + ["-f", "ltqfi", "-i", "testsrc=size=1280x720:rate=25:duration=10", "-pix_fmt", "yuv420p", clip],
                   check=True)
    element = "frei0r-filter-vortexwarp"
    if subprocess.run(["gst-inspect-1.0", element], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        print(f"skipped: GStreamer's frei0r element does not load {element}", flush=True)
    else:
        plyth = [os.path.join(bin_dir, "plyth"), "-repository", plugins, "-profile", "hd720_25", "tqformat:" + clip,
                 "-filter", "frei0r.vortexwarp0r", "Whirl=0.75", "Pinch=0.6", "-consumer", "rawvideo:/dev/null", "real_time=0"]
        gst = ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "y4mdec", "!", "videoconvert", "!",
               element, "whirl=0.75", "pinch=0.6", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
               "fakesink", "sync=false"]
        (pw, _, _), (gw, _, _) = paired(plyth, gst, env)
        rows.append(("frei0r whirl+pinch, 720p 250 frames, wall time vs GStreamer's frei0r", pw, gw, "<= 1.05"))
    os.remove(clip)

if "audio" in jobs:
    wav = scratch("music.wav")
    # Two minutes of stereo noise shaped like music: the encoders do their full work on it.
    subprocess.run(["sox", "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "120", "pinknoise",
                    "vol", "0.4"], check=True)
    encoders = [
        ("flac", ["-c:a", "flac", "-compression_level", "5", scratch("k.flac")],
         ["flac", "-s", "-f", "-5", "-o", scratch("p.flac"), wav], "FLAC level 5 vs flac -5"),
        ("oggenc", ["-c:a", "libvorbis", "-q:a", "3", scratch("k.ogg")],
         ["oggenc", "-Q", "-q", "3", "-o", scratch("p.ogg"), wav], "Vorbis q3 vs oggenc -q 3"),
        ("opusenc", ["-c:a", "libopus", "-b:a", "96k", scratch("k.opus")],
         ["opusenc", "--quiet", "--bitrate", "96", wav, scratch("p.opus")], "Opus 96 kb/s vs opusenc"),
    ]
    for peer, args, peer_cmd, name in encoders:
        if have(peer):
            (_, kc, _), (_, pc, _) = paired(korvex + ["-i", wav] + args, peer_cmd)
            rows.append((f"{name}, 120 s stereo, CPU time", kc, pc, "<= 1.05"))
    os.remove(wav)

if "vp9" in jobs and have_gst("matroskademux", "vp9dec"):
    webm = scratch("v.webm")
    subprocess.run(korvex + ["-f", "ltqfi", "-i", "testsrc=size=1280x720:rate=25:duration=20", "-c:v", "libvpx-vp9",
                             "-b:v", "3M", "-deadline", "realtime", "-cpu-used", "8", webm], check=True)
    (_, kc, _), (_, gc, _) = paired(korvex + ["-threads", "1", "-i", webm, "-f", "null", "-"],
                                    ["gst-launch-1.0", "-q", "filesrc", "location=" + webm, "!", "matroskademux", "!",
                                     "vp9dec", "threads=1", "!", "fakesink", "sync=false"])
    rows.append(("VP9 720p decode, one thread each, CPU time vs GStreamer's vp9dec", kc, gc, "<= 1.05"))
    os.remove(webm)

if "copy" in jobs:
    big = scratch("big.wav")
    seconds = int(os.environ["COPY_MB"]) * 1024 * 1024 // (48000 * 4)
    subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16", big, "synth", str(seconds), "sine", "440",
                    "vol", "0.5"], check=True)
    (kw, kc, _), (cw, cc, _) = paired(korvex + ["-i", big, "-c", "copy", scratch("copy.wav")], ["cp", big, scratch("cp.wav")])
    rows.append((f"WAV -> WAV stream copy, {os.environ['COPY_MB']} MB, wall time vs cp", kw, cw, "<= 1.25"))
    rows.append((f"WAV -> WAV stream copy, {os.environ['COPY_MB']} MB, CPU time vs cp", kc, cc, "(for reference)"))
    for f in (big, scratch("copy.wav"), scratch("cp.wav")):
        os.remove(f)
    # Lossless H.264 of noise (large packets, as a high-rate camera file has; a test pattern
    # would compress to a file so small that start-up is all a copy measures) with Opus
    # beside it. Noise at this setting codes to about 1.6 times its raw size.
    mkv, mp4, noise = scratch("in.mkv"), scratch("in.mp4"), scratch("noise.yuv")
    frame = 640 * 360 * 3 // 2
    frames = max(25, int(int(os.environ["MKV_MB"]) * 1e6 / 1.6 / frame))
    with open(noise, "wb") as f:
        for _ in range(frames):
            f.write(os.urandom(frame))
    subprocess.run(korvex + ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", "640x360", "-framerate", "25",
                             "-i", noise, "-f", "ltqfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={frames / 25}",
                             "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-c:a", "libopus", "-b:a", "128k",
                             "-shortest", mkv], check=True)
    os.remove(noise)
    subprocess.run(korvex + ["-i", mkv, "-c", "copy", mp4], check=True)
    size = os.path.getsize(mkv) / 1e6
    for src, dst, name in ((mkv, "out.mkv", "Matroska -> Matroska"), (mp4, "out.mkv", "MP4 -> Matroska"),
                           (mkv, "out.mp4", "Matroska -> MP4"), (mp4, "out.mp4", "MP4 -> MP4")):
        (kw, kc, _), (cw, cc, _) = paired(korvex + ["-i", src, "-c", "copy", scratch(dst)], ["cp", src, scratch("cp.bin")])
        rows.append((f"{name} stream copy, H.264+Opus {size:.0f} MB, wall time vs cp", kw, cw, "<= 1.25"))
        rows.append((f"{name} stream copy, H.264+Opus {size:.0f} MB, CPU time vs cp", kc, cc, "(for reference)"))
    for f in (mkv, mp4, scratch("out.mkv"), scratch("out.mp4"), scratch("cp.bin")):
        os.remove(f)

if "memory" in jobs:
    # 50 frames of 1080p, read several times over by the suite for the long run.
    clip = scratch("clip.y4m")
    subprocess.run(korvex + ["-f", "ltqfi", "-i", "testsrc=size=1920x1080:rate=25:duration=2", "-pix_fmt", "yuv420p", clip],
                   check=True)
    if have_gst("y4mdec", "videoscale", "videoconvert"):
        gst_in = ["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "y4mdec", "!"]
        gst_out = ["!", "filesink", "location=" + os.devnull]
        pairs = (
            (["-vf", "scale=1280:720:flags=bicubic"], ["videoscale", "method=catrom", "!", "video/x-raw,width=1280,height=720"],
             "1080p -> 720p scaling"),
            (["-pix_fmt", "rgb24"], ["videoconvert", "!", "video/x-raw,format=RGB"], "1080p yuv420p -> rgb24"),
        )
        for args, elements, name in pairs:
            (kw, _, km), (gw, _, gm) = paired(korvex + ["-i", clip] + args + ["-f", "rawvideo", os.devnull], gst_in + elements + gst_out)
            rows.append((f"{name}, peak RSS (MB) vs GStreamer", km / 1024, gm / 1024, "<= 1.5"))
            rows.append((f"{name}, wall time vs GStreamer", kw, gw, "(for reference)"))
    # Peak memory of a long conversion against the queue budgets: their byte budgets let one
    # raw 1080p picture wait before the decoder, the filter graph, the encoder and the
    # muxer, and one is in flight in each of the demuxer, decoder, filter (input and
    # output), encoder and muxer, plus the program itself (measured on a one-frame run).
    yuv, rgb = 1920 * 1080 * 3 // 2, 1920 * 1080 * 3
    base_kb = run(korvex + ["-i", clip, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "null", "-"])[2]
    bound_kb = base_kb + (2 * yuv + 2 * rgb + 3 * yuv + 3 * rgb) // 1024
    peak_kb = run(korvex + ["-stream_loop", "5", "-i", clip, "-pix_fmt", "rgb24", "-f", "rawvideo", os.devnull])[2]
    rows.append(("300 frames 1080p yuv420p -> rgb24, peak RSS (MB) vs queue bound", peak_kb / 1024, bound_kb / 1024, "<= 1.0"))
    os.remove(clip)
    if have("sox"):
        src = scratch("m48.wav")
        subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16", src, "synth", "60", "sine", "440",
                        "vol", "0.5"], check=True)
        (_, _, km), (_, _, sm) = paired(korvex + ["-i", src, "-ar", "44100", scratch("k441.wav")],
                                        ["sox", "-V1", src, "-r", "44100", scratch("s441.wav")])
        rows.append(("48 -> 44.1 kHz resampling, peak RSS (MB) vs sox", km / 1024, sm / 1024, "(for reference)"))
        os.remove(src)

if "resample" in jobs and have("sox"):
    src = scratch("r48.wav")
    subprocess.run(["sox", "-V1", "-n", "-r", "48000", "-c", "2", "-b", "16", src, "synth", os.environ["RESAMPLE_S"], "sine",
                    "440", "sine", "1000", "vol", "0.5"], check=True)
    (kw, kc, _), (sw, sc, _) = paired(korvex + ["-i", src, "-ar", "44100", scratch("k441.wav")],
                                      ["sox", "-V1", src, "-r", "44100", scratch("s441.wav")])
    rows.append((f"48 -> 44.1 kHz s16 stereo, {os.environ['RESAMPLE_S']} s, CPU time vs sox", kc, sc, "<= 1.0"))
    rows.append((f"48 -> 44.1 kHz s16 stereo, {os.environ['RESAMPLE_S']} s, wall time vs sox", kw, sw, "< 1.0"))
    for f in (src, scratch("k441.wav"), scratch("s441.wav")):
        os.remove(f)

if "threads" in jobs:
    # Frames per second of the scale filter in a graph, by thread count; the ratio is the
    # speed-up, so above the goal is better here.
    out = subprocess.run([os.path.join(bin_dir, "bench_scale_resample"), "--benchmark_format=json",
                          "--benchmark_filter=BM_ScaleFilter1080pTo720pBicubicThreads/(1|4)/",
                          "--benchmark_repetitions=" + str(max(runs, 3)), "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    ms = {b["run_name"].split("/")[1]: b["real_time"] for b in json.loads(out)["benchmarks"]
          if b.get("aggregate_name") == "median"}
    rows.append(("1080p -> 720p bicubic scale filter, 1 thread vs 4 threads (ms per frame; speed-up)", ms["1"], ms["4"],
                 ">= 2.5"))

if "plugins" in jobs:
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

print(f"load average at end: {load()}")
if rows:
    width = max(len(r[0]) for r in rows)
    print(f"{'job':<{width}}  {'suite':>10}  {'peer':>10}  {'ratio':>7}  goal")
    for name, mine, peer, goal in rows:
        print(f"{name:<{width}}  {mine:10.3f}  {peer:10.3f}  {mine / peer:7.2f}  {goal}")
PY
