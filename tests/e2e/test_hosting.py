"""Uploading, listing and deleting in the real program against a real image
host on loopback; the link as a user finds it on the clipboard."""
import json
import os
import pathlib
import signal
import subprocess
import time
import uuid

import pytest

from conftest import wait_until
from image_host import PNG_SIGNATURE, png_size
from remote_page import PageError

UPLOAD = {"copyFormat": "url"}


def invoke(page, name, args=None, timeout=30):
    call = json.dumps(name) + ("" if args is None else ", " + json.dumps(args, ensure_ascii=False))
    return page.run(f"return await window.__VOREL__.invoke({call});", timeout=timeout)


def failure(page, name, args=None) -> str:
    with pytest.raises(PageError) as raised:
        invoke(page, name, args)
    return str(raised.value)


def begin(page, name, args=None) -> str:
    """Starts a command without waiting for it; outcome() tells how it ended."""
    slot = uuid.uuid4().hex
    call = json.dumps(name) + ("" if args is None else ", " + json.dumps(args, ensure_ascii=False))
    page.evaluate(f"(window.__begun = window.__begun || {{}}, window.__VOREL__.invoke({call}).then("
                  f"v => window.__begun['{slot}'] = {{ok: true, v: v === undefined ? null : v}},"
                  f"e => window.__begun['{slot}'] = {{ok: false, v: String(e)}}), 0)")
    return slot


def outcome(page, slot):
    return page.evaluate(f"(window.__begun || {{}})['{slot}'] || null")


def configured(start, host, token):
    """The program pointed at host, with token stored through the page."""
    program = start()
    main = program.page("main")
    settings = {"apiBaseUrl": host.url, "publicBaseUrl": host.public_base,
                "shortcut": "Ctrl+Shift+4", "defaultCopyFormat": "url"}
    invoke(main, "save_settings", {"settings": settings})
    invoke(main, "set_api_token", {"token": token})
    return program, main


def capture(main, width=40, height=30):
    invoke(main, "open_capture_overlay")
    preview = invoke(main, "complete_capture_selection",
                     {"rect": {"x": 0, "y": 0, "width": width, "height": height}})
    assert (preview["width"], preview["height"]) == (width, height)


def read_clipboard() -> str:
    # Another process, as a user's paste would be.
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"],
                       capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8")


@pytest.fixture
def clipboard_held_elsewhere():
    """Another program owns the clipboard first, so that only a real write
    by ours can change what a paste gives."""
    other = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"held by another program")
    other.stdin.close()
    assert wait_until(lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                             timeout=10).stdout == b"held by another program", timeout=10)
    yield
    if other.poll() is None:
        other.kill()
    other.wait()


def test_upload_sends_the_capture_as_it_is(start, host, token, tmp_path):
    program, main = configured(start, host, token)
    capture(main)
    saved = tmp_path / "capture.png"
    invoke(main, "save_current_capture", {"filePath": str(saved)})

    reply = invoke(main, "upload_current_capture", UPLOAD)

    [sent] = host.uploads()
    assert (sent.method, sent.target, sent.version) == ("POST", "/v1/upload", "HTTP/1.1")
    assert sent.body.startswith(PNG_SIGNATURE)
    assert sent.body == saved.read_bytes()
    assert png_size(sent.body) == (40, 30)
    ours = ["authorization", "content-type", "x-image-width", "x-image-height"]
    assert [n for n, _ in sent.headers if n.lower() in ours] == ours  # lower case, in this order
    assert sent.header("authorization") == f"Bearer {token}"
    assert sent.header("content-type") == "image/png"
    assert (sent.header("x-image-width"), sent.header("x-image-height")) == ("40", "30")
    assert sent.header("content-length") == str(len(sent.body))
    assert sent.header("accept") == "*/*"
    assert sent.header("user-agent") is None
    assert sent.header("expect") is None

    key = "shot-1.png"
    url = f"{host.public_base}/{key}"
    assert list(reply.items()) == [("key", key), ("url", url), ("markdown", f"![截图 {key}]({url})"),
                                   ("width", 40), ("height", 30), ("contentType", "image/png")]
    # The capture stays: the same picture can go up again, byte for byte.
    invoke(main, "upload_current_capture", UPLOAD)
    assert host.uploads()[1].body == sent.body
    assert host.uploads()[1].headers == sent.headers


@pytest.mark.parametrize("copy_format, field", [
    ("url", "url"),
    ("markdown", "markdown"),
    ("Markdown", "url"),
    (" markdown", "url"),
    ("", "url"),
])
def test_upload_puts_the_chosen_link_on_the_clipboard(start, host, token, clipboard_held_elsewhere,
                                                      copy_format, field):
    program, main = configured(start, host, token)
    capture(main)
    reply = invoke(main, "upload_current_capture", {"copyFormat": copy_format})
    assert read_clipboard() == reply[field]
    assert reply[field] == {"url": f"{host.public_base}/shot-1.png",
                            "markdown": f"![截图 shot-1.png]({host.public_base}/shot-1.png)"}[field]


