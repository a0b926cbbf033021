"""The overlay on a Wayland desktop of two monitors side by side at the same
scale: one layer surface per monitor, each showing its part of the frozen
picture, and selections made with a real pointer (a virtual pointer device,
since a headless compositor has none) on one monitor and across both. Run by
scripts/wayland-session with --output 1280x720 --output 1280x720+1280+0 (see
tests/CMakeLists.txt)."""
import os
import time

import pytest

from conftest import backdrop_png, run, wait_until
from on_wayland import crop, listen_for_start, main_window, main_window_away, output_picture, overlay_pages
from on_wayland import patterned_desktop, pointer  # noqa: F401 (fixtures)
from test_hosting import configured, invoke
from test_marks import rgba

pytestmark = pytest.mark.skipif(not os.environ.get("WAYLAND_DISPLAY"), reason="runs in scripts/wayland-session")

OUTPUTS = {"HEADLESS-1": (0, 0, 1280, 720), "HEADLESS-2": (1280, 0, 1280, 720)}


def by_output(pages):
    """The pages keyed by the output their surface covers, after the overlay opened."""
    found = {}
    for page in pages:
        page.wait_for("window.__bg !== null")
        v = page.evaluate("window.__bg.viewport")
        name = next(n for n, (x, y, w, h) in OUTPUTS.items() if (v["x"], v["y"], v["width"], v["height"]) == (x, y, w, h))
        found[name] = page
    assert sorted(found) == sorted(OUTPUTS)
    return found


def desktop(tmp_path):
    path = tmp_path / "desktop.png"
    run("grim", str(path))
    return rgba(path.read_bytes())


def hidden(page):
    return page.evaluate("document.visibilityState") == "hidden"


def test_every_monitor_shows_its_part_of_the_frozen_picture_one_to_one(start, tmp_path, patterned_desktop):
    program = start()
    main = program.page("main")
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    before = desktop(tmp_path)
    started = time.monotonic()
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_output(pages)
    for name, page in surfaces.items():
        x, y, w, h = OUTPUTS[name]
        frozen = rgba(backdrop_png(page))
        assert frozen == crop(before, x, y, w, h), name
        # On screen, one picture pixel per screen pixel; the help line stands on the first monitor.
        first_row = 100 if name == "HEADLESS-1" else 0

        def shown_as_frozen():
            shown = output_picture(name, tmp_path / f"{name}.png")
            return crop(shown, 0, first_row, w, h - first_row) == crop(frozen, 0, first_row, w, h - first_row)
        assert wait_until(shown_as_frozen, timeout=10, interval=0.3), name
    print(f"\noverlay on 2 monitors drawn after {time.monotonic() - started:.3f} s")
    assert surfaces["HEADLESS-1"].evaluate("document.querySelector('.capture-help') !== null")


@pytest.mark.parametrize("start_at, end_at", [
    pytest.param((1280 + 200, 150), (1280 + 640, 420), id="on the second monitor"),
    pytest.param((1000, 200), (1500, 460), id="across both monitors"),
])
def test_a_real_drag_grabs_and_uploads_exactly_the_frozen_pixels(start, host, token, tmp_path, patterned_desktop,
                                                                  pointer, start_at, end_at):
    program, main = configured(start, host, token)
    main_window_away()
    pages = overlay_pages(program)
    listen_for_start(pages)
    pointer.move(5, 5)
    before = desktop(tmp_path)
    assert invoke(main, "open_capture_overlay") is None
    surfaces = by_output(pages)
    for page in surfaces.values():
        page.wait_for("document.querySelector('canvas.capture-backdrop:not([data-drawing])') !== null")
    x, y = start_at
    w, h = end_at[0] - x + 1, end_at[1] - y + 1
    crosses = x < 1280 <= end_at[0]

    def mid_drag():
        # The other monitor's window shows the selection the first one holds.
        if crosses:
            assert surfaces["HEADLESS-2"].wait_for("document.querySelector('.selection-box.mirrored') !== null")
    pointer.drag(start_at, end_at, during=mid_drag)
    first = surfaces["HEADLESS-1" if x < 1280 else "HEADLESS-2"]
    assert first.wait_for("document.querySelector('.preview-shell') !== null", timeout=30)
    assert first.evaluate("document.querySelector('.selection-size:not(.mirrored)').textContent") == f"{w} × {h}"
    reply = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    uploaded = rgba(host.blobs[reply["key"]])
    assert uploaded == crop(before, x, y, w, h)


def test_escape_on_either_monitor_closes_every_surface(start, pointer):
    program = start()
    main = program.page("main")
    assert wait_until(main_window)
    pages = overlay_pages(program)
    for output, (x, y, w, h) in OUTPUTS.items():
        listen_for_start(pages)
        assert invoke(main, "open_capture_overlay") is None
        surfaces = by_output(pages)
        # The keyboard follows the pointer onto a monitor's surface.
        pointer.move(x + w // 2, y + h // 2)
        assert surfaces[output].wait_for("document.hasFocus()")
        run("wtype", "-k", "Escape")
        for page in pages:
            assert wait_until(lambda: hidden(page)), output
        assert wait_until(main_window)  # the main window hidden for the capture is back
