#!/usr/bin/env python3
"""Screen recording: ours against `ffmpeg -f x11grab` with the same codec and
settings, run by run in turn (A B, B A, ...) on the same private desktop.

  bench/compare_recording.py [--build DIR] [--runs N] [--seconds S] [--size WxH]
      (defaults: build/release, 5 runs, 10 s, 1920x1080)

The desktop is bench/scene.sh's (text, a photograph, a gradient) with a window
that changes every frame (tests/record's pattern window, 640x360); the whole
screen is recorded at 30 fps (WebM: VP9, MP4: H.264) with the pointer left
out. For each run: CPU time of the whole process (user + system, start-up
included) per second of the file, frames in the file (ffprobe) against the
frames due, and the file's size. ffmpeg runs with `-fps_mode passthrough` so
that a frame it could not grab or encode in time is missing from its file too,
as it is from ours.

GIF: both encoders get the same clip, a lossless 15 fps capture of an
800x600 region holding part of the photograph and the changing window;
ffmpeg makes its GIF in two passes (palettegen, then paletteuse, both at
their defaults); ours is our GIF encoder fed the same frames. Size and SSIM
against the lossless clip. Our live GIF recording of the region is timed too.

With --gstreamer, the same encoders also run through GStreamer (ximagesrc,
videoconvert, vp9enc/x264enc with the same settings), which is how the media
stack was chosen. GStreamer's ximagesrc never skips a frame: when it falls
behind, the file's timestamps stretch, and that shows as missing frames too.

Records (recording.tsv) and the report (recording.txt) go to BENCH_RESULTS
(default: a new /tmp/vorel-bench-recording.* folder).
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
FPS = 30
GIF_FPS = 15
GIF_REGION = (1100, 380, 800, 600)
PATTERN_RECT = (1240, 500, 640, 360)

# The same encoder settings as src/platform/linux/record/av_encoder.cpp, as ffmpeg options.
CODECS = {
    "webm": ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-crf", "30",
             "-b:v", "6M", "-lag-in-frames", "0", "-threads", "2", "-g", str(2 * FPS), "-pix_fmt", "yuv420p"],
    "mp4": ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-g", str(2 * FPS), "-pix_fmt", "yuv420p"],
}


# The same settings through GStreamer's own elements, for the choice of media stack.
GST_ENCODERS = {
    "webm": "vp9enc deadline=1 cpu-used=8 row-mt=true end-usage=cq cq-level=30 target-bitrate=6000000 "
            "lag-in-frames=0 threads=2 keyframe-max-dist=60 ! webmmux",
    "mp4": "x264enc speed-preset=ultrafast pass=qual quantizer=23 key-int-max=60 ! mp4mux",
}


def load():
    return open("/proc/loadavg").read().split()[:3]


def timed(cmd, timeout):
    """Runs cmd; returns (returncode, cpu seconds of it and its children, wall seconds, stderr)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        rc, stdout, stderr = out.returncode, out.stdout, out.stderr
    except subprocess.TimeoutExpired as e:
        rc, stdout, stderr = 124, "", f"timed out: {e}"
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return rc, cpu, time.monotonic() - t0, stdout, stderr


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames,width,height:format=duration", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=120)
    info = json.loads(out.stdout or "{}")
    if not info.get("streams"):
        return None
    return int(info["streams"][0]["nb_read_frames"]), float(info["format"]["duration"])


