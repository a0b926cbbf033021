"""Recordings on the host: GIF, WebM and MP4 uploads checked by their
structure, stored and served back byte for byte with their type and with
byte ranges, on both storages. The clips are real encoder output
(tests/fixtures/media/make.sh)."""
import json
import pathlib
import re

import pytest

from conftest import STORAGES, make_png

MEDIA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "media"
pytestmark = pytest.mark.parametrize("storage", STORAGES)

# (fixture, content type, extension, Markdown is a picture)
CLIPS = [
    ("clip.gif", "image/gif", "gif", True),
    ("clip.webm", "video/webm", "webm", False),
    ("clip-streamed.webm", "video/webm", "webm", False),
    ("clip.mp4", "video/mp4", "mp4", False),
    ("clip-fragmented.mp4", "video/mp4", "mp4", False),
]


def clip(name: str) -> bytes:
    return (MEDIA / name).read_bytes()


@pytest.fixture
def alice(host):
    token = host.token("alice")
    host.start()
    return token


def listed(host, token):
    return json.loads(host.request("GET", "/v1/images", headers={"authorization": f"Bearer {token}"})[2])["items"]


@pytest.mark.parametrize("name, ctype, ext, picture", CLIPS, ids=[c[0] for c in CLIPS])
def test_each_type_is_stored_and_served_back_with_its_type_and_ranges(host, alice, name, ctype, ext, picture):
    body = clip(name)
    status, headers, answer = host.upload(alice, body, 64, 48, ctype)
    assert status == 200, answer
    reply = json.loads(answer)
    key, url = reply["key"], reply["url"]
    assert url == f"{host.base}/{key}.{ext}"
    assert (reply["width"], reply["height"], reply["contentType"]) == (64, 48, ctype)
    assert reply["markdown"] == (f"![]({url})" if picture else f"[{key}.{ext}]({url})")
    assert [(i["key"], i["url"], i["contentType"], i["size"]) for i in listed(host, alice)] == [
        (key, url, ctype, len(body))]

    path = f"/{key}.{ext}"
    status, headers, served = host.request("GET", path)
    assert (status, served, headers["content-type"]) == (200, body, ctype)
    assert headers["accept-ranges"] == "bytes" and headers["x-content-type-options"] == "nosniff"
    # A browser plays a video opened on its own only if media may load.
    assert "media-src 'self'" in headers["content-security-policy"]
    n = len(body)
    for range_text, part, content_range in [
            ("bytes=0-99", body[:100], f"bytes 0-99/{n}"),
            (f"bytes={n - 300}-", body[n - 300:], f"bytes {n - 300}-{n - 1}/{n}"),
            ("bytes=-64", body[-64:], f"bytes {n - 64}-{n - 1}/{n}"),
            (f"bytes=1000-{n + 5000}", body[1000:], f"bytes 1000-{n - 1}/{n}")]:
        status, headers, got = host.request("GET", path, headers={"range": range_text})
        assert (status, got, headers["content-range"], headers["content-type"]) == (
            206, part, content_range, ctype), range_text
    status, headers, got = host.request("GET", path, headers={"range": f"bytes={n}-"})
    assert (status, headers["content-range"]) == (416, f"bytes */{n}")
    # Several ranges: one multipart answer whose parts carry the type.
    status, headers, got = host.request("GET", path, headers={"range": "bytes=0-9,50-59"})
    assert status == 206 and headers["content-type"].startswith("multipart/byteranges; boundary=")
    assert got.count(f"Content-Type: {ctype}".encode()) == 2 and body[:10] in got and body[50:60] in got

    # Only the link the upload gave: the key under another type is unknown.
    for other in ({"png", "gif", "webm", "mp4"} - {ext}) | {ext.upper()}:
        assert host.request("GET", f"/{key}.{other}")[::2] == (404, b"Not found."), other
    status, headers, _ = host.request("HEAD", path)
    assert (status, headers["content-type"], headers["content-length"]) == (200, ctype, str(n))

    records, stored = host.stored()
    assert stored == {key: body} and records[key][0] == n
    assert host.request("DELETE", f"/v1/images/{key}", headers={"authorization": f"Bearer {alice}"})[0] == 204
    assert host.request("GET", path)[0] == 404
    assert host.stored() == ({}, {})


def cut(name, keep):
    return clip(name)[:keep]


# (what, body, content type, width, height, status, text)
REFUSALS = [
    ("WebM cut short", lambda: cut("clip.webm", 2000), "video/webm", 64, 48, 400,
     "The WebM video is damaged or incomplete."),
    ("streamed WebM cut inside a block", lambda: cut("clip-streamed.webm", 2480), "video/webm", 64, 48, 400,
     "The WebM video is damaged or incomplete."),
    ("MP4 cut before its moov", lambda: cut("clip.mp4", 2951), "video/mp4", 64, 48, 400,
     "The MP4 video is damaged or incomplete."),
    ("GIF without its trailer", lambda: cut("clip.gif", len(clip("clip.gif")) - 1), "image/gif", 64, 48, 400,
     "The GIF image is damaged or incomplete."),
    ("WebM labelled MP4", lambda: clip("clip.webm"), "video/mp4", 64, 48, 415,
     "The uploaded data is not an MP4 video."),
    ("MP4 labelled WebM", lambda: clip("clip.mp4"), "video/webm", 64, 48, 415,
     "The uploaded data is not a WebM video."),
    ("Matroska labelled WebM", lambda: clip("clip.mkv"), "video/webm", 64, 48, 415,
     "The uploaded data is not a WebM video."),
    ("GIF labelled PNG", lambda: clip("clip.gif"), "image/png", 64, 48, 415,
     "The uploaded data is not a PNG image."),
    ("PNG labelled GIF", lambda: make_png(64, 48), "image/gif", 64, 48, 415,
     "The uploaded data is not a GIF image."),
    ("video frame size disagrees", lambda: clip("clip.mp4"), "video/mp4", 65, 48, 400,
     "The video is 64x48 pixels, but the request says 65x48."),
    ("GIF screen size disagrees", lambda: clip("clip.gif"), "image/gif", 64, 47, 400,
     "The image is 64x48 pixels, but the request says 64x47."),
    ("a type no host takes", lambda: clip("clip.mkv"), "video/x-matroska", 64, 48, 415,
     "This host accepts PNG images, GIF images, WebM videos and MP4 videos only."),
]


