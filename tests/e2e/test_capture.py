"""The capture overlay in the real program, on a real X server."""
import subprocess
import time

from conftest import run, store_token, visible_windows, wait_until

OVERLAY = "Capture Overlay"


def geometry(name):
    ids = visible_windows(name)
    assert ids, f"no visible window {name}"
    out = run("xwininfo", "-id", ids[0]).stdout
    fields = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Override Redirect State"):
            if line.startswith(key + ":"):
                fields[key] = line.split(":", 1)[1].strip()
    return fields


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
    g = wait_until(lambda: visible_windows(OVERLAY) and geometry(OVERLAY))
    assert g["Absolute upper-left X"] == "0" and g["Absolute upper-left Y"] == "0"
    assert (int(g["Width"]), int(g["Height"])) == (width, height)
    assert g["Override Redirect State"] == "yes"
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