def ssim(path, reference, size):
    w, h = size
    out = subprocess.run(["ffmpeg", "-v", "info", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "bgr0", "-s",
                          f"{w}x{h}", "-r", str(GIF_FPS), "-i", str(reference), "-lavfi",
                          "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]ssim", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=600)
    m = re.search(r"All:([0-9.]+)", out.stderr)
    return float(m.group(1)) if m else None


class Records:
    def __init__(self, folder):
        self.path = folder / "recording.tsv"
        self.rows = []

    def add(self, case, tool, run, **fields):
        row = {"case": case, "tool": tool, "run": run, **fields}
        self.rows.append(row)
        with open(self.path, "a") as f:
            f.write("\t".join(f"{k}={v}" for k, v in row.items()) + "\n")


def video_runs(args, records, display, work):
    w, h = args.size
    probe_bin = args.build / "vorel-record-probe"
    for fmt in ("webm", "mp4"):
        tools = {
            "ours": lambda out: [str(probe_bin), "--region", f"0,0,{w},{h}", "--format", fmt, "--fps", str(FPS),
                                 "--seconds", str(args.seconds), "--pointer", "hidden", "--folder", str(out.parent)],
            "ffmpeg": lambda out: ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
                                   str(FPS), "-video_size", f"{w}x{h}", "-i", f"{display}+0,0", "-t",
                                   str(args.seconds), "-fps_mode", "passthrough", *CODECS[fmt], str(out)],
            "gstreamer": lambda out: ["gst-launch-1.0", "-q", "-e", "ximagesrc", "use-damage=false", "show-pointer=false",
                                      f"num-buffers={args.seconds * FPS}", "!", f"video/x-raw,framerate={FPS}/1", "!",
                                      "videoconvert", "!", "video/x-raw,format=I420", "!",
                                      *GST_ENCODERS[fmt].split(), "!", "filesink", f"location={out}"],
        }
        if not args.gstreamer:
            del tools["gstreamer"]
        order = list(tools)
        for run in range(0, args.runs + 1):  # run 0 warms caches and is not recorded
            for tool in (order if run % 2 else order[::-1]):
                out = work / f"{tool}-{fmt}" / f"out.{fmt}"
                out.parent.mkdir(exist_ok=True)
                for old in out.parent.iterdir():
                    old.unlink()
                # GStreamer's source never skips a frame: a slow run lasts longer.
                limit = args.seconds * (10 if tool == "gstreamer" else 1) + 60
                rc, cpu, wall, stdout, stderr = timed(tools[tool](out), limit)
                extra = {}
                if tool == "ours" and rc == 0:
                    report = json.loads(stdout.strip().splitlines()[-1])
                    out = Path(report["file"])
                    extra = {"stop_ms": round(report["stop_to_file_ms"]), "own_dropped": report["dropped"],
                             "ticks": report["ticks"]}
                got = probe(out) if rc == 0 and out.exists() else None
                if run == 0:
                    continue
                if got is None:
                    records.add(fmt, tool, run, status="fail", note=(stderr.strip().splitlines() or ["?"])[0])
                    print(f"[{fmt}] {tool} run {run} failed", file=sys.stderr)
                    continue
                frames, duration = got
                records.add(fmt, tool, run, status="ok", cpu=round(cpu, 3), wall=round(wall, 2), frames=frames,
                            duration=duration, bytes=out.stat().st_size, load=load()[0], **extra)
                print(f"[{fmt}] {tool} run {run}: cpu {cpu:.2f} s, {frames} frames in {duration:.2f} s", file=sys.stderr)


def gif_runs(args, records, display, work):
    x, y, w, h = GIF_REGION
    probe_bin = args.build / "vorel-record-probe"
    for run in range(1, args.runs + 1):
        clip = work / "clip.bgr0"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(GIF_FPS),
                        "-video_size", f"{w}x{h}", "-i", f"{display}+{x},{y}", "-t", str(args.seconds), "-fps_mode",
                        "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr0", str(clip)], check=True,
                       timeout=args.seconds + 60)
        frames = clip.stat().st_size // (w * h * 4)
        raw_in = ["-f", "rawvideo", "-pix_fmt", "bgr0", "-s", f"{w}x{h}", "-r", str(GIF_FPS), "-i", str(clip)]
        palette = work / "palette.png"
        theirs = work / "ffmpeg.gif"
        ours = work / "ours.gif"
        steps = {
            "ffmpeg-2pass": [["ffmpeg", "-v", "error", "-y", *raw_in, "-vf", "palettegen", str(palette)],
                             ["ffmpeg", "-v", "error", "-y", *raw_in, "-i", str(palette), "-lavfi", "paletteuse",
                              str(theirs)]],
            "ours": [[str(probe_bin), "--encode", str(clip), "--size", f"{w}x{h}", "--fps", str(GIF_FPS), "--format",
                      "gif", "--out", str(ours)]],
        }
        for tool in (["ours", "ffmpeg-2pass"] if run % 2 else ["ffmpeg-2pass", "ours"]):
            out = ours if tool == "ours" else theirs
            cpu_total = 0.0
            ok = True
            for cmd in steps[tool]:
                rc, cpu, _, _, stderr = timed(cmd, 600)
                cpu_total += cpu
                ok = ok and rc == 0
            if not ok:
                records.add("gif", tool, run, status="fail", note=stderr.strip()[:200])
                continue
            records.add("gif", tool, run, status="ok", cpu=round(cpu_total, 3), frames=frames,
                        bytes=out.stat().st_size, ssim=ssim(out, clip, (w, h)), load=load()[0])
            print(f"[gif] {tool} run {run}: {out.stat().st_size} bytes", file=sys.stderr)
        clip.unlink()
        # Ours live: the recorder on the screen, 15 fps, as a user records a GIF.
        rc, cpu, _, stdout, stderr = timed([str(probe_bin), "--region", f"{x},{y},{w},{h}", "--format", "gif",
                                            "--seconds", str(args.seconds), "--pointer", "hidden", "--folder",
                                            str(work)], args.seconds + 120)
        if rc == 0:
            report = json.loads(stdout.strip().splitlines()[-1])
            got = probe(report["file"])
            records.add("gif-live", "ours", run, status="ok", cpu=round(cpu, 3), frames=got[0] if got else 0,
                        duration=got[1] if got else 0, dropped=report["dropped"], ticks=report["ticks"],
                        stop_ms=round(report["stop_to_file_ms"]), bytes=Path(report["file"]).stat().st_size)
            Path(report["file"]).unlink()
        else:
            records.add("gif-live", "ours", run, status="fail", note=stderr.strip()[:200])


