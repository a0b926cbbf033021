"""The overlay's preview panel in the real program, clicked as a user clicks
it (xdotool), its layout read through the inspector."""
import subprocess
import time
import uuid

import pytest

from conftest import run, wait_until
from image_host import ImageHost
from test_hosting import invoke
from test_page import drag, open_by_shortcut


@pytest.fixture
def host():
    h = ImageHost()
    yield h
    h.close()


BUTTON_BOX = """(() => { const r = document.getElementById('%s').getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()"""
# The same, unrounded: a comparison of rounded values flips on a shift of a hundredth of a pixel.
EXACT_BOX = """(() => { const r = document.getElementById('%s').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height]; })()"""


def click_button(overlay, button_id):
    x, y, w, h = overlay.evaluate(BUTTON_BOX % button_id)
    # The overlay covers the desktop from its corner: page pixels are screen pixels here.
    run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")


def test_a_second_click_on_a_slow_host_sends_nothing_and_no_button_moves(start, host):
    program = start()
    main = program.page("main")
    token = f"tok-{uuid.uuid4().hex}"
    invoke(main, "save_settings", {"settings": {"apiBaseUrl": host.url, "publicBaseUrl": host.public_base,
                                                "shortcut": "Ctrl+Shift+4", "defaultCopyFormat": "url"}})
    invoke(main, "set_api_token", {"token": token})
    host.token = token

    overlay = open_by_shortcut(program)
    # A selection the bottom-centred panel would cover.
    drag(700, 650, 1200, 950)
    overlay.wait_for("document.querySelector('#upload-markdown') !== null")
    time.sleep(0.5)
    panel = overlay.evaluate("""(() => { const r = document.querySelector('.preview-shell').getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom]; })()""")
    assert panel[3] <= 650 or panel[1] >= 951 or panel[2] <= 700 or panel[0] >= 1201, panel
    # The pointer rests on the button first: a hovered button lifts by a pixel (over 0.16 s), which
    # is not the panel moving.
    x, y, w, h = overlay.evaluate(BUTTON_BOX % "upload-url")
    run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
    time.sleep(0.5)
    before = {b: overlay.evaluate(EXACT_BOX % b) for b in ("upload-url", "upload-markdown", "cancel-capture")}

    host.hold("POST", "/v1/upload")
    click_button(overlay, "upload-url")
    assert host.wait_held(1), "the upload never reached the host"
    overlay.wait_for("document.querySelector('.preview-status') !== null")
    # The status line and the progress bar are up: nothing under the pointer has moved.
    time.sleep(0.5)
    after = {b: overlay.evaluate(EXACT_BOX % b) for b in before}
    assert after == before
    click_button(overlay, "upload-markdown")
    time.sleep(1.0)
    host.release_held()
    overlay.wait_for("(document.querySelector('.preview-status') || {}).textContent?.startsWith('上传成功')",
                     timeout=20)
    time.sleep(0.5)
    assert [r.target for r in host.requests if r.method == "POST"] == ["/v1/upload"]
    # The later click chose what was copied.
    [item] = host.items.values()
    r = run("xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING")
    assert r.stdout.startswith("![") and item["url"] in r.stdout
    # The main window lists it without being asked.
    main.wait_for("document.querySelectorAll('.history-item').length === 1", timeout=20)
    run("xdotool", "key", "Escape")


def red_box(png_path, box):
    """Bounding box (x0, y0, x1, y1) and count of the text mark's red pixels within box = (x, y, w, h)."""
    x, y, w, h = box
    raw = run_bytes("convert", str(png_path), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-")
    xs, ys = [], []
    for i in range(0, len(raw), 3):
        r, g, b = raw[i], raw[i + 1], raw[i + 2]
        if r > 150 and g < 110 and b < 110:
            xs.append(i // 3 % w)
            ys.append(i // 3 // w)
    assert xs, "no red text in the box"
    return (min(xs), min(ys), max(xs), max(ys)), len(xs)


def run_bytes(*args) -> bytes:
    return subprocess.run(list(args), check=True, capture_output=True, timeout=30).stdout


def test_a_text_mark_looks_the_same_typed_and_burned_in(start, tmp_path):
    program = start()
    program.page("main")
    overlay = open_by_shortcut(program)
    drag(300, 300, 1100, 700)
    overlay.wait_for("document.querySelector('#upload-url') !== null")
    run("xdotool", "key", "t")
    run("xdotool", "mousemove", "400", "400", "click", "1")
    overlay.wait_for("document.activeElement && document.activeElement.classList.contains('mark-text')")
    run("xdotool", "type", "--delay", "50", "Hg8 Wy")
    overlay.wait_for("document.activeElement.value === 'Hg8 Wy'")
    # The caret is drawn in the text's colour and is taller than the letters; it is no part of the mark.
    overlay.evaluate("document.activeElement.style.caretColor = 'transparent', true")
    time.sleep(0.5)
    box = (380, 380, 400, 120)
    run("import", "-window", "root", str(tmp_path / "typed.png"))
    run("xdotool", "key", "Return")
    overlay.wait_for("document.querySelector('input.mark-text') === null")
    overlay.wait_for("!!document.querySelector('img.marked-image') && document.querySelector('img.marked-image').complete")
    time.sleep(1.0)
    run("import", "-window", "root", str(tmp_path / "burned.png"))
    typed, typed_count = red_box(tmp_path / "typed.png", box)
    burned, burned_count = red_box(tmp_path / "burned.png", box)
    assert all(abs(a - b) <= 1 for a, b in zip(typed, burned)), (typed, burned)
    assert abs(typed_count - burned_count) <= 0.2 * burned_count, (typed_count, burned_count)
    run("xdotool", "key", "Escape")
