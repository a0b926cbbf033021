"""The page in the real program, driven as a user would: keys and mouse from
xdotool, what the page shows read through the inspector."""
import subprocess
import time

from conftest import (BACKDROP_DRAWN, TITLE, differing_pixels, preview_against_backdrop, run, store_token,
                      visible_windows, wait_until, window_geometry)

OVERLAY = "Capture Overlay"


def paint_out(path, out, box):
    """A copy of the PNG at path with the rectangle box = (x, y, w, h) painted black."""
    x, y, w, h = box
    run("convert", str(path), "-fill", "black", "-draw", f"rectangle {x},{y} {x + w - 1},{y + h - 1}", str(out))
    return out


def open_by_shortcut(program):
    overlay = program.page("capture")
    # The page listens for the picture once it has booted and drawn its view.
    overlay.wait_for("document.querySelector('.capture-root') !== null")
    run("xdotool", "key", "ctrl+shift+4")
    overlay.wait_for(BACKDROP_DRAWN)
    assert wait_until(lambda: visible_windows(OVERLAY))
    return overlay


def drag(x0, y0, x1, y1):
    run("xdotool", "mousemove", str(x0), str(y0), "mousedown", "1")
    run("xdotool", "mousemove", str((x0 + x1) // 2), str((y0 + y1) // 2))
    run("xdotool", "mousemove", str(x1), str(y1), "mouseup", "1")


def test_overlay_lands_pixel_for_pixel(start, tmp_path):
    # No token: the main window is on screen and gives the desktop some content.
    program = start()
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.settings-card') !== null")
    # Let the main window settle: its history has answered (with an error line,
    # as no token is stored) and nothing on it moves any more.
    main.wait_for("document.querySelector('.status') !== null")
    time.sleep(1.0)
    run("import", "-window", "root", str(tmp_path / "before.png"))
    overlay = open_by_shortcut(program)
    # The help line and the magnifier at the pointer are the overlay's own;
    # everything else must be the desktop, pixel for pixel, once the picture is painted.
    overlay.wait_for("document.querySelector('.magnifier') !== null")
    # Each with its shadow: a few pixels round the help line, more round the magnifier.
    boxes = [overlay.evaluate(f"(() => {{ const r = document.querySelector('{selector}').getBoundingClientRect();"
                              f" return [Math.floor(r.x) - {m}, Math.floor(r.y) - {m}, Math.ceil(r.width) + {2 * m + 1},"
                              f" Math.ceil(r.height) + {2 * m + 1}]; }})()")
             for selector, m in ((".capture-help", 1), (".magnifier", 56))]

    def masked(path, name):
        for k, box in enumerate(boxes):
            path = paint_out(path, tmp_path / f"{name}-masked-{k}.png", box)
        return path

    before = masked(tmp_path / "before.png", "before")

    def lands():
        run("import", "-window", "root", str(tmp_path / "during.png"))
        return differing_pixels(before, masked(tmp_path / "during.png", "during")) == 0

    assert wait_until(lands, timeout=15, interval=0.3), "the overlay does not show the desktop exactly"
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))
    assert overlay.evaluate("document.documentElement.classList.contains('capture-mode')")


def test_overlay_shows_the_desktop_at_once_while_its_page_is_still_busy(start, tmp_path):
    program = start()
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.status') !== null")
    time.sleep(1.0)
    run("import", "-window", "root", str(tmp_path / "before.png"))
    overlay = program.page("capture")
    overlay.wait_for("document.querySelector('.capture-root') !== null")
    # Hold the page's thread for a while: whatever the overlay shows meanwhile
    # is the window's own doing, and it must be the desktop, exactly.
    overlay.evaluate("setTimeout(() => { const end = Date.now() + 5000; while (Date.now() < end); }, 0), true")
    time.sleep(0.3)
    run("xdotool", "key", "ctrl+shift+4")
    assert wait_until(lambda: visible_windows(OVERLAY))

    def shows(name, same):
        run("import", "-window", "root", str(tmp_path / name))
        return (differing_pixels(tmp_path / "before.png", tmp_path / name) == 0) == same

    assert wait_until(lambda: shows("early.png", True), timeout=3, interval=0.2), \
        "the overlay does not show the desktop before its page has drawn"
    # Once the page is free it draws its picture and help line, and they are
    # what the screen shows (the help line tells them from the window's picture).
    overlay.wait_for(BACKDROP_DRAWN, timeout=30)
    assert wait_until(lambda: shows("late.png", False), timeout=10, interval=0.3), \
        "the page's drawing never replaces the window's picture"
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))