def report(records, args):
    lines = [f"Screen recording, {args.size[0]}x{args.size[1]} at {FPS} fps, {args.seconds} s per run, "
             f"{args.runs} runs interleaved (medians; min-max)"]

    def med(rows, key):
        values = [r[key] for r in rows]
        return statistics.median(values), min(values), max(values)

    for fmt in ("webm", "mp4"):
        per_tool = {}
        for tool in ("ours", "ffmpeg", "gstreamer"):
            rows = [r for r in records.rows if r["case"] == fmt and r["tool"] == tool]
            ok = [r for r in rows if r["status"] == "ok"]
            failed = len(rows) - len(ok)
            if not rows:
                continue
            if not ok:
                lines.append(f"  {fmt:5} {tool:7} no successful run ({failed} failed)")
                continue
            for r in ok:
                r["cpu_per_s"] = r["cpu"] / r["duration"]
                r["cpu_per_frame"] = 1000 * r["cpu"] / max(r["frames"], 1)
                r["dropped_pct"] = max(0.0, 100.0 * (1 - r["frames"] / (r["duration"] * FPS)))
            c, cmin, cmax = med(ok, "cpu_per_s")
            f, _, _ = med(ok, "cpu_per_frame")
            d, dmin, dmax = med(ok, "dropped_pct")
            b, _, _ = med(ok, "bytes")
            per_tool[tool] = (c, failed, f)
            lines.append(f"  {fmt:5} {tool:9} CPU {c:.3f} s per recorded s ({cmin:.3f}-{cmax:.3f}), {f:.1f} ms per "
                         f"frame written, dropped {d:.1f} % ({dmin:.1f}-{dmax:.1f}), {b / 1e6:.2f} MB"
                         + (f", {failed} failed" if failed else ""))
        ours_ok = [r for r in records.rows if r["case"] == fmt and r["tool"] == "ours" and r["status"] == "ok"]
        if ours_ok and "stop_ms" in ours_ok[0]:
            lines.append(f"  {fmt:5} ours: stop to finished file {med(ours_ok, 'stop_ms')[0]:.0f} ms "
                         f"({args.seconds} s clip)")
        # With frames dropped the CPU per recorded second counts only the
        # frames each managed: the CPU per frame written is printed beside it.
        for peer in ("ffmpeg", "gstreamer"):
            if peer == "gstreamer" and peer not in per_tool:
                continue
            mine = "ours" if peer == "ffmpeg" else "gstreamer"
            if mine in per_tool and "ffmpeg" in per_tool and per_tool[mine][1] == 0 and per_tool["ffmpeg"][1] == 0:
                lines.append(f"  {fmt:5} {mine} / ffmpeg: CPU per recorded s {per_tool[mine][0] / per_tool['ffmpeg'][0]:.2f}"
                             f", CPU per frame {per_tool[mine][2] / per_tool['ffmpeg'][2]:.2f}")
            else:
                lines.append(f"  {fmt:5} no ratio {mine} / ffmpeg: a run failed")
    gif = {}
    for tool in ("ours", "ffmpeg-2pass"):
        ok = [r for r in records.rows if r["case"] == "gif" and r["tool"] == tool and r["status"] == "ok"]
        if ok:
            b, bmin, bmax = med(ok, "bytes")
            s = statistics.median([r["ssim"] or 0 for r in ok])
            c, _, _ = med(ok, "cpu")
            gif[tool] = (b, s)
            lines.append(f"  gif   {tool:12} {b / 1e6:.2f} MB ({bmin / 1e6:.2f}-{bmax / 1e6:.2f}), SSIM {s:.4f}, "
                         f"CPU {c:.2f} s for the clip")
    if len(gif) == 2:
        lines.append(f"  gif   size ours / ffmpeg two-pass = {gif['ours'][0] / gif['ffmpeg-2pass'][0]:.2f}, SSIM "
                     f"ours - ffmpeg = {gif['ours'][1] - gif['ffmpeg-2pass'][1]:+.4f}")
    live = [r for r in records.rows if r["case"] == "gif-live" and r["status"] == "ok"]
    if live:
        for r in live:
            r["cpu_per_s"] = r["cpu"] / max(r["duration"], 1e-9)
            r["dropped_pct"] = 100.0 * r["dropped"] / max(r["ticks"], 1)
        lines.append(f"  gif live (ours, {GIF_REGION[2]}x{GIF_REGION[3]} at {GIF_FPS} fps): CPU "
                     f"{med(live, 'cpu_per_s')[0]:.3f} s per recorded s, dropped {med(live, 'dropped_pct')[0]:.1f} %,"
                     f" stop to file {med(live, 'stop_ms')[0]:.0f} ms")
    loads = [float(r["load"]) for r in records.rows if "load" in r]
    if loads:
        lines.append(f"  load average during the runs: {min(loads):.1f}-{max(loads):.1f} (2 cores)")
    return "\n".join(lines)