@pytest.mark.parametrize("value", ["", "  链接 ✓ é — 🙂\tkept as given  "])
def test_copy_text_puts_the_value_on_the_clipboard_unchanged(start, clipboard_held_elsewhere, value):
    main = start().page("main")
    assert invoke(main, "copy_text", {"value": value}) is None
    assert read_clipboard() == value


def test_list_and_delete_against_the_host(start, hosts, token):
    # Keys holding a space, a slash and a non-ASCII letter must travel as one path segment.
    host = hosts(key_pattern="shots/{n} é.png", cursor="page-2")
    host.items["legacy"] = {"key": "legacy", "etag": "x1", "url": "https://old.test/legacy",
                            "size": 12, "uploadedAt": "2023-01-02T03:04:05Z"}
    program, main = configured(start, host, token)
    capture(main)
    invoke(main, "upload_current_capture", UPLOAD)
    invoke(main, "upload_current_capture", UPLOAD)

    listed = invoke(main, "list_images")
    assert list(listed) == ["items", "cursor"]
    assert listed["cursor"] == "page-2"
    legacy, first, second = listed["items"]
    # Every key of an item, in order; absent ones as null; the host's extras dropped.
    assert list(legacy.items()) == [("key", "legacy"), ("url", "https://old.test/legacy"), ("width", None),
                                    ("height", None), ("contentType", None), ("size", 12),
                                    ("uploadedAt", "2023-01-02T03:04:05Z")]
    assert [first, second] == [host.items["shots/1 é.png"], host.items["shots/2 é.png"]]
    assert list(first) == list(legacy)
    assert (first["width"], first["height"], first["contentType"]) == (40, 30, "image/png")
    assert host.requests[-1].target == "/v1/images"

    assert invoke(main, "delete_image", {"key": first["key"]}) is None
    [deleted] = [r for r in host.requests if r.method == "DELETE"]
    assert deleted.target == "/v1/images/shots%2F1%20%C3%A9.png"
    assert deleted.body == b""
    assert [i["key"] for i in invoke(main, "list_images")["items"]] == ["legacy", "shots/2 é.png"]

    # Gone already: the host's own words reach the page.
    message = failure(main, "delete_image", {"key": first["key"]})
    assert message == "Unable to delete image: image shots/1 é.png not found"


@pytest.mark.parametrize("name, args, method, path", [
    ("list_images", None, "GET", "/v1/images"),
    ("upload_current_capture", UPLOAD, "POST", "/v1/upload"),
])
def test_a_request_left_unanswered_delays_no_other_command(start, host, token, name, args, method, path):
    program, main = configured(start, host, token)
    if name == "upload_current_capture":
        capture(main)
    host.hold(method, path, count=1)
    first = begin(main, name, args)
    assert host.wait_held(1), "the first request never reached the host"

    assert invoke(main, "get_settings", timeout=5)["apiBaseUrl"] == host.url
    if name == "upload_current_capture":
        # One upload at a time: a second is refused at once, and the list still answers.
        assert failure(main, name, args) == "An upload is already running; wait for its link."
        assert invoke(main, "list_images", timeout=5) is not None
    else:
        assert invoke(main, name, args, timeout=5) is not None
    assert outcome(main, first) is None, "the held request cannot have ended"

    # It completes once the host answers.
    host.release_held()
    ended = wait_until(lambda: outcome(main, first), timeout=10)
    assert ended and ended["ok"], ended
    if name == "upload_current_capture":
        assert len(host.items) == 1


def test_quitting_while_requests_hang_ends_the_process_at_once(start, hosts, token):
    host = hosts(key_pattern="held")
    program, main = configured(start, host, token)
    capture(main)
    host.items["held"] = {"key": "held", "url": "u", "size": 1, "uploadedAt": "t"}
    for method, path in [("POST", "/v1/upload"), ("GET", "/v1/images"), ("DELETE", "/v1/images/held")]:
        host.hold(method, path)
    begin(main, "upload_current_capture", UPLOAD)
    begin(main, "list_images")
    begin(main, "delete_image", {"key": "held"})
    assert host.wait_held(3), f"held {host.held()} of 3"

    asked = time.monotonic()
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit(timeout=10) == 0
    assert time.monotonic() - asked < 2.0


def test_the_token_stays_out_of_output_and_files(start, host, token):
    program, main = configured(start, host, token)
    capture(main)
    invoke(main, "upload_current_capture", UPLOAD)
    invoke(main, "list_images")
    failure(main, "delete_image", {"key": "missing"})
    assert host.requests[0].header("authorization") == f"Bearer {token}"  # it was really used
    program.proc.send_signal(signal.SIGTERM)
    assert program.wait_exit() == 0

    assert token not in program.stderr()
    settings_file = program.config_home / "app.vorel.ScreenshotUploader" / "settings.json"
    assert json.loads(settings_file.read_text())["apiBaseUrl"] == host.url
    # Everything the program could have written to: its configuration and the
    # session's home, data and cache folders. The keyring's own file is the
    # credential store's business (and is encrypted).
    roots = [program.config_home] + [pathlib.Path(os.environ[v]) for v in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")
                                     if v in os.environ]
    needle = token.encode()
    for root in roots:
        for path in root.rglob("*"):
            if path.is_file() and "keyrings" not in path.parts:
                assert needle not in path.read_bytes(), path
