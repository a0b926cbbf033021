"""The program against the project's own image host, vorel-host, on loopback:
upload, copy, list and delete as a user does them, and the host's own words
when it refuses."""
import json
import os
import pathlib
import re
import subprocess
import urllib.request

import pytest

from conftest import store_token, wait_until
from test_cli import cli, our_processes, point_at
from test_hosting import capture, clipboard_held_elsewhere, configured, failure, invoke, read_clipboard  # noqa: F401
from vorel_host import VorelHost, binary, store_services


@pytest.fixture(scope="module")
def store_servers():
    """Real PostgreSQL and Ceph radosgw for the scale-out storage, once for this file."""
    with store_services().running() as running:
        yield running


@pytest.fixture(params=["embedded", "scale-out"])
def own_hosts(request, tmp_path):
    if not os.access(binary(), os.X_OK):
        pytest.skip(f"vorel-host is not built ({binary()})")
    made = []
    place = request.getfixturevalue("store_servers").new_place() if request.param == "scale-out" else {}

    def _make(**settings):
        host = VorelHost(tmp_path / f"host{len(made)}", **place, **settings)
        made.append(host)
        return host

    yield _make
    for host in made:
        host.close()


def test_upload_copy_list_and_delete(start, own_hosts, tmp_path, clipboard_held_elsewhere):
    host = own_hosts()
    token = host.create_token("alice")
    program, main = configured(start, host, token)
    capture(main, 40, 30)
    saved = tmp_path / "capture.png"
    invoke(main, "save_current_capture", {"filePath": str(saved)})

    first = invoke(main, "upload_current_capture", {"copyFormat": "markdown"})
    assert list(first) == ["key", "url", "markdown", "width", "height", "contentType"]
    assert first["url"] == f"{host.url}/{first['key']}.png"
    assert first["markdown"] == f"![]({first['url']})"
    assert (first["width"], first["height"], first["contentType"]) == (40, 30, "image/png")
    assert read_clipboard() == first["markdown"]
    # The link works, and serves the picture byte for byte.
    assert host.fetch(first["url"]) == (200, saved.read_bytes())

    second = invoke(main, "upload_current_capture", {"copyFormat": "url"})
    assert read_clipboard() == second["url"] and second["key"] != first["key"]

    listed = invoke(main, "list_images")
    assert list(listed) == ["items", "cursor"] and listed["cursor"] is None
    assert [i["key"] for i in listed["items"]] == [second["key"], first["key"]]  # newest first
    item = listed["items"][1]
    assert list(item) == ["key", "url", "width", "height", "contentType", "size", "uploadedAt"]
    assert (item["url"], item["width"], item["height"], item["contentType"], item["size"]) == (
        first["url"], 40, 30, "image/png", saved.stat().st_size)
    assert item["uploadedAt"].endswith("Z")

    assert invoke(main, "delete_image", {"key": first["key"]}) is None
    assert [i["key"] for i in invoke(main, "list_images")["items"]] == [second["key"]]
    assert host.fetch(first["url"]) == (404, b"Not found.")
    assert failure(main, "delete_image", {"key": first["key"]}) == "Unable to delete image: No image has this key."

    lines = [json.loads(line) for line in host.access_log.read_text().splitlines()]
    assert {(line["method"], line["status"]) for line in lines} >= {("POST", 200), ("GET", 200), ("DELETE", 204)}
    assert token not in host.access_log.read_text() and token not in host.stderr()


def test_the_hosts_refusals_reach_the_user(start, own_hosts):
    # A whole-screen capture is well over 200 bytes of PNG, even of a flat desktop.
    host = own_hosts(max_upload_bytes=200)
    alice, bob = host.create_token("alice"), host.create_token("bob")
    program, main = configured(start, host, bob)
    capture(main, 1920, 1080)
    assert failure(main, "upload_current_capture", {"copyFormat": "url"}) == (
        "Upload failed: The image is larger than the 200 bytes this host accepts.")

    # Another user's image cannot be deleted with this token.
    tiny = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                         "1f15c4890000000d49444154789c6360606060000000050001a5f645400000000049454e44ae426082")
    request = urllib.request.Request(f"{host.url}/v1/upload", data=tiny, method="POST", headers={
        "authorization": f"Bearer {alice}", "content-type": "image/png", "x-image-width": "1", "x-image-height": "1"})
    with urllib.request.urlopen(request, timeout=10) as r:
        alices_key = json.loads(r.read())["key"]
    assert failure(main, "delete_image", {"key": alices_key}) == (
        "Unable to delete image: This image belongs to another user.")
    assert invoke(main, "list_images")["items"] == []

    host.cli("token", "revoke", "bob")
    assert failure(main, "list_images") == "Unable to load recent uploads: The API token is missing or not valid."
    assert wait_until(lambda: host.fetch(f"{host.url}/{alices_key}.png")[0] == 200, timeout=5)


MEDIA = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "media"


def test_recordings_go_up_from_the_command_line_as_they_are(own_hosts, tmp_path):
    host = own_hosts()
    store_token(host.create_token("alice"))
    point_at(tmp_path, host)
    files = [MEDIA / "clip.gif", MEDIA / "clip.webm", MEDIA / "clip.mp4"]
    result = cli(tmp_path, "--upload", *map(str, files), "--copy", "markdown")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 3
    # A GIF shows inline; a video is a link (an embed of one shows nothing).
    assert re.fullmatch(rf"!\[\]\({re.escape(host.url)}/[\w-]{{22}}\.gif\)", lines[0]), lines[0]
    for line, ext in zip(lines[1:], ["webm", "mp4"]):
        assert re.fullmatch(rf"\[[\w-]{{22}}\.{ext}\]\({re.escape(host.url)}/[\w-]{{22}}\.{ext}\)", line), line
    for line, file in zip(lines, files):
        url = line[line.index("(") + 1:-1]
        assert host.fetch(url) == (200, file.read_bytes())
    assert read_clipboard() == lines[-1]
    # Another program's copy ends the keeper that held the link.
    other = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other.stdin.write(b"next")
    other.stdin.close()
    try:
        assert wait_until(lambda: not our_processes(), timeout=10)
    finally:
        other.kill()
        other.wait()


def test_a_host_that_takes_no_videos_says_so(own_hosts, tmp_path):
    host = own_hosts(accept_types="image/png")
    store_token(host.create_token("alice"))
    point_at(tmp_path, host)
    webm = MEDIA / "clip.webm"
    result = cli(tmp_path, "--upload", str(webm))
    assert result.returncode == 1
    assert result.stderr.decode() == f"vorel-uploader: {webm}: Upload failed: This host accepts PNG images only.\n"
