#!/usr/bin/env python3
"""On sway or KWin (scripts/wayland-session, headless, one output per size): from the
command a desktop shortcut runs (`vorel-uploader --capture`, handed to the
running program) until our overlay has painted the frozen picture, against the
desktop portal's own screenshot call alone (one Screenshot request read into
memory: the floor any portal client pays), run by run in turn.

Nothing outside a Wayland compositor can read its screen fast enough to time an
overlay, so the program itself notes when each overlay surface first painted
its picture (VOREL_PAINT_LOG, the monotonic clock); the compositor's own time
to put that frame on the output is not counted. Prints per size the medians
with min-max and p90, the ratio ours / portal at the median and at p90
(target <= 1.25), and the load average. A failed or timed-out run is recorded
and the next one goes on.

    bench/wayland_overlay.py [build-dir] [runs] [WxH...]
        (defaults: build/release, 10 runs, 1920x1080 3840x2160)
    BENCH_COMPOSITOR=kwin runs it on KWin with KDE's portal (default: sway).

Records and report (wayland-overlay.tsv, wayland-overlay.txt) stay in
BENCH_RESULTS (default: a new /tmp/vorel-bench-wayland-overlay.* folder).
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RUN_TIMEOUT = float(os.environ.get("BENCH_RUN_TIMEOUT", "20"))


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def record(records, size, tool, run, status, ms, note=""):
    note = note.replace("\t", " ").replace("\n", " ")
    with open(records, "a") as f:
        f.write(f"{size}\toverlay\t{tool}\t{run}\t{status}\t{ms:.1f}\t0\t{note}\n")


def painted(log):
    try:
        return [int(line) for line in log.read_text().split()]
    except FileNotFoundError:
        return []


def ours_once(binary, log, surfaces):
    """Milliseconds from the command to the last surface painted, or an error."""
    before = len(painted(log))
    start = time.monotonic_ns() // 1000
    subprocess.run([binary, "--capture"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    deadline = time.monotonic() + RUN_TIMEOUT
    while time.monotonic() < deadline:
        lines = painted(log)
        if len(lines) >= before + surfaces:
            return (lines[before + surfaces - 1] - start) / 1000.0, None
        time.sleep(0.002)
    return None, "timeout"


def close_overlay(build):
    if os.environ.get("VOREL_COMPOSITOR") == "kwin":
        # wtype's virtual keyboard does not reach KWin; its own fake input does.
        subprocess.run([str(build / "tests" / "kwin-keys"), "Escape"], check=False)
    else:
        subprocess.run(["wtype", "-k", "Escape"], check=False)
    time.sleep(1.0)


def inside(build, runs, size, results):
    records = results / "wayland-overlay.tsv"
    work = Path(tempfile.mkdtemp(prefix="vorel-wl-overlay."))
    log = work / "paint.log"
    subprocess.run("printf tok | secret-tool store --label=x service Vorel-screenshot username api-token",
                   shell=True, check=True)
    env = dict(os.environ, VOREL_PAINT_LOG=str(log))
    binary = str(build / "vorel-uploader")
    if os.environ.get("VOREL_COMPOSITOR") == "kwin":
        # As installed: the package's hidden entry lets KWin serve the program its screenshots.
        template = ROOT / "packaging" / "app.vorel.ScreenshotUploader.ScreenAccess.desktop.in"
        apps = Path(os.environ["XDG_DATA_HOME"]) / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / template.name.removesuffix(".in")).write_text(
            template.read_text().replace("@VOREL_PROGRAM_PATH@", str((build / "program" / "vorel-uploader").resolve())))
    portal = [str(build / "bench" / "portal_bench"), "--once"]
    ours = subprocess.Popen([binary], env=env, stdout=open(work / "ours.log", "w"), stderr=subprocess.STDOUT)
    surfaces = max(1, len(os.environ.get("VOREL_WAYLAND_OUTPUTS", "").split()))
    try:
        time.sleep(6)  # the pages load; the first capture is a calibration
        if ours.poll() is not None:
            for r in range(1, runs + 1):
                record(records, size, "ours", r, "fail", 0, "our program exited at start")
            return
        ours_once(binary, log, surfaces)
        close_overlay(build)
        load_before = load()
        for r in range(1, runs + 1):
            # Ours first in odd runs, the portal first in even ones.
            for tool in (("ours", "portal") if r % 2 else ("portal", "ours")):
                if tool == "ours":
                    ms, error = ours_once(binary, log, surfaces)
                    if error:
                        record(records, size, "ours", r, "timeout", 0, error)
                    else:
                        record(records, size, "ours", r, "ok", ms)
                    close_overlay(build)
                else:
                    try:
                        done = subprocess.run(portal, capture_output=True, text=True, timeout=RUN_TIMEOUT)
                        if done.returncode == 0:
                            record(records, size, "portal", r, "ok", float(done.stdout.strip()))
                        else:
                            record(records, size, "portal", r, "fail", 0, done.stderr.strip()[:200])
                    except subprocess.TimeoutExpired:
                        record(records, size, "portal", r, "timeout", 0)
                    time.sleep(0.3)
        load_after = load()
    finally:
        ours.terminate()
        ours.wait(timeout=10)
    report = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "stats.py"), "--records", str(records), "--size", size,
         "--case", "overlay", "--no-bytes",
         "--title", "From `vorel-uploader --capture` to the overlay painted, against the portal's screenshot alone (ms)",
         "--ratio", "portal:time:1.25", "--ratio", "portal:p90:1.25", "--load", f"{load_before} / {load_after}"],
        capture_output=True, text=True)
    with open(results / "wayland-overlay.txt", "a") as f:
        f.write(report.stdout + report.stderr)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        build, runs, size, results = Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4], Path(sys.argv[5])
        os.environ["BENCH_SIZE"] = size
        inside(build, runs, size, results)
        return 0
    args = sys.argv[1:]
    build = Path(args[0] if args else ROOT / "build" / "release").resolve()
    runs = int(args[1]) if len(args) > 1 else 10
    sizes = args[2:] or ["1920x1080", "3840x2160"]
    compositor = os.environ.get("BENCH_COMPOSITOR", "sway")
    targets = ["vorel-uploader", "portal_bench"] + (["kwin-keys"] if compositor == "kwin" else [])
    subprocess.run(["cmake", "--build", str(build), "--target", *targets], check=True, stdout=sys.stderr)
    if os.environ.get("BENCH_RESULTS"):
        results = Path(os.environ["BENCH_RESULTS"])
        results.mkdir(parents=True, exist_ok=True)
    else:
        results = Path(tempfile.mkdtemp(prefix=f"vorel-bench-wayland-overlay.{time.strftime('%Y%m%d-%H%M%S')}."))
    status = 0
    for size in sizes:
        done = subprocess.run([str(ROOT / "scripts" / "wayland-session"), "--compositor", compositor, "--output", size, "--",
                               sys.executable, str(Path(__file__).resolve()), "--inside", str(build), str(runs),
                               size, str(results)])
        if done.returncode != 0:
            with open(results / "wayland-overlay.txt", "a") as f:
                f.write(f"[{size}] the session failed; its runs so far are in wayland-overlay.tsv\n")
            status = 1
    print(f"\n=== wayland_overlay: {runs} runs, sizes {' '.join(sizes)} (records and report: {results})")
    print((results / "wayland-overlay.txt").read_text() if (results / "wayland-overlay.txt").exists() else "")
    return status


if __name__ == "__main__":
    sys.exit(main())