def test_drag_gives_a_preview_holding_exactly_the_desktop(start):
    program = start()
    program.page("main").wait_for("document.querySelector('.settings-card') !== null")
    overlay = open_by_shortcut(program)
    # The pixels under both ends are part of the selection: 100..341 is 242 wide.
    drag(100, 80, 341, 213)
    overlay.wait_for("document.querySelector('.preview-shell img.preview-image') !== null")
    meta = overlay.evaluate("Array.from(document.querySelectorAll('.preview-meta > *')).map(e => e.textContent)")
    assert meta[0] == "242 × 134"
    # The selection was grabbed from the screen while the overlay showed the
    # frozen desktop: it must equal that region of the background, with no
    # frame or shade of the overlay in it.
    assert preview_against_backdrop(overlay, (100, 80, 242, 134)) == [242, 134, 0]


def colours_in(path, box):
    x, y, w, h = box
    r = run("convert", str(path), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:")
    return int(r.stdout)


# Both run as users start them, whatever the machine's GL: without a GPU the
# web engine's composited path painted the main window white, and the overlay
# dark from the moment its preview panel showed.
def test_the_main_window_is_painted_as_users_run_it(start, tmp_path):
    program = start()
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.status') !== null")
    time.sleep(1.0)
    run("import", "-window", "root", str(tmp_path / "shown.png"))
    assert colours_in(tmp_path / "shown.png", window_geometry(visible_windows(TITLE)[0])) > 50, "the main window is blank"


def test_the_overlay_keeps_showing_the_desktop_under_its_preview(start, tmp_path):
    run("xsetroot", "-mod", "5", "7", "-fg", "#d04020", "-bg", "#204080")
    store_token("t")  # the main window stays hidden
    program = start()
    run("import", "-window", "root", str(tmp_path / "before.png"))
    overlay = open_by_shortcut(program)
    drag(100, 80, 341, 213)
    overlay.wait_for("document.querySelector('.preview-shell img.preview-image') !== null")
    inside = (104, 84, 234, 126)  # the selection, less its frame

    def shows_the_selection():
        run("import", "-window", "root", str(tmp_path / "preview.png"))
        crops = [run("convert", str(tmp_path / name), "-crop", "{2}x{3}+{0}+{1}".format(*inside), "+repage",
                     str(tmp_path / f"inside-{name}")) for name in ("before.png", "preview.png")]
        assert crops
        return differing_pixels(tmp_path / "inside-before.png", tmp_path / "inside-preview.png") == 0

    assert wait_until(shows_the_selection, timeout=10, interval=0.3), \
        "with its preview panel up, the overlay does not show the selected desktop"
    time.sleep(1.0)  # and it stays so once the panel has settled
    assert shows_the_selection(), "with its preview panel up, the overlay no longer shows the selected desktop"
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))
    run("xsetroot", "-def", check=False)


def test_too_small_drag_is_refused_and_escape_closes(start):
    store_token("t")
    program = start()
    overlay = open_by_shortcut(program)
    drag(200, 200, 202, 260)
    overlay.wait_for("document.querySelector('.capture-error') !== null")
    assert overlay.evaluate("document.querySelector('.capture-error').textContent") == "选区太小，请重新框选。"
    assert overlay.evaluate("document.querySelector('.preview-shell') === null")
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))
    # The old picture must not greet the next session.
    overlay.wait_for("document.visibilityState === 'hidden' &&"
                     " document.querySelector('.capture-backdrop').style.visibility === 'hidden'")
