"""Where a capture starts from must not end up in its picture, and a capture
asked for while the program is still starting shows the desktop at once."""
import time

import pytest

from conftest import TITLE, backdrop_png, differing_pixels, run, store_token, visible_windows, wait_until
from test_tray import ICON_NAME, click_menu_item, docked_icon, right_click_menu

OVERLAY = "Capture Overlay"


def listen_for_picture(overlay):
    overlay.wait_for("document.querySelector('.capture-root') !== null")
    overlay.run("window.__bg = null; await window.__VOREL__.listen('capture://started',"
                " p => { window.__bg = p.background; }); return true;")


def save_picture(overlay, path):
    overlay.wait_for("window.__bg !== null", timeout=20)
    path.write_bytes(backdrop_png(overlay))
    return path


def test_capture_from_the_main_window_leaves_it_out_of_the_picture(start, tmp_path):
    store_token("t")
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    assert visible_windows(TITLE) == []
    run("import", "-window", "root", str(tmp_path / "desktop.png"))
    listen_for_picture(overlay)

    # A second start hands over to the first, which shows its main window.
    assert start().wait_exit() == 0
    assert wait_until(lambda: visible_windows(TITLE))
    main.wait_for("document.querySelector('.settings-card') !== null")
    time.sleep(0.5)
    main.evaluate("(() => { const b = Array.from(document.querySelectorAll('button'))"
                  ".find(b => b.textContent.trim() === '开始截图'); b.click(); return !!b; })()")

    picture = save_picture(overlay, tmp_path / "picture.png")
    assert differing_pixels(picture, tmp_path / "desktop.png") == 0, "the main window is in the picture"
    assert wait_until(lambda: visible_windows(OVERLAY))
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))
    assert wait_until(lambda: visible_windows(TITLE)), "the main window did not come back"


def test_capture_from_the_tray_menu_leaves_the_menu_out_of_the_picture(start, trayer, tmp_path):
    store_token("t")
    program = start()
    overlay = program.page("capture")
    icon = wait_until(lambda: docked_icon(trayer))
    assert icon
    listen_for_picture(overlay)
    run("xdotool", "mousemove", "0", "0")
    time.sleep(0.3)
    run("import", "-window", "root", str(tmp_path / "desktop.png"))
    menu = right_click_menu(icon)
    time.sleep(0.3)
    click_menu_item(menu, 1)
    picture = save_picture(overlay, tmp_path / "picture.png")
    # The pointer is not part of a screen grab; only the menu could differ.
    assert differing_pixels(picture, tmp_path / "desktop.png") == 0, "the tray menu is in the picture"


def test_a_shortcut_pressed_while_starting_shows_the_desktop_at_once(start, tmp_path):
    store_token("t")
    run("import", "-window", "root", str(tmp_path / "desktop.png"))
    program = start()
    # Pressed again and again from the first moment, as an impatient user would,
    # until the program has bound it and the overlay is up.
    deadline = time.time() + 30
    while not visible_windows(OVERLAY) and time.time() < deadline:
        run("xdotool", "key", "ctrl+shift+4")
        time.sleep(0.1)
    assert visible_windows(OVERLAY), "the shortcut never opened the overlay"

    def shows_desktop():
        run("import", "-window", "root", str(tmp_path / "screen.png"))
        return differing_pixels(tmp_path / "screen.png", tmp_path / "desktop.png") == 0

    # Before the page has drawn anything, the screen must already be the desktop.
    assert wait_until(shows_desktop, timeout=3), "the overlay did not show the frozen desktop"
    overlay = program.page("capture")
    assert overlay.wait_for("document.querySelector('.capture-help') !== null", timeout=30)
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY)), "Escape did not close the overlay"
