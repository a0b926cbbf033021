"""The recorder on a real X server, its files read back by ffmpeg's own decoders.

A window shows a picture that is a known function of its frame number (the
number itself is drawn as a row of black and white blocks); each decoded frame
is compared with the picture its number says it must be. Runs inside
scripts/desktop-session (ctest -R record_x11).
"""
import json
import math
import os
import subprocess
import time
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]
PROBE = os.environ.get("VOREL_RECORD_PROBE", str(SOURCE / "build/release/vorel-record-probe"))
PATTERN = os.environ.get("VOREL_RECORD_PATTERN", str(SOURCE / "build/release/vorel-record-pattern"))
# Twice the recorder's rate: the window and the recorder keep clocks of their
# own, and at equal rates the recorder would now and then see one picture
# twice and miss the next, through no fault of its own.
PATTERN_FPS = 60
BITS = 16


def block_size(width):
    return max(16, (width // BITS) // 16 * 16)


class PatternWindow:
    def __init__(self, x, y, w, h, seconds):
        self.rect = (x, y, w, h)
        self.proc = subprocess.Popen([PATTERN, "window", str(x), str(y), str(w), str(h), str(PATTERN_FPS),
                                      str(seconds)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == "ready", f"the pattern window did not show ({line!r})"

    def shown(self):
        """Ends the window; the frame numbers it showed."""
        self.close()
        return {int(line) for line in self.lines}

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        out, _ = self.proc.communicate(timeout=10)
        self.lines = getattr(self, "lines", []) + out.split()


@pytest.fixture
def pattern():
    windows = []

    def show(x, y, w, h, seconds=30):
        windows.append(PatternWindow(x, y, w, h, seconds))
        return windows[-1]

    yield show
    for w in windows:
        w.close()


def record(folder, region, *args, timeout=120):
    x, y, w, h = region
    out = subprocess.run([PROBE, "--region", f"{x},{y},{w},{h}", "--folder", str(folder), *args],
                         capture_output=True, text=True, timeout=timeout)
    assert out.stdout.strip(), f"no report from the probe: {out.stderr}"
    return out.returncode, json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


def probe_stream(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames:format=duration,format_name",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=60)
    info = json.loads(out.stdout)
    return info["streams"][0], info["format"]


def decoded_frames(path, w, h):
    """Every frame the decoder gives, at its own time (no frames made up or dropped), as RGB bytes."""
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=best_effort_timestamp_time", "-of", "default=nw=1:nk=1", str(path)],
                           capture_output=True, text=True, check=True, timeout=60).stdout.split()
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True, timeout=120).stdout
    size = w * h * 3
    assert len(raw) % size == 0
    frames = [raw[i:i + size] for i in range(0, len(raw), size)]
    assert len(frames) == len(times)
    return [(float(t), f) for t, f in zip(times, frames)]


def frame_number(rgb, w):
    bs = block_size(w)
    n = 0
    for i in range(BITS):
        cx, cy = i * bs + bs // 2, bs // 2
        p = (cy * w + cx) * 3
        n = n * 2 + (1 if sum(rgb[p:p + 3]) > 3 * 128 else 0)
    return n


def expected_picture(tmp_path, w, h, n):
    out = tmp_path / f"expected-{n}.ppm"
    subprocess.run([PATTERN, "render", str(w), str(h), str(n), str(out)], check=True, timeout=30)
    data = out.read_bytes()
    return data[len(data) - w * h * 3:]


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


# Region offsets that are not multiples of a codec's block, and sizes that are
# (MP4 needs even ones; the pattern's blocks are 16 px). Small enough that an
# encoder keeps up on a busy two-core machine: the frame count is checked.
CASES = [
    ("webm", 30, (97, 61, 384, 224)),
    ("mp4", 30, (130, 75, 480, 272)),
    ("gif", 15, (201, 33, 320, 176)),
]


@pytest.mark.parametrize("fmt,fps,region", CASES, ids=[c[0] for c in CASES])
def test_three_seconds_decode_to_the_screen(tmp_path, pattern, fmt, fps, region):
    x, y, w, h = region
    window = pattern(x, y, w, h)
    rc, report, err = record(tmp_path, region, "--format", fmt, "--seconds", "3", "--pointer", "hidden")
    shown = window.shown()
    assert rc == 0, (report, err)
    path = Path(report["file"])
    assert path.suffix == "." + fmt and path.parent == tmp_path

    stream, container = probe_stream(path)
    assert (stream["width"], stream["height"]) == (w, h)
    length = report["length_s"]
    assert abs(length - 3.0) < 0.3, report
    assert abs(float(container["duration"]) - length) <= 0.1 * length, (container, report)

    frames = decoded_frames(path, w, h)
    numbers = [frame_number(rgb, w) for _, rgb in frames]
    assert set(numbers) <= shown, "a frame the window never showed"
    # At least 90 % of the frames due: every tick of the recorder's clock
    # while the window changed, or every picture the window showed when a
    # busy machine made it skip some (nothing else to record then).
    due = min(3 * fps, len([n for n in shown if numbers[0] <= n <= numbers[-1]]))
    assert len(set(numbers)) >= 0.9 * due, (len(set(numbers)), due, report)
    assert int(stream["nb_read_frames"]) >= 0.9 * due, (stream, due, report)
    # Frames come in the window's order. One may repeat its predecessor: the
    # window draws on its own clock, and a change already grabbed can be
    # reported after the grab (and the last picture is held until the stop).
    assert all(b >= a for a, b in zip(numbers, numbers[1:])), numbers
    # No drift: a frame's time in the file and the window's own clock differ
    # by the same amount from start to end (within a frame of either).
    offsets = [t - n / PATTERN_FPS for (t, _), n in zip(frames, numbers)]
    assert max(offsets) - min(offsets) <= 1 / fps + 1 / PATTERN_FPS + 0.02, offsets

    samples = [frames[i * (len(frames) - 1) // 4] for i in range(5)]
    for (t, rgb), n in zip(samples, [frame_number(f, w) for _, f in samples]):
        want = expected_picture(tmp_path, w, h, n)
        if fmt == "gif":
            # Flat colours, fewer than a palette holds: every pixel exact.
            assert rgb == want, f"frame {n} at {t:.3f} s differs"
        else:
            assert psnr(rgb, want) >= 35, f"frame {n} at {t:.3f} s: {psnr(rgb, want):.1f} dB"


def test_stops_by_itself_at_the_maximum_length(tmp_path, pattern):
    region = (0, 0, 320, 240)
    pattern(*region)
    rc, report, err = record(tmp_path, region, "--format", "webm", "--max", "2", "--pointer", "hidden")
    assert rc == 0, (report, err)
    assert report["reason"] == "max_length"
    assert report["length_s"] == pytest.approx(2.0, abs=1e-3)
    _, container = probe_stream(report["file"])
    assert float(container["duration"]) == pytest.approx(2.0, rel=0.1)


@pytest.mark.parametrize("after", [0, 1.5])
def test_cancel_leaves_no_file(tmp_path, pattern, after):
    region = (0, 0, 640, 480)
    pattern(*region)
    rc, report, err = record(tmp_path, region, "--format", "mp4", "--cancel-after", str(after))
    assert rc == 0, (report, err)
    assert "cancelled" in report["error"]
    assert not Path(report["file"]).exists()
    assert list(tmp_path.iterdir()) == []


def test_a_still_screen_still_lasts_as_long_as_the_recording(tmp_path, pattern):
    region = (0, 0, 320, 240)
    pattern(*region, seconds=0.5)  # then the window stays, unchanged
    time.sleep(0.6)
    rc, report, err = record(tmp_path, region, "--format", "gif", "--seconds", "2", "--pointer", "hidden")
    assert rc == 0, (report, err)
    assert report["grabbed"] <= 2, report  # damage: nothing changed, nothing grabbed
    stream, container = probe_stream(report["file"])
    assert float(container["duration"]) == pytest.approx(report["length_s"], rel=0.1)
    assert int(stream["nb_read_frames"]) <= 3


def test_memory_stays_bounded_over_a_long_recording(tmp_path, pattern):
    region = (0, 0, 1280, 720)
    pattern(*region, seconds=60)
    rc, report, err = record(tmp_path, region, "--format", "mp4", "--seconds", "20", "--pointer", "hidden")
    assert rc == 0, (report, err)
    rss = report["rss_kb"]
    assert len(rss) >= 30
    settled = rss[6]  # after three seconds: the pool and the encoder are set up
    # A frame of this region is 3.6 MB and 600 of them pass through: keeping
    # even a few per second would show here.
    assert max(rss[6:]) - settled < 16 * 1024, rss


@pytest.mark.parametrize("region", [(-1, 0, 100, 100), (0, 0, 0, 100), (1900, 0, 100, 100)])
def test_a_region_off_the_screen_is_refused_plainly(tmp_path, region):
    x, y, w, h = region
    out = subprocess.run([PROBE, "--region", f"{x},{y},{w},{h}", "--folder", str(tmp_path)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 1
    assert "not inside the screen" in out.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("pointer", ["drawn", "hidden"])
def test_the_pointer_is_drawn_where_it_is_and_nowhere_else(tmp_path, pattern, pointer):
    region = (40, 30, 320, 240)
    x0, y0, w, h = region
    pattern(*region)
    px, py = 200, 150  # screen coordinates, inside the region
    subprocess.run(["xdotool", "mousemove", str(px), str(py)], check=True, timeout=10)
    try:
        rc, report, err = record(tmp_path, region, "--format", "gif", "--seconds", "1", "--pointer", pointer)
    finally:
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=False, timeout=10)
    assert rc == 0, (report, err)
    _, rgb = decoded_frames(report["file"], w, h)[2]
    want = expected_picture(tmp_path, w, h, frame_number(rgb, w))
    differing = [(i // 3 % w, i // 3 // w) for i in range(0, len(rgb), 3) if rgb[i:i + 3] != want[i:i + 3]]
    if pointer == "hidden":
        assert differing == []
    else:
        assert differing, "no pointer in the picture"
        # The pointer's picture lies around its hot spot, in region coordinates.
        hx, hy = px - x0, py - y0
        assert all(abs(x - hx) <= 32 and abs(y - hy) <= 32 for x, y in differing), differing[:10]
