"""A hot 500 KB image from the scale-out storage (PostgreSQL + radosgw, as
host/tests/services.py starts them) against the same image from the embedded
storage, wrk -t2 -c16, rounds interleaved; medians and the ratio. Also the
host's own CPU time per GET (user + system, from /proc), which other work on a
shared machine disturbs much less than requests/s.

usage: scale_out_get.py VOREL_HOST_BIN [SECONDS] [ROUNDS]"""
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
sys.path.insert(0, str(here.parent / "tests"))
import services  # noqa: E402

binary, seconds, rounds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 5, \
    int(sys.argv[3]) if len(sys.argv) > 3 else 3


def start(env):
    proc = subprocess.Popen([binary, "serve"], env=env, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    return proc, int(re.search(r":(\d+),", line).group(1))


def upload(port, token, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/upload", data=body, method="POST", headers={
        "authorization": f"Bearer {token}", "content-type": "image/png", "x-image-width": "400",
        "x-image-height": "426"})
    return json.loads(urllib.request.urlopen(req).read())["key"]


def wrk(url):
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", url], capture_output=True, text=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"requests failed:\n{out}")
    return float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1)), int(re.search(r"(\d+) requests in", out).group(1))


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    return int(next(line.split()[1] for line in open(f"/proc/{pid}/status") if line.startswith("VmRSS")))


with tempfile.TemporaryDirectory() as work, services.running() as running:
    work = pathlib.Path(work)
    subprocess.run([sys.executable, str(here / "make_png.py"), "400", "426", str(work / "get.png")], check=True)
    body = (work / "get.png").read_bytes()
    base = dict(os.environ, VOREL_HOST_LISTEN="127.0.0.1:0", VOREL_HOST_ACCESS_LOG="off")
    embedded_env = dict(base, VOREL_HOST_DATA_DIR=str(work / "embedded"))
    scale_env = dict(base, VOREL_HOST_DATA_DIR=str(work / "spool"),
                     **{f"VOREL_HOST_{k.upper()}": v for k, v in running.new_place().items()})
    hosts = {}
    for name, env in (("embedded", embedded_env), ("scale-out", scale_env)):
        token = subprocess.run([binary, "token", "create", "bench"], env=env, capture_output=True,
                               text=True, check=True).stdout.strip()
        proc, port = start(env)
        key = upload(port, token, body)
        url = f"http://127.0.0.1:{port}/{key}.png"
        assert urllib.request.urlopen(url).read() == body  # and now it is hot
        hosts[name] = (proc, url, [], [])
    try:
        for round_ in range(rounds):
            for name, (proc, url, results, cpu) in hosts.items():
                before = cpu_seconds(proc.pid)
                rate, count = wrk(url)
                results.append(rate)
                cpu.append((cpu_seconds(proc.pid) - before) / count * 1e6)
            print(f"scale-out get round {round_ + 1}: " +
                  ", ".join(f"{n} {r[-1]:.0f} req/s ({c[-1]:.0f} us CPU each)" for n, (_, _, r, c) in hosts.items()),
                  flush=True)
        e, s = (statistics.median(hosts[n][2]) for n in ("embedded", "scale-out"))
        print(f"hot GET of a {len(body)}-byte PNG, 16 connections, median of {rounds} x {seconds}s:")
        print(f"  embedded {e:.0f} req/s, scale-out {s:.0f} req/s, ratio {s / e:.2f}; "
              f"scale-out RSS {rss_kb(hosts['scale-out'][0].pid)} KB")
        ce, cs = (statistics.median(hosts[n][3]) for n in ("embedded", "scale-out"))
        print(f"  host CPU per GET: embedded {ce:.0f} us, scale-out {cs:.0f} us, ratio {ce / cs:.2f} "
              "(embedded over scale-out, so above 1 is scale-out cheaper)")
    finally:
        for proc, *_ in hosts.values():
            proc.terminate()
            proc.wait(timeout=20)