def inside(args):
    work = Path(tempfile.mkdtemp(prefix="vorel-recording-work."))
    w, h = args.size
    subprocess.run([str(BENCH / "scene.sh"), str(w), str(h), str(work)], check=True, timeout=300)
    subprocess.run(["display", "-window", "root", str(work / "desktop.png")], timeout=60)
    display = os.environ["DISPLAY"]
    subprocess.run(["xdotool", "mousemove", str(w - 1), str(h - 1)], check=False)
    # The window names every frame it shows: into a file, so that it never
    # waits on a full pipe (a still window would make a damage-driven
    # recorder look idle).
    shown = work / "pattern.out"
    pattern = subprocess.Popen([str(args.build / "vorel-record-pattern"), "window", *map(str, PATTERN_RECT), str(FPS),
                                "100000"], stdout=open(shown, "w"))
    for _ in range(100):
        if shown.read_text().startswith("ready"):
            break
        time.sleep(0.1)
    else:
        raise SystemExit("the pattern window did not show")
    records = Records(args.results)
    try:
        video_runs(args, records, display, work)
        gif_runs(args, records, display, work)
    finally:
        pattern.kill()
    text = report(records, args)
    (args.results / "recording.txt").write_text(text + "\n")
    print(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--gstreamer", action="store_true",
                        help="also run the same encoders through GStreamer (gst-launch-1.0, ximagesrc)")
    parser.add_argument("--inside", action="store_true")
    parser.add_argument("--results", type=Path)
    args = parser.parse_args()
    args.build = args.build.resolve()
    if args.inside:
        args.size = tuple(int(v) for v in args.size.split("x"))
        return inside(args)
    results = Path(os.environ.get("BENCH_RESULTS") or tempfile.mkdtemp(prefix="vorel-bench-recording."))
    results.mkdir(parents=True, exist_ok=True)
    (results / "recording.tsv").write_text("")
    subprocess.run(["cmake", "--build", str(args.build), "--target", "vorel-record-probe", "vorel-record-pattern"],
                   check=True, stdout=sys.stderr)
    rc = subprocess.run([str(ROOT / "scripts/desktop-session"), "--screen", f"{args.size}x24", "--",
                         str(BENCH / "session.sh"), "/usr/bin/python3", __file__, "--inside", "--build", str(args.build),
                         "--runs", str(args.runs), "--seconds", str(args.seconds), "--size", args.size, "--results",
                         str(results), *(["--gstreamer"] if args.gstreamer else [])]).returncode
    print(f"(records and report: {results})")
    return rc


if __name__ == "__main__":
    sys.exit(main())
