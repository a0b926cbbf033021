"""The overlay on a Wayland desktop whose monitors differ in scale, one of them fractional: a 1x
monitor beside a 1.5x one. The picture's grid is the desktop at GDK's largest scale (2, GDK's
rounding up of 1.5), on which neither monitor's pixels lie one to one; a selection must still come
in the monitor's own device pixels, exactly as the compositor drew them (grim -o), and the size
label must say that size. Run by scripts/wayland-session with --output 1280x720
--output 2880x1800@1.5+1280+0 (see tests/CMakeLists.txt)."""
import os
import tempfile
import time
from pathlib import Path

import pytest

from conftest import run, wait_until
from on_wayland import listen_for_start, main_window_away, output_picture, overlay_pages, pattern, png, sway_outputs
from on_wayland import pointer  # noqa: F401 (fixture)
from test_hosting import configured, invoke
from test_marks import rgba

pytestmark = pytest.mark.skipif(not os.environ.get("WAYLAND_DISPLAY"), reason="runs in scripts/wayland-session")

# Logical rectangles, and each output's own size.
OUTPUTS = {"HEADLESS-1": ((0, 0, 1280, 720), (1280, 720)), "HEADLESS-2": ((1280, 0, 1920, 1200), (2880, 1800))}


@pytest.fixture(scope="module")
def patterned_desktop():
    """A patterned background on each output. sway 1.7 draws a background at the output's
    whole-number scale and scales it down to 1.5, so the pattern reaches the screen resampled:
    what counts is the screen as grim -o reads it, once it stands still."""
    folder = Path(tempfile.mkdtemp(prefix="vorel-bg-"))
    folder.chmod(0o755)  # the compositor's wallpaper program runs as another user
    for n, (name, (_, _, w, h, scale)) in enumerate(sway_outputs().items()):
        path = folder / f"{name}.png"
        path.write_bytes(png(round(w * scale), round(h * scale), pattern(n)))
        path.chmod(0o644)
        run("swaymsg", f"output {name} bg {path} stretch")
    last = {}

    def still():
        same = True
        for name in OUTPUTS:
            shown = output_picture(name, folder / "check.png")
            same = same and last.get(name) == shown and len(set(shown[2][:4000:4])) > 10
            last[name] = shown
        return same
    assert wait_until(still, timeout=20, interval=0.5)
    yield


def find(image, part):
    """Where part lies in image, found by its first pixel (the pattern has no two alike in a
    block) and then checked whole; None where it is not an exact piece of image."""
    width, height, data = image
    pw, ph, pdata = part
    first = pdata[:4]
    for y in range(height - ph + 1):
        row = data[y * width * 4:(y + 1) * width * 4]
        x = row.find(first)
        while x != -1:
            if x % 4 == 0:
                px = x // 4
                if px + pw <= width and all(
                        data[((y + j) * width + px) * 4:((y + j) * width + px + pw) * 4] == pdata[j * pw * 4:(j + 1) * pw * 4]
                        for j in range(ph)):
                    return px, y
            x = row.find(first, x + 1)
    return None


def surfaces_ready(pages):
    for page in pages:
        page.wait_for("window.__bg !== null")
        page.wait_for("document.querySelector('canvas.capture-backdrop:not([data-drawing])') !== null")


def open_over_the_desktop(start, tmp_path, pointer):
    """The overlay opened with the pointer (and the magnifier beside it) in the first monitor's
    top-left corner; returns the main page, the overlay's pages and each output as it was just before."""
    program = start()
    main_window_away()
    main = program.page("main")
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    before = {name: output_picture(name, tmp_path / f"before-{name}.png") for name in OUTPUTS}
    assert invoke(main, "open_capture_overlay") is None
    surfaces_ready(pages)
    return main, pages, before


@pytest.mark.xfail(strict=True, reason="the page draws the picture itself, which GTK 3 renders at a whole scale: "
                   "a layer beneath a see-through page would show it one to one, but WebKitGTK 2.50 leaves "
                   "copies of whatever moves on a see-through page")
def test_each_monitor_shows_its_own_pixels_one_to_one(start, tmp_path, patterned_desktop, pointer):
    main, _, before = open_over_the_desktop(start, tmp_path, pointer)
    # Compared: the first monitor below its help line and the magnifier, the second whole.
    rows = {"HEADLESS-1": (220, 720), "HEADLESS-2": (0, 1800)}
    for name, ((_, _, _, _), (w, h)) in OUTPUTS.items():
        first, last = rows[name]

        def shown_as_frozen():
            shown = output_picture(name, tmp_path / f"{name}.png")
            return shown[2][first * w * 4:last * w * 4] == before[name][2][first * w * 4:last * w * 4]
        assert wait_until(shown_as_frozen, timeout=10, interval=0.3), name
    assert invoke(main, "close_capture_overlay") is None


