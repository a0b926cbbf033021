"""The global shortcut in the real program: start-up binding and the overlay."""
import json

import pytest

from conftest import TITLE, run, store_token, visible_windows, wait_until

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


@pytest.mark.parametrize("shortcut, message", [
    ("Ctrl+F5", "Unsupported shortcut segment: f5"),
    ("Ctrl+Shift", "Shortcut must include a non-modifier key."),
])
def test_unparsable_shortcut_ends_start_up(start, shortcut, message):
    program = start(settings_text=settings(shortcut))
    assert program.wait_exit() != 0
    assert message in program.stderr()
    assert visible_windows(TITLE) == []


def test_shortcut_held_by_another_copy_ends_start_up(start, tmp_path):
    store_token("t")
    first = start()
    first.page("main")
    second = start()
    assert second.wait_exit() != 0
    assert "Unable to register global shortcut." in second.stderr()
    assert first.proc.poll() is None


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
