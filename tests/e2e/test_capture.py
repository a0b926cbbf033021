"""The capture overlay in the real program, on a real X server."""
import subprocess
import time

from conftest import run, store_token, visible_windows, wait_until, window_geometry

OVERLAY = "Capture Overlay"


def override_redirect(window) -> bool:
    """Whether the window manager leaves the window alone (no frame, no placement)."""
    return "Override Redirect State: yes" in run("xwininfo", "-id", str(window)).stdout


def root_size():
    out = run("xdpyinfo").stdout
    for line in out.splitlines():
        if "dimensions:" in line:
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    raise AssertionError("no screen size")


def open_overlay(program):
    main = program.page("main")
    overlay = program.page("capture")
    overlay.run("window.__bg = null; await window.__VOREL__.listen('capture://started',"
                " p => { window.__bg = p; }); return true;")
    assert main.run("return await window.__VOREL__.invoke('open_capture_overlay')") is None
    overlay.wait_for("window.__bg !== null")
    return main, overlay


def test_overlay_covers_the_desktop_and_gets_the_picture(start):
    store_token("t")
    program = start()
    main, overlay = open_overlay(program)
    width, height = root_size()
    shown = wait_until(lambda: visible_windows(OVERLAY))
    assert shown, f"no visible window {OVERLAY}"
    assert window_geometry(shown[0]) == (0, 0, width, height)
    assert override_redirect(shown[0])
    bg = overlay.evaluate("window.__bg.background")
    assert (bg["width"], bg["height"]) == (width, height)
    # The page reads the picture's pixels from the program, not a PNG in the event.
    assert bg["dataUrl"] == "" and bg["pixelsUrl"].startswith("vorel://app/capture/")
    size = overlay.evaluate("[document.querySelector('canvas.capture-backdrop').width,"
                            " document.querySelector('canvas.capture-backdrop').height]")
    assert size == [width, height]


def test_overlay_holds_the_keyboard(start):
    store_token("t")
    program = start()
    _, overlay = open_overlay(program)
    wait_until(lambda: visible_windows(OVERLAY))
    overlay.evaluate("window.__keys = []; window.addEventListener('keydown', e => window.__keys.push(e.key)), 0")
    time.sleep(0.3)
    run("xdotool", "key", "x")
    assert overlay.wait_for("window.__keys.includes('x')")


def test_close_hides_the_overlay_and_drops_the_capture(start):
    store_token("t")
    program = start()
    main, overlay = open_overlay(program)
    assert wait_until(lambda: visible_windows(OVERLAY))
    preview = main.run("return await window.__VOREL__.invoke('complete_capture_selection',"
                       " {rect: {x: 10, y: 20, width: 30, height: 40}})")
    assert (preview["width"], preview["height"]) == (30, 40)
    assert main.run("return await window.__VOREL__.invoke('close_capture_overlay')") is None
    assert wait_until(lambda: not visible_windows(OVERLAY))
    err = main.run("try { await window.__VOREL__.invoke('save_current_capture', {filePath: '/tmp/x.png'});"
                   " return 'saved'; } catch (e) { return e; }")
    assert err == "No capture is currently available."


def stacking():
    """The root window's children, topmost first, as the X server stacks them."""
    out = run("xwininfo", "-root", "-children").stdout
    return [int(line.split()[0], 16) for line in out.splitlines() if line.strip().startswith("0x")]


def top_level_of(window):
    """The child of the root that holds window: its window manager's frame, if it has one."""
    window = int(window)
    while True:
        tree = run("xwininfo", "-id", str(window), "-tree").stdout
        root = int(next(l for l in tree.splitlines() if "Root window id:" in l).split()[3], 16)
        parent = int(next(l for l in tree.splitlines() if "Parent window id:" in l).split()[3], 16)
        if parent == root:
            return window
        window = parent


def above(a, b):
    order = stacking()
    return order.index(top_level_of(a)) < order.index(top_level_of(b))


def test_save_as_shows_its_dialog_above_the_overlay_and_names_the_file(start, window_manager, tmp_path):
    from test_page import drag, open_by_shortcut
    store_token("t")
    program = start()
    overlay = open_by_shortcut(program)
    [overlay_window] = visible_windows(OVERLAY)
    drag(100, 80, 341, 213)
    overlay.wait_for("document.querySelector('.preview-shell img.preview-image') !== null")
    overlay.evaluate("document.getElementById('save-local').click(), 0")
    # GTK's own chooser, a window of the program's other than the overlay.
    dialogs = wait_until(lambda: [w for w in run("xdotool", "search", "--onlyvisible", "--pid",
                                                 str(program.proc.pid), check=False).stdout.split()
                                  if w != overlay_window and window_geometry(w)[2] > 100])
    assert dialogs, "no save dialog"
    assert wait_until(lambda: above(dialogs[0], overlay_window)), "the save dialog is hidden under the overlay"
    target = tmp_path / "shot.png"
    run("xdotool", "key", "ctrl+a")
    run("xdotool", "type", "--delay", "20", str(target))
    run("xdotool", "key", "Return")
    assert wait_until(lambda: target.exists() and target.stat().st_size > 0)
    status = overlay.wait_for(f"document.body.textContent.includes({str(target)!r})")
    assert status, "the status does not name the file"
    # The overlay is back on top, with the keyboard.
    assert wait_until(lambda: stacking()[0] == top_level_of(overlay_window))
    run("xdotool", "key", "Escape")
    assert wait_until(lambda: not visible_windows(OVERLAY))

