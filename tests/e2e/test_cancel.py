"""Ending a capture while its upload is on the way: the request stops, and the
link never reaches the clipboard afterwards."""
import subprocess
import time

import pytest

from conftest import run, visible_windows, wait_until
from test_hosting import UPLOAD, begin, capture, configured, invoke, outcome, read_clipboard

OVERLAY = "Capture Overlay"


def clipboard_now():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return r.stdout.decode() if r.returncode == 0 else None


def copy_elsewhere(text: str) -> subprocess.Popen:
    other = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(text.encode())
    other.stdin.close()
    assert wait_until(lambda: clipboard_now() == text, timeout=10)
    return other


@pytest.mark.parametrize("how", ["escape", "cancel_upload", "retake"])
def test_a_dismissed_upload_never_reaches_the_clipboard(start, host, token, how):
    program, main = configured(start, host, token)
    overlay = program.page("capture")
    capture(main)
    assert wait_until(lambda: visible_windows(OVERLAY))
    host.hold("POST", "/v1/upload")
    slot = begin(overlay, "upload_current_capture", UPLOAD)
    assert host.wait_held(1), "the upload never reached the host"

    if how == "escape":
        time.sleep(0.3)
        run("xdotool", "key", "Escape")
        assert wait_until(lambda: not visible_windows(OVERLAY)), "Escape did not close the overlay"
    elif how == "cancel_upload":
        invoke(overlay, "cancel_upload")
    else:
        invoke(overlay, "clear_current_capture")
    ended = wait_until(lambda: outcome(overlay, slot), timeout=5)
    assert ended == {"ok": False, "v": "Upload cancelled."}

    other = copy_elsewhere("copied by the user meanwhile")
    try:
        # The host answers late; nothing of ours may replace the user's copy.
        host.release_held()
        time.sleep(1.5)
        assert read_clipboard() == "copied by the user meanwhile"
    finally:
        other.kill()
        other.wait()
    assert program.proc.poll() is None


def test_history_requests_can_be_abandoned(start, host, token):
    program, main = configured(start, host, token)
    host.hold("GET", "/v1/images")
    slot = begin(main, "list_images")
    assert host.wait_held(1)
    invoke(main, "cancel_image_requests", timeout=5)
    assert wait_until(lambda: outcome(main, slot), timeout=5) == {"ok": False, "v": "Request cancelled."}
    host.release_held()
    # Nothing was left stuck: the next list answers at once.
    assert invoke(main, "list_images", timeout=10)["items"] == []
