"""Aiming and redacting in the real overlay, driven with xdotool under a real
window manager: what is grabbed, magnified and uploaded is compared with the
screen itself."""
import base64
import json
import subprocess

import pytest

from conftest import TITLE, crop, run, store_token, visible_windows, wait_until
from test_marks import pixel, rgba
from test_page import OVERLAY, drag, open_by_shortcut


@pytest.fixture
def desktop(tmp_path, window_manager):
    """A wallpaper of random pixels, so that a shift by one shows, and a clock window, under openbox."""
    wallpaper = tmp_path / "wallpaper.xbm"
    run("convert", "-size", "1920x1080", "-seed", "7", "xc:gray", "+noise", "Random", "-colorspace", "gray",
        "-threshold", "50%", str(wallpaper))
    run("xsetroot", "-bitmap", str(wallpaper), "-fg", "#d04020", "-bg", "#204080")
    clock = subprocess.Popen(["xclock", "-geometry", "300x300+1200+100"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    assert wait_until(lambda: visible_windows("xclock"))
    yield
    clock.terminate()
    clock.wait()
    run("xsetroot", "-def", check=False)


def screen_now(path):
    run("import", "-window", "root", str(path))
    return rgba(path.read_bytes())


def preview_png(overlay) -> bytes:
    url = overlay.evaluate("document.querySelector('img.preview-image')?.src || ''")
    assert url.startswith("data:image/png;base64,")
    return base64.b64decode(url.split(",", 1)[1])


def wait_preview(overlay, old_src=""):
    overlay.wait_for("(() => { const i = document.querySelector('img.preview-image');"
                     f" return !!i && i.src.startsWith('data:') && i.src !== {old_src!r}; }})()")
    return preview_png(overlay)


def frame_of(name):
    """The window's frame rectangle, as the window manager drew it around the client."""
    client = visible_windows(name)[0]
    info = run("xwininfo", "-id", client).stdout
    get = lambda key: int(next(l for l in info.splitlines() if l.strip().startswith(key)).split(":")[1])  # noqa
    x, y, w, h = get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")
    extents = run("xprop", "-id", client, "_NET_FRAME_EXTENTS").stdout.split("=")[1]
    left, right, top, bottom = (int(v) for v in extents.split(","))
    return x - left, y - top, w + left + right, h + top + bottom


def started(start):
    store_token("t")  # the main window stays hidden: the desktop is all the screen shows
    program = start()
    return program


def test_arrow_keys_move_the_grab_by_one_pixel_and_enter_grabs(start, desktop, tmp_path):
    program = started(start)
    screen = screen_now(tmp_path / "screen.png")
    overlay = open_by_shortcut(program)
    drag(300, 500, 499, 649)
    first = wait_preview(overlay)
    assert rgba(first) == crop(screen, 300, 500, 200, 150)
    src = overlay.evaluate("document.querySelector('img.preview-image').src")
    run("xdotool", "key", "Right", "Down", "Down", "shift+Right")
    run("xdotool", "key", "ctrl+Left")  # one pixel narrower on the right
    run("xdotool", "key", "Return")
    moved = wait_preview(overlay, src)
    assert rgba(moved) == crop(screen, 311, 502, 199, 150)
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))


def test_a_click_on_a_window_selects_exactly_its_frame(start, desktop, tmp_path):
    program = started(start)
    screen = screen_now(tmp_path / "screen.png")
    x, y, w, h = frame_of("xclock")
    overlay = open_by_shortcut(program)
    run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
    overlay.wait_for("document.querySelector('.snap-outline') !== null")
    run("xdotool", "click", "1")
    grabbed = wait_preview(overlay)
    assert rgba(grabbed)[:2] == (w, h)
    assert rgba(grabbed) == crop(screen, x, y, w, h)


def test_a_click_on_our_own_main_window_selects_its_frame(start, desktop, tmp_path):
    program = start()  # no token: the main window shows
    program.page("main").wait_for("document.querySelector('.status') !== null")
    assert wait_until(lambda: visible_windows(TITLE))
    x, y, w, h = frame_of(TITLE)
    overlay = open_by_shortcut(program)
    run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
    overlay.wait_for("document.querySelector('.snap-outline') !== null")
    run("xdotool", "click", "1")
    grabbed = wait_preview(overlay)
    assert rgba(grabbed)[:2] == (w, h)


def test_magnifier_shows_the_frozen_pixels_at_the_pointer(start, desktop, tmp_path):
    program = started(start)
    screen = screen_now(tmp_path / "screen.png")
    overlay = open_by_shortcut(program)
    run("xdotool", "mousemove", "640", "360")
    overlay.wait_for("document.querySelector('.magnifier-caption')?.textContent === '640, 360'")
    # The middle cell is the pointer's pixel, the cells around it its neighbours; the
    # crosshair tints the middle row and column, so the cells sampled lie off them.
    cells = overlay.run("""
        const canvas = document.querySelector('.magnifier canvas');
        const g = canvas.getContext('2d');
        const n = 15, cw = canvas.width / n, ch = canvas.height / n, mid = Math.floor(n / 2);
        const at = (dx, dy) => Array.from(g.getImageData(Math.floor((mid + dx + 0.5) * cw),
                                                          Math.floor((mid + dy + 0.5) * ch), 1, 1).data);
        await new Promise(r => requestAnimationFrame(() => r()));
        return [at(2, 1), at(-3, 2), at(1, 3), at(4, -4)];""")
    expected = [pixel(screen, 642, 361), pixel(screen, 637, 362), pixel(screen, 641, 363), pixel(screen, 644, 356)]
    assert [bytes(c) for c in cells] == list(expected)


@pytest.fixture
def host(host, token):
    """The host, with its token stored for the program."""
    store_token(token)
    return host


def test_pixelate_drawn_with_the_mouse_goes_up_burned_in(start, desktop, host, tmp_path):
    settings = {"apiBaseUrl": host.url, "publicBaseUrl": host.public_base, "shortcut": "Ctrl+Shift+4",
                "defaultCopyFormat": "url"}
    program = start(settings_text=json.dumps(settings))
    screen = screen_now(tmp_path / "screen.png")
    overlay = open_by_shortcut(program)
    drag(200, 200, 599, 499)
    wait_preview(overlay)
    src = overlay.evaluate("document.querySelector('img.preview-image').src")
    run("xdotool", "key", "p")
    drag(250, 240, 410, 330)
    marked = wait_preview(overlay, src)
    overlay.evaluate("document.getElementById('upload-url').click(), true")
    uploads = lambda: [r for r in host.requests if r.method == "POST"]  # noqa: E731
    assert wait_until(lambda: len(uploads()) == 1)
    assert uploads()[0].body == marked
    before, after = crop(screen, 200, 200, 400, 300), rgba(marked)
    changed = [(x, y) for y in range(300) for x in range(400) if pixel(before, x, y) != pixel(after, x, y)]
    xs, ys = [p[0] for p in changed], [p[1] for p in changed]
    x0, y0 = min(xs), min(ys)
    # The blocks start near where the drag began and cover about what it spanned.
    assert abs(x0 - 50) <= 10 and abs(y0 - 40) <= 10 and max(xs) - x0 >= 140 and max(ys) - y0 >= 70
    for x, y in changed:
        assert pixel(after, x, y) == pixel(after, x0 + (x - x0) // 10 * 10, y0 + (y - y0) // 10 * 10), (x, y)