@pytest.mark.parametrize("output, start_at, end_at", [
    pytest.param("HEADLESS-2", (1280 + 200, 150), (1280 + 600, 450), id="on the 1.5x monitor"),
    pytest.param("HEADLESS-1", (200, 150), (600, 450), id="on the 1x monitor beside it"),
])
def test_a_selection_on_one_monitor_uploads_its_own_pixels_unresampled(start, host, token, tmp_path, patterned_desktop,
                                                                       pointer, output, start_at, end_at):
    program, main = configured(start, host, token)
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    native = output_picture(output, tmp_path / "native.png")
    (_, _, _, _), (own_w, own_h) = OUTPUTS[output]
    assert native[:2] == (own_w, own_h)
    assert invoke(main, "open_capture_overlay") is None
    surfaces_ready(pages)
    pointer.drag(start_at, end_at)
    page = wait_until(lambda: next((p for p in pages
                                    if p.evaluate("document.querySelector('.preview-shell') !== null")), None),
                      timeout=30)
    assert page, "no preview"
    shown = page.evaluate("document.querySelector('.selection-size:not(.mirrored)').textContent")
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    uploaded = rgba(host.blobs[reply["key"]])
    w, h, _ = uploaded
    assert shown == f"{w} × {h}"
    # The drag's logical size times the monitor's own scale, give or take the end pixels.
    scale = own_w / OUTPUTS[output][0][2]
    assert abs(w - (end_at[0] - start_at[0]) * scale) <= 2 and abs(h - (end_at[1] - start_at[1]) * scale) <= 2
    at = find(native, uploaded)
    assert at is not None, "the upload is not an exact piece of the monitor's own picture"
    assert abs(at[0] - (start_at[0] - OUTPUTS[output][0][0]) * scale) <= 2


def test_a_selection_across_both_comes_at_the_larger_scale(start, host, token, tmp_path, patterned_desktop, pointer):
    program, main = configured(start, host, token)
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    native = output_picture("HEADLESS-2", tmp_path / "native.png")
    assert invoke(main, "open_capture_overlay") is None
    surfaces_ready(pages)
    pointer.drag((1080, 100), (1479, 299))
    assert wait_until(lambda: any(p.evaluate("document.querySelector('.preview-shell') !== null") for p in pages),
                      timeout=30)
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    w, h, data = rgba(host.blobs[reply["key"]])
    assert abs(w - 400 * 1.5) <= 2 and abs(h - 200 * 1.5) <= 2
    # The 1.5x monitor's part (right of 200 logical pixels, i.e. 300 of the result) is its own pixels.
    right = (w - 302, h, b"".join(data[(j * w + 302) * 4:(j + 1) * w * 4] for j in range(h)))
    assert find(native, right) is not None


def test_nothing_drawn_on_the_way_stays_inside_the_selection(start, tmp_path, patterned_desktop, pointer):
    """A drag from one monitor onto the other moves the magnifier, the size label and the box edges across
    both; once the selection is grabbed, the inside of the box shows the frozen desktop on each monitor,
    with no copies of what passed over it and no dim left in it."""
    _, pages, before = open_over_the_desktop(start, tmp_path, pointer)
    box = (1080, 100, 1679, 399)
    pointer.drag(box[:2], box[2:])
    assert wait_until(lambda: any(p.evaluate("document.querySelector('.preview-shell') !== null") for p in pages),
                      timeout=30)
    time.sleep(0.5)  # the last frames reach the screen
    for name, ((ox, oy, ow, oh), (w, h)) in OUTPUTS.items():
        scale = w / ow
        # The part of the box on this monitor, a few pixels in from its edges, in the monitor's own pixels.
        left, top = max(box[0], ox) + 6, max(box[1], oy) + 6
        right, bottom = min(box[2], ox + ow) - 6, min(box[3], oy + oh) - 6
        x0, y0, x1, y1 = (round((left - ox) * scale), round((top - oy) * scale),
                          round((right - ox) * scale), round((bottom - oy) * scale))
        shown = output_picture(name, tmp_path / f"after-{name}.png")[2]
        frozen = before[name][2]
        far, total, count = 0, 0, 0
        for y in range(y0, y1):
            a = shown[(y * w + x0) * 4:(y * w + x1) * 4]
            b = frozen[(y * w + x0) * 4:(y * w + x1) * 4]
            for i in range(0, len(a), 4):
                d = max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2]))
                total += d
                far += d > 48
                count += 1
        # Resampling at the monitor's scale blurs the pattern's block edges a little; a copy of the
        # magnifier or a dim covers a tenth of the box or all of it.
        assert far / count < 0.02 and total / count < 4, (name, far / count, total / count)
