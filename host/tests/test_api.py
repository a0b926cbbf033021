"""The HTTP API as the desktop program and other API users meet it: every
answer's status and body, paging, ownership, and the public image URLs."""
import http.client
import json
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import BIN, STORAGES, make_png

PNG = make_png(40, 30)
pytestmark = pytest.mark.parametrize("storage", STORAGES)


@pytest.fixture
def alice(host):
    token = host.token("alice")
    host.start()
    return token


def damaged(png: bytes) -> bytes:
    b = bytearray(png)
    b[-20] ^= 0xFF  # inside IDAT: its CRC no longer holds
    return bytes(b)


# (what, body, width, height, content type, status, body text)
UPLOAD_FAILURES = [
    ("size disagrees with the image", PNG, 41, 30, "image/png", 400,
     "The image is 40x30 pixels, but the request says 41x30."),
    ("height disagrees", PNG, 40, 29, "image/png", 400, "The image is 40x30 pixels, but the request says 40x29."),
    ("not a PNG", b"GIF89a" + b"\0" * 40, 40, 30, "image/png", 415, "The uploaded data is not a PNG image."),
    ("empty body", b"", 40, 30, "image/png", 400, "The request carries no image."),
    ("PNG cut short", PNG[:-12], 40, 30, "image/png", 400, "The PNG image is damaged or incomplete."),
    ("PNG with a bad CRC", damaged(PNG), 40, 30, "image/png", 400, "The PNG image is damaged or incomplete."),
    ("bytes after IEND", PNG + b"<script>", 40, 30, "image/png", 400, "The PNG image is damaged or incomplete."),
    ("wrong content type", PNG, 40, 30, "image/jpeg", 415,
     "This host accepts PNG images, GIF images, WebM videos and MP4 videos only."),
    ("size headers missing", PNG, None, None, "image/png", 400,
     "The x-image-width and x-image-height headers must give the image size in pixels."),
    ("size with a sign", PNG, "+40", 30, "image/png", 400,
     "The x-image-width and x-image-height headers must give the image size in pixels."),
    ("size with a leading zero", PNG, "040", 30, "image/png", 400,
     "The x-image-width and x-image-height headers must give the image size in pixels."),
]


@pytest.mark.parametrize("what, body, width, height, ctype, status, text", UPLOAD_FAILURES,
                         ids=[c[0] for c in UPLOAD_FAILURES])
