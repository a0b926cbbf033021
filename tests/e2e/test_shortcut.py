"""The global shortcut in the real program: start-up binding and the overlay."""
import json
import subprocess
import sys
import time

import pytest

from conftest import TITLE, run, store_token, visible_windows, wait_until
from remote_page import PageError

OVERLAY = "Capture Overlay"


def settings(shortcut):
    return json.dumps({"apiBaseUrl": "https://api.vorel.example", "publicBaseUrl": "https://img.vorel.example",
                       "shortcut": shortcut, "defaultCopyFormat": "url"}, ensure_ascii=False)


def starts_count(overlay):
    overlay.run("window.__starts = 0; await window.__VOREL__.listen('capture://started',"
                " () => { window.__starts += 1; }); return true;")


def test_default_shortcut_opens_the_overlay(start):
    store_token("t")
    program = start()
    overlay = program.page("capture")
    starts_count(overlay)
    run("xdotool", "key", "ctrl+shift+4")
    overlay.wait_for("window.__starts === 1")
    assert wait_until(lambda: visible_windows(OVERLAY))


def test_saved_shortcut_is_bound_at_start(start):
    store_token("t")
    program = start(settings_text=settings("Alt+Shift+K"))
    overlay = program.page("capture")
    starts_count(overlay)
    run("xdotool", "key", "ctrl+shift+4")
    run("xdotool", "key", "alt+shift+k")
    overlay.wait_for("window.__starts === 1")
    assert overlay.evaluate("window.__starts") == 1


class OtherProgram:
    """Another X client holding one key combination, as a program that took it first does."""

    SCRIPT = r"""
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
code = x.XKeysymToKeycode(display, x.XStringToKeysym(sys.argv[1].encode()))
x.XGrabKey(display, code, int(sys.argv[2]), x.XDefaultRootWindow(display), 0, 1, 1)
x.XSync(display, 0)
print("held", flush=True)
sys.stdin.read()
"""
    MASKS = {"shift": 1, "ctrl": 4, "alt": 8}

    def __init__(self, modifiers, key):
        mask = sum(self.MASKS[m] for m in modifiers)
        self.proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT, key, str(mask)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def other_program():
    held = []

    def _hold(modifiers, key):
        held.append(OtherProgram(modifiers, key))
        return held[-1]

    yield _hold
    for program in held:
        program.close()


def shortcut_error(main):
    return main.run("return await window.__VOREL__.invoke('get_shortcut_error')")


def save(main, shortcut):
    """Saves the current settings with another shortcut; the rejection message, or None."""
    try:
        main.run("const s = await window.__VOREL__.invoke('get_settings');"
                 f"s.shortcut = {json.dumps(shortcut)};"
                 "return await window.__VOREL__.invoke('save_settings', {settings: s});")
    except PageError as refused:
        return str(refused)
    return None


def press_and_expect_overlay(overlay, keys, count):
    run("xdotool", "key", keys)
    overlay.wait_for(f"window.__starts === {count}")
    run("xdotool", "key", "Escape")
    # The overlay holds the keyboard until it is hidden; keys before that never reach the grab.
    assert wait_until(lambda: not visible_windows(OVERLAY))


@pytest.mark.parametrize("shortcut, message", [
    ("Ctrl+Enter", "Unsupported shortcut segment: enter"),
    ("Ctrl+Shift", "Shortcut must include a non-modifier key."),
    ("4", "Shortcut needs Ctrl, Alt or Super with a letter, a digit, Space or an arrow key."),
])
def test_unusable_saved_shortcut_starts_with_the_reason_shown(start, shortcut, message):
    store_token("t")
    program = start(settings_text=settings(shortcut))
    main = program.page("main")
    assert wait_until(lambda: visible_windows(TITLE))
    assert shortcut_error(main) == message
    main.wait_for(f"document.body.innerText.includes({json.dumps(message)})")
    assert program.proc.poll() is None


def test_shortcut_taken_by_another_program_still_starts_and_can_be_changed(start, other_program):
    store_token("t")
    other_program(["ctrl", "shift"], "4")
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    starts_count(overlay)
    assert wait_until(lambda: visible_windows(TITLE))
    assert shortcut_error(main) == "Unable to register global shortcut."
    main.wait_for("document.body.innerText.includes('Unable to register global shortcut.')")

    # The user picks another combination there, and it works at once.
    assert save(main, "Alt+Shift+K") is None
    assert shortcut_error(main) is None
    press_and_expect_overlay(overlay, "alt+shift+k", 1)


def test_refused_change_keeps_the_working_shortcut(start, other_program, tmp_path):
    store_token("t")
    program = start(settings_text=settings("Super+Shift+S"))
    main = program.page("main")
    overlay = program.page("capture")
    starts_count(overlay)
    file = tmp_path / "config" / "app.vorel.ScreenshotUploader" / "settings.json"
    before = file.read_text()

    other_program(["ctrl", "alt"], "F12")
    assert save(main, "Ctrl+Alt+F12") == "Unable to register global shortcut."
    assert save(main, "Ctrl+") == "Shortcut must include a non-modifier key."
    assert save(main, "4") == "Shortcut needs Ctrl, Alt or Super with a letter, a digit, Space or an arrow key."
    assert file.read_text() == before
    assert shortcut_error(main) is None
    press_and_expect_overlay(overlay, "super+shift+s", 1)
    # A digit typed alone stays a digit.
    run("xdotool", "key", "4")
    time.sleep(0.3)
    assert overlay.evaluate("window.__starts") == 1


def test_print_key_alone_opens_the_overlay(start):
    store_token("t")
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    starts_count(overlay)
    assert save(main, "Print") is None
    press_and_expect_overlay(overlay, "Print", 1)


def test_rebinding_through_save_settings(start):
    store_token("t")
    program = start()
    main = program.page("main")
    overlay = program.page("capture")
    starts_count(overlay)
    current = main.run("return await window.__VOREL__.invoke('get_settings')")
    current["shortcut"] = "Ctrl+Alt+P"
    assert main.run(f"return await window.__VOREL__.invoke('save_settings', {{settings: {json.dumps(current)}}})") is None
    run("xdotool", "key", "ctrl+shift+4")
    run("xdotool", "key", "ctrl+alt+p")
    overlay.wait_for("window.__starts === 1")
    assert overlay.evaluate("window.__starts") == 1
    # Saving the same text again keeps it working.
    assert main.run(f"return await window.__VOREL__.invoke('save_settings', {{settings: {json.dumps(current)}}})") is None
    run("xdotool", "key", "Escape")
    # The overlay holds the keyboard until it is hidden; keys before that never reach the grab.
    assert wait_until(lambda: not visible_windows(OVERLAY))
    run("xdotool", "key", "ctrl+alt+p")
    overlay.wait_for("window.__starts === 2")
