"""What checking an upload's structure costs the host, per type: a WebM, an
MP4, a GIF and an uncompressed PNG of about the same size (ffmpeg makes the
recordings: 1920x1080, 30 fps), each uploaded to the embedded storage in
interleaved rounds. Prints the median wall time of an upload and the host's
own CPU time per upload (user + system from /proc, which other work on a
shared machine disturbs less), the checks alone (media_check_bench, when
built beside the host), and the host's anonymous memory after the rounds: the check reads the received file through a mapping and holds no
copy, so it should not grow with the upload's size.

usage: media_upload.py VOREL_HOST_BIN [ROUNDS] [SECONDS_OF_VIDEO]"""
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

here = pathlib.Path(__file__).resolve().parent
binary = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
seconds = sys.argv[3] if len(sys.argv) > 3 else "6"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1920x1080:rate=30:duration={seconds}", *args], check=True, timeout=600)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    return int(next(line.split()[1] for line in open(f"/proc/{pid}/status") if line.startswith(key)))


with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    ffmpeg("-c:v", "libvpx", "-b:v", "20M", "-deadline", "realtime", "-cpu-used", "8", str(work / "clip.webm"))
    ffmpeg("-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M", "-pix_fmt", "yuv420p", str(work / "clip.mp4"))
    ffmpeg("-t", "1", "-vf", "fps=10,split[a][b];[a]palettegen[p];[b][p]paletteuse", str(work / "clip.gif"))
    size = (work / "clip.webm").stat().st_size
    side = int((size / 3) ** 0.5)
    subprocess.run([sys.executable, str(here / "make_png.py"), str(side), str(side), str(work / "big.png")], check=True)
    bodies = {
        "video/webm": ((work / "clip.webm").read_bytes(), 1920, 1080),
        "video/mp4": ((work / "clip.mp4").read_bytes(), 1920, 1080),
        "image/gif": ((work / "clip.gif").read_bytes(), 1920, 1080),
        "image/png": ((work / "big.png").read_bytes(), side, side),
    }
    # The checks alone, where the build made their benchmark.
    checker = next((p for p in (pathlib.Path(binary).parent / "host" / "media_check_bench",
                                pathlib.Path(binary).parent / "media_check_bench") if p.exists()), None)
    if checker:
        print("the structure check alone (median of 21):")
        print(subprocess.run([str(checker), *(str(work / n) for n in ("clip.webm", "clip.mp4", "clip.gif", "big.png"))],
                             capture_output=True, text=True, check=True, timeout=300).stdout, end="")
    limit = str(max(len(b) for b, _, _ in bodies.values()) + 1)
    env = dict(os.environ, VOREL_HOST_LISTEN="127.0.0.1:0", VOREL_HOST_ACCESS_LOG="off",
               VOREL_HOST_DATA_DIR=str(work / "data"), VOREL_HOST_MAX_UPLOAD_BYTES=limit)
    token = subprocess.run([binary, "token", "create", "bench"], env=env, capture_output=True, text=True,
                           check=True, timeout=30).stdout.strip()
    proc = subprocess.Popen([binary, "serve"], env=env, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.search(r":(\d+),", proc.stderr.readline()).group(1))
        anon_before = status_kb(proc.pid, "RssAnon")
        walls = {t: [] for t in bodies}
        cpus = {t: [] for t in bodies}
        for _ in range(rounds):
            for ctype, (body, w, h) in bodies.items():
                req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/upload", data=body, method="POST",
                                             headers={"authorization": f"Bearer {token}", "content-type": ctype,
                                                      "x-image-width": str(w), "x-image-height": str(h)})
                cpu = cpu_seconds(proc.pid)
                started = time.monotonic()
                with urllib.request.urlopen(req, timeout=120) as r:
                    json.loads(r.read())
                walls[ctype].append(time.monotonic() - started)
                cpus[ctype].append(cpu_seconds(proc.pid) - cpu)
        print(f"load average {os.getloadavg()[0]:.1f}; {rounds} rounds; medians")
        print(f"{'type':<11} {'MB':>6} {'upload ms':>10} {'host CPU ms':>12} {'CPU ms/MB':>10}")
        for ctype, (body, _, _) in bodies.items():
            mb = len(body) / 1e6
            cpu_ms = statistics.median(cpus[ctype]) * 1000
            print(f"{ctype:<11} {mb:6.2f} {statistics.median(walls[ctype]) * 1000:10.1f} {cpu_ms:12.1f} "
                  f"{cpu_ms / mb:10.2f}")
        print(f"host anonymous memory: {anon_before} kB at start, {status_kb(proc.pid, 'RssAnon')} kB after")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
