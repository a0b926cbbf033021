"""The overlay's preview panel in the real program, clicked as a user clicks
it (xdotool), its layout read through the inspector."""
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
    before = {b: overlay.evaluate(BUTTON_BOX % b) for b in ("upload-url", "upload-markdown", "cancel-capture")}

    host.hold("POST", "/v1/upload")
    click_button(overlay, "upload-url")
    assert host.wait_held(1), "the upload never reached the host"
    overlay.wait_for("document.querySelector('.preview-status') !== null")
    # The status line and the progress bar are up: nothing under the pointer has moved.
    after = {b: overlay.evaluate(BUTTON_BOX % b) for b in before}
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