@pytest.mark.parametrize("what, body, ctype, width, height, status, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(host, alice, what, body, ctype, width, height, status, text):
    got, headers, answer = host.upload(alice, body(), width, height, ctype)
    assert (got, answer.decode()) == (status, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert host.leftovers() == [] and host.stored() == ({}, {}) and listed(host, alice) == []


def test_a_type_switched_off_is_415_before_the_body_and_the_others_still_go_up(make_host):
    host = make_host({"VOREL_HOST_ACCEPT_TYPES": "image/png, video/webm"})
    token = host.token("alice")
    host.start()
    message = b"This host accepts PNG images and WebM videos only."
    for name, ctype in [("clip.gif", "image/gif"), ("clip.mp4", "video/mp4")]:
        assert host.upload(token, clip(name), 64, 48, ctype)[::2] == (415, message)
    assert host.upload(token, clip("clip.webm"), 64, 48, "video/webm")[0] == 200
    assert host.upload(token, make_png(8, 8), 8, 8)[0] == 200
    assert [i["contentType"] for i in listed(host, token)] == ["image/png", "video/webm"]


@pytest.mark.parametrize("setting, message", [
    ("image/jpeg", 'accept_types: "image/jpeg" is not one of image/png, image/gif, video/webm, video/mp4'),
    (" , ", "accept_types must name at least one of image/png, image/gif, video/webm, video/mp4"),
])
def test_a_wrong_accept_types_setting_stops_the_start_with_the_reason(make_host, setting, message):
    host = make_host({"VOREL_HOST_ACCEPT_TYPES": setting})
    r = host.cli("token", "create", "alice", check=False)
    assert r.returncode != 0 and message in r.stderr


def test_videos_meet_the_same_size_and_pixel_limits(make_host):
    webm = clip("clip.webm")
    small = make_host({"VOREL_HOST_MAX_UPLOAD_BYTES": str(len(webm) - 1)}, name="small")
    few = make_host({"VOREL_HOST_MAX_IMAGE_PIXELS": str(64 * 48 - 1)}, name="few")
    # Two names: on scale-out both hosts share one database.
    tokens = [small.token("alice"), few.token("bob")]
    for h in (small, few):
        h.start()
    assert small.upload(tokens[0], webm, 64, 48, "video/webm")[::2] == (
        413, f"The image is larger than the {len(webm) - 1} bytes this host accepts.".encode())
    # The headers already say too many pixels: refused before the body is read.
    assert few.upload(tokens[1], webm, 64, 48, "video/webm")[::2] == (
        413, f"The image has more than the {64 * 48 - 1} pixels this host accepts.".encode())
    # Headers that understate the frame: the file itself is the judge.
    assert few.upload(tokens[1], webm, 8, 8, "video/webm")[::2] == (
        413, f"The video's frames have more than the {64 * 48 - 1} pixels this host accepts.".encode())


def test_stored_pngs_and_recordings_survive_a_restart_and_its_sweep(host, alice):
    uploads = [(make_png(40, 30), "image/png", 40, 30)] + [
        (clip(name), ctype, 64, 48) for name, ctype, _, _ in CLIPS[:4]]
    urls = []
    for body, ctype, w, h in uploads:
        status, _, answer = host.upload(alice, body, w, h, ctype)
        assert status == 200, answer
        urls.append(json.loads(answer)["url"])
    host.stop()
    host.start()
    for (body, ctype, _, _), url in zip(uploads, urls):
        path = re.sub(r"^http://[^/]+", "", url)
        assert host.request("GET", path)[::2] == (200, body)
    assert len(host.stored()[1]) == len(uploads)


def test_ranges_of_a_video_read_from_the_store_piece_by_piece(make_host):
    # No cache: on scale-out every answer is read from the object store in
    # ranges as it goes out, the path large recordings take.
    host = make_host({"VOREL_HOST_CACHE_BYTES": "0"})
    token = host.token("alice")
    host.start()
    body = clip("clip.mp4")
    url = json.loads(host.upload(token, body, 64, 48, "video/mp4")[2])["url"]
    path = url[len(host.base):]
    n = len(body)
    for _ in range(2):
        assert host.request("GET", path)[::2] == (200, body)
        for range_text, part in [("bytes=10-2000", body[10:2001]), ("bytes=-1", body[-1:]), (f"bytes={n - 1}-", body[-1:])]:
            status, headers, got = host.request("GET", path, headers={"range": range_text})
            assert (status, got, headers["content-type"]) == (206, part, "video/mp4"), range_text