def test_upload_refusals(host, alice, what, body, width, height, ctype, status, text):
    got, headers, answer = host.upload(alice, body, width, height, ctype)
    assert (got, answer.decode()) == (status, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert host.leftovers() == [] and host.stored() == ({}, {})
    assert json.loads(host.request("GET", "/v1/images", headers={"authorization": f"Bearer {alice}"})[2])["items"] == []


def test_upload_answers_the_record_in_order_and_serves_the_image(host, alice):
    status, headers, body = host.upload(alice, PNG, 40, 30)
    assert status == 200 and headers["content-type"] == "application/json"
    reply = json.loads(body)
    assert list(reply) == ["key", "url", "markdown", "width", "height", "contentType"]
    key = reply["key"]
    assert len(key) == 22 and all(c.isalnum() or c in "-_" for c in key)  # 128 bits, URL-safe as it is
    assert reply["url"] == f"{host.base}/{key}.png"
    assert reply["markdown"] == f"![]({reply['url']})"
    assert (reply["width"], reply["height"], reply["contentType"]) == (40, 30, "image/png")

    status, headers, served = host.request("GET", f"/{key}.png")
    assert status == 200 and served == PNG
    assert headers["content-type"] == "image/png"
    assert headers["cache-control"] == "public, max-age=31536000, immutable"
    assert headers["content-length"] == str(len(PNG))
    # Two uploads of the same picture are two images.
    assert json.loads(host.upload(alice, PNG, 40, 30)[2])["key"] != key


def test_upload_over_the_limit(make_host):
    host = make_host({"VOREL_HOST_MAX_UPLOAD_BYTES": "1000"})
    token = host.token("alice")
    host.start()
    big = make_png(100, 100, b"\x01\x02\x03\x04\x05\x06\x07", compress=False)
    assert len(big) > 1000
    status, _, body = host.upload(token, big, 100, 100)
    assert (status, body) == (413, b"The image is larger than the 1000 bytes this host accepts.")
    fits = make_png(8, 8)
    assert host.upload(token, fits, 8, 8)[0] == 200


# "bearer {t}" moved to test_the_bearer_scheme_is_case_insensitive (issue 27: RFC 9110 11.1).
@pytest.mark.parametrize("authorization", [None, "", "Bearer", "Bearer ", "Basic {t}", "Bearer {t}x",
                                           "Bearer  {t}", "bearer{t}"])
def test_a_missing_or_wrong_token_is_refused_everywhere(host, alice, authorization):
    headers = {} if authorization is None else {"authorization": authorization.format(t=alice)}
    for method, path, body in [("POST", "/v1/upload", PNG), ("GET", "/v1/images", None),
                               ("DELETE", "/v1/images/AAAAAAAAAAAAAAAAAAAAAA", None)]:
        status, answer_headers, answer = host.request(
            method, path, body, dict(headers, **{"content-type": "image/png", "x-image-width": "40",
                                                  "x-image-height": "30"}))
        assert (status, answer) == (401, b"The API token is missing or not valid."), (method, path)
        assert answer_headers["www-authenticate"] == "Bearer"


@pytest.mark.parametrize("scheme", ["Bearer", "bearer", "BEARER", "bEaReR"])
def test_the_bearer_scheme_is_case_insensitive(host, alice, scheme):
    status, _, body = host.request("GET", "/v1/images", headers={"authorization": f"{scheme} {alice}"})
    assert status == 200 and json.loads(body)["items"] == []


def test_a_refused_upload_leaves_the_connection_usable(host, alice):
    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    big = make_png(200, 200, b"\x05\x06\x07", compress=False)
    for headers in [{"authorization": "Bearer wrong"}, {"authorization": f"Bearer {alice}", "x-image-width": "1"}]:
        conn.request("POST", "/v1/upload", body=big, headers=dict(headers, **{"content-type": "image/png"}))
        assert conn.getresponse().read().startswith(b"The ")
        conn.request("GET", "/healthz")
        assert conn.getresponse().read() == b"ok\n"
    conn.close()


def test_a_revoked_token_stops_working_at_once_and_its_images_stay(host, alice):
    key = json.loads(host.upload(alice, PNG, 40, 30)[2])["key"]
    host.cli("token", "revoke", "alice")
    assert host.upload(alice, PNG, 40, 30)[0] == 401
    assert host.request("GET", f"/{key}.png")[0] == 200
    # A new token under the same name gets the user's images back.
    again = host.token("alice")
    listed = json.loads(host.request("GET", "/v1/images", headers={"authorization": f"Bearer {again}"})[2])
    assert [i["key"] for i in listed["items"]] == [key]


def test_list_pages_newest_first_with_a_cursor(make_host):
    host = make_host({"VOREL_HOST_PAGE_SIZE": "2"})
    alice, bob = host.token("alice"), host.token("bob")
    host.start()
    keys = [json.loads(host.upload(alice, make_png(10 + n, 5), 10 + n, 5)[2])["key"] for n in range(5)]
    host.upload(bob, PNG, 40, 30)
    auth = {"authorization": f"Bearer {alice}"}

    seen, cursor, pages = [], None, 0
    while True:
        path = "/v1/images" + ("" if cursor is None else f"?cursor={cursor}")
        status, _, body = host.request("GET", path, headers=auth)
        assert status == 200
        page = json.loads(body)
        assert list(page) == ["items", "cursor"]
        for item in page["items"]:
            assert list(item) == ["key", "url", "width", "height", "contentType", "size", "uploadedAt"]
            assert item["url"] == f"{host.base}/{item['key']}.png"
            assert item["contentType"] == "image/png"
            assert time.strptime(item["uploadedAt"], "%Y-%m-%dT%H:%M:%SZ")
        seen += page["items"]
        pages += 1
        cursor = page["cursor"]
        if cursor is None:
            break
    assert pages == 3
    assert [i["key"] for i in seen] == keys[::-1]  # only alice's, newest first
    assert [i["width"] for i in seen] == [14, 13, 12, 11, 10]
    assert [i["size"] for i in seen] == [len(make_png(10 + n, 5)) for n in (4, 3, 2, 1, 0)]

    for bad in ["abc", "-1", "1.5", ""]:
        status, _, body = host.request("GET", f"/v1/images?cursor={bad}", headers=auth)
        assert (status, body) == (400, b"The cursor is not one this host gave out."), bad


def test_delete_only_the_owners_image(make_host):
    host = make_host()
    alice, bob = host.token("alice"), host.token("bob")
    host.start()
    key = json.loads(host.upload(alice, PNG, 40, 30)[2])["key"]
    as_bob = {"authorization": f"Bearer {bob}"}
    as_alice = {"authorization": f"Bearer {alice}"}

    assert host.request("DELETE", f"/v1/images/{key}", headers=as_bob)[::2] == (
        403, b"This image belongs to another user.")
    assert host.request("GET", f"/{key}.png")[0] == 200

    status, _, body = host.request("DELETE", f"/v1/images/{key}", headers=as_alice)
    assert (status, body) == (204, b"")
    assert host.request("GET", f"/{key}.png")[::2] == (404, b"Not found.")
    assert json.loads(host.request("GET", "/v1/images", headers=as_alice)[2])["items"] == []
    assert host.stored() == ({}, {})
    assert host.request("DELETE", f"/v1/images/{key}", headers=as_alice)[::2] == (404, b"No image has this key.")


@pytest.mark.parametrize("target", [
    "/v1/images/..%2F..%2Fvorel-host.sqlite3", "/v1/images/../vorel-host.sqlite3", "/v1/images/%2e%2e",
    "/v1/images/", "/v1/images/serve.lock", "/v1/images/AAAAAAAAAAAAAAAAAAAAA%00",
])
def test_traversal_looking_keys_name_no_file(host, alice, target):
    host.upload(alice, PNG, 40, 30)
    status, _, body = host.request("DELETE", target, headers={"authorization": f"Bearer {alice}"})
    assert status in (400, 404) and body in (b"No image has this key.", b"Not found.", b"The request is not valid.")
    records, stored = host.stored()
    assert len(records) == 1 and set(records) == set(stored)


@pytest.mark.parametrize("target", [
    "/../vorel-host.sqlite3", "/..%2Fvorel-host.sqlite3.png", "/images/x.png", "/vorel-host.sqlite3",
    "/%2e%2e/%2e%2e/etc/passwd.png", "/AAAAAAAAAAAAAAAAAAAAAA.png", "/",
])
def test_public_paths_other_than_an_image_are_not_found(host, alice, target):
    status, _, body = host.request("GET", target)
    assert status in (404, 400), target
    assert body in (b"Not found.", b"The request is not valid.")


def test_get_on_the_upload_route_is_405_not_404(host, alice):
    # Was 404 in the list above; issue 27 asks for 405 with Allow on a known path.
    status, headers, _ = host.request("GET", "/v1/upload")
    assert status == 405 and headers["allow"] == "POST"


def test_head_ranges_and_etag(host, alice):
    big = make_png(300, 200, b"\x01\x02\x03\x04\x05", compress=False)
    key = json.loads(host.upload(alice, big, 300, 200)[2])["key"]
    path = f"/{key}.png"
    status, full_headers, _ = host.request("GET", path)
    etag = full_headers["etag"]
    assert etag.startswith('"') and etag.endswith('"') and len(etag) > 10

    status, headers, body = host.request("HEAD", path)
    assert (status, body) == (200, b"")
    assert headers["content-length"] == str(len(big)) and headers["etag"] == etag
    assert headers["cache-control"] == "public, max-age=31536000, immutable"

    cases = [("bytes=0-7", 206, big[:8], f"bytes 0-7/{len(big)}"),
             ("bytes=100-", 206, big[100:], f"bytes 100-{len(big) - 1}/{len(big)}"),
             ("bytes=-10", 206, big[-10:], f"bytes {len(big) - 10}-{len(big) - 1}/{len(big)}")]
    for range_text, want_status, want_body, content_range in cases:
        status, headers, body = host.request("GET", path, headers={"range": range_text})
        assert (status, body, headers.get("content-range")) == (want_status, want_body, content_range), range_text
        assert headers["etag"] == etag
    status, headers, body = host.request("GET", path, headers={"range": "bytes=0-1,4-5"})
    assert status == 206 and headers["content-type"].startswith("multipart/byteranges")
    assert big[:2] in body and big[4:6] in body
    for past_the_end in [f"bytes={len(big) + 10}-", f"bytes={len(big)}-{len(big) + 5}"]:
        status, headers, body = host.request("GET", path, headers={"range": past_the_end})
        assert status == 416 and len(body) < 100, past_the_end

    status, headers, body = host.request("GET", path, headers={"if-none-match": etag})
    assert (status, body, headers["etag"]) == (304, b"", etag)
    assert host.request("GET", path, headers={"if-none-match": '"other"'})[0] == 200


def test_health_metrics_and_a_clean_access_log(host, alice):
    assert host.request("GET", "/healthz")[::2] == (200, b"ok\n")
    key = json.loads(host.upload(alice, PNG, 40, 30)[2])["key"]
    host.request("GET", f"/{key}.png")
    host.request("HEAD", f"/{key}.png")
    host.upload("wrong", PNG, 40, 30)
    # A request is counted once its answer has gone out, a moment after the client has read it.
    deadline = time.time() + 5
    while True:
        status, headers, body = host.request("GET", "/metrics")
        text = body.decode()
        if 'route="upload",status="401"} 1' in text or time.time() > deadline:
            break
        time.sleep(0.05)
    assert status == 200 and headers["content-type"].startswith("text/plain")
    assert 'vorel_host_requests_total{route="upload",status="200"} 1' in text
    assert 'vorel_host_requests_total{route="upload",status="401"} 1' in text
    assert f"vorel_host_uploaded_bytes_total {len(PNG)}" in text
    assert 'vorel_host_requests_total{route="image",status="200"} 2' in text

    assert host.stop() == 0
    lines = [json.loads(line) for line in host.access_log.read_text().splitlines()]
    uploads = [line for line in lines if line["path"] == "/v1/upload"]
    assert [(u["status"], u["user"]) for u in uploads] == [(200, "alice"), (401, None)]
    assert set(uploads[0]) == {"time", "remote", "method", "path", "status", "bytes", "ms", "user"}
    served = [(line["method"], line["status"], line["bytes"]) for line in lines if line["path"] == f"/{key}.png"]
    assert served == [("GET", 200, len(PNG)), ("HEAD", 200, 0)]
    for where in (host.access_log.read_text(), host.stderr()):
        assert alice not in where and "wrong" not in where
        assert not host.place or host.place.services.s3.secret_key not in where


def test_sigterm_finishes_the_request_in_flight(host, alice):
    big = make_png(400, 400, b"\x07\x08\x09", compress=False)
    head = (f"POST /v1/upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {alice}\r\ncontent-type: image/png\r\n"
            f"x-image-width: 400\r\nx-image-height: 400\r\ncontent-length: {len(big)}\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", host.port)) as s:
        s.sendall(head + big[: len(big) // 2])
        time.sleep(0.3)
        host.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert host.proc.poll() is None, "stopped before the upload finished"
        s.sendall(big[len(big) // 2:])
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(65536)
        assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert host.proc.wait(timeout=15) == 0
    # New connections are refused once it has stopped listening.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", host.port), timeout=2).close()


def test_tls_serves_the_same_api(make_host, tmp_path):
    import ssl
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    host = make_host({"VOREL_HOST_TLS_CERT": str(cert), "VOREL_HOST_TLS_KEY": str(key)})
    token = host.token("alice")
    host.proc = subprocess.Popen([BIN, "serve"], env=host.env, stderr=subprocess.PIPE, text=True)
    host._stderr = host.proc.stderr
    line = host.proc.stderr.readline()
    port = int(re.search(r"listening on https://127\.0\.0\.1:(\d+)", line).group(1))
    context = ssl.create_default_context(cafile=str(cert))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
    conn.request("POST", "/v1/upload", body=PNG, headers={"authorization": f"Bearer {token}",
                 "content-type": "image/png", "x-image-width": "40", "x-image-height": "30"})
    reply = json.loads(conn.getresponse().read())
    assert reply["url"] == f"https://127.0.0.1:{port}/{reply['key']}.png"
    conn.request("GET", f"/{reply['key']}.png")
    assert conn.getresponse().read() == PNG
    conn.close()
