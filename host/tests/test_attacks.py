"""Issue 27: vorel-host facing the open internet. Every attack here is one that
worked on the host before (cpp-httplib, thread per connection): a request that
exhausts memory, ranges that multiply the body, smuggling after a refused
body, non-conforming answers, PNG bombs, what served images carry, /metrics,
the list cursor, TLS suites. All on loopback, each bounded in time and size."""
import json
import resource
import socket
import ssl
import struct
import subprocess
import time
import zlib

import pytest

from conftest import BIN, make_png

PNG = make_png(40, 30)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_with(width, height, raw: bytes) -> bytes:
    """A well-formed PNG whose IHDR says width x height, with `raw` as its (compressed) image data."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def read_answers(s: socket.socket, timeout=5.0):
    """Every answer the server sends until it closes (or goes quiet): [(status, headers, body)], closed."""
    s.settimeout(timeout)
    data = b""
    closed = False
    deadline = time.monotonic() + timeout
    answers = []
    while time.monotonic() < deadline:
        try:
            got = s.recv(1 << 20)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not got:
            closed = True
            break
        data += got
        # Parse as many whole answers as there are.
        while b"\r\n\r\n" in data:
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0"))
            if len(rest) < n:
                break
            answers.append((int(lines[0].split()[1]), headers, rest[:n]))
            data = rest[n:]
        if answers and s.gettimeout() and data == b"":
            s.settimeout(0.5)  # after an answer, only wait briefly for more or the close
            deadline = min(deadline, time.monotonic() + 1.0)
    return answers, closed


def exchange(host, raw: bytes, timeout=5.0, source=None):
    s = socket.create_connection(("127.0.0.1", host.port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    try:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_answers(s, timeout)
    finally:
        s.close()


def head(method, target, *headers, version="HTTP/1.1", host_header=True):
    lines = [f"{method} {target} {version}"] + (["host: x"] if host_header else []) + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


@pytest.fixture
def served(make_host):
    """A host with a small upload limit, a user, and one stored image."""
    host = make_host({"VOREL_HOST_MAX_UPLOAD_BYTES": str(2 * 1024 * 1024), "VOREL_HOST_REQUEST_HEAD_SECONDS": "2",
                      "VOREL_HOST_METRICS_TOKEN": "metrics-secret-0123456789"})
    token = host.token("alice")
    host.start()
    big = make_png(300, 200, b"\x01\x02\x03\x04\x05", compress=False)
    key = json.loads(host.upload(token, big, 300, 200)[2])["key"]
    return host, token, key, big


def upload_head(token, length=None, chunked=False, extra=()):
    headers = [f"authorization: Bearer {token}", "content-type: image/png", "x-image-width: 40",
               "x-image-height: 30", *extra]
    if chunked:
        headers.append("transfer-encoding: chunked")
    if length is not None:
        headers.append(f"content-length: {length}")
    return head("POST", "/v1/upload", *headers)


# (id, request bytes (a function of token and key), status wanted, connection closed after, more checks)
def cases():
    mib = 1024 * 1024
    return [
        # 1. Limits before memory.
        ("chunked body to a route that takes none",
         lambda t, k: head("POST", "/healthz", "transfer-encoding: chunked") + b"80000\r\n" + b"x" * (mib // 2), 413, True),
        ("content-length body to a route that takes none",
         lambda t, k: head("GET", "/healthz", "content-length: 5") + b"hello", 413, True),
        ("gzip request body", lambda t, k: upload_head(t, len(zlib.compress(PNG)), extra=["content-encoding: gzip"])
         + zlib.compress(PNG), 415, True),
        ("too many headers", lambda t, k: head("GET", "/healthz", *[f"x-h{i}: {i}" for i in range(200)]), 431, True),
        ("one huge header", lambda t, k: head("GET", "/healthz", "x-big: " + "a" * 60000), 431, True),
        ("huge request line", lambda t, k: head("GET", "/" + "a" * 20000), 414, True),
        ("chunked upload over max_upload_bytes",
         lambda t, k: upload_head(t, chunked=True) + (b"80000\r\n" + b"x" * 0x80000 + b"\r\n") * 5, 413, True),
        ("declared length over max_upload_bytes", lambda t, k: upload_head(t, 3 * mib), 413, True),
        # 4. Smuggling: after a refused chunked body nothing more is parsed.
        ("request hidden after a refused chunked body",
         lambda t, k: upload_head("wrong", chunked=True) + b"5\r\nhello\r\n0\r\n\r\n" + head("DELETE", f"/v1/images/{k}",
                                                                                             f"authorization: Bearer {t}"),
         401, True),
        ("content-length and chunked together",
         lambda t, k: upload_head(t, 5, chunked=True) + b"0\r\n\r\n" + head("GET", "/healthz"), 400, True),
        # 8. Conformance.
        ("two different content-lengths", lambda t, k: head("POST", "/v1/upload", "content-length: 5",
                                                            "content-length: 6") + b"hello!", 400, True),
        ("content-length list that disagrees", lambda t, k: head("POST", "/v1/upload", "content-length: 5, 6"), 400,
         True),
        ("negative content-length", lambda t, k: head("POST", "/v1/upload", "content-length: -1"), 400, True),
        ("malformed content-length", lambda t, k: head("POST", "/v1/upload", "content-length: 0x10"), 400, True),
        ("transfer-encoding other than chunked", lambda t, k: head("POST", "/v1/upload", "transfer-encoding: gzip"),
         501, True),
        ("PUT on an image", lambda t, k: head("PUT", f"/{k}.png", "content-length: 0"), 405, False),
        ("OPTIONS on the API", lambda t, k: head("OPTIONS", "/v1/images"), 405, False),
        ("HTTP/1.1 without Host", lambda t, k: head("GET", "/healthz", host_header=False), 400, True),
        ("two Host headers", lambda t, k: head("GET", "/healthz", "host: y"), 400, True),
        ("obsolete line folding", lambda t, k: head("GET", "/healthz", "x-a: 1", " folded"), 400, True),
        ("space before the colon", lambda t, k: head("GET", "/healthz", "x-a : 1"), 400, True),
        ("HTTP/2 preface as HTTP/1", lambda t, k: b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, True),
        # 2. Ranges.
        ("1000 ranges of the whole image", lambda t, k: head("GET", f"/{k}.png", "range: bytes=" + ",".join(["0-"] * 1000)),
         200, False),
        ("overlapping ranges merge", lambda t, k: head("GET", f"/{k}.png", "range: bytes=0-,0-,0-"), 206, False),
        ("range past the end is clipped", lambda t, k: head("GET", f"/{k}.png", "range: bytes=0-9999999"), 206, False),
        ("unsatisfiable range", lambda t, k: head("GET", f"/{k}.png", "range: bytes=9999999-"), 416, False),
        ("invalid range syntax is ignored", lambda t, k: head("GET", f"/{k}.png", "range: bytes=5-2"), 200, False),
        ("unknown range unit is ignored", lambda t, k: head("GET", f"/{k}.png", "range: pages=1-2"), 200, False),
        # 9. What is served.
        ("metrics without its token", lambda t, k: head("GET", "/metrics"), 401, False),
        ("metrics with the API token", lambda t, k: head("GET", "/metrics", f"authorization: Bearer {t}"), 401, False),
        ("metrics with its token", lambda t, k: head("GET", "/metrics", "authorization: Bearer metrics-secret-0123456789"),
         200, False),
        ("a global row id as cursor", lambda t, k: head("GET", "/v1/images?cursor=2", f"authorization: Bearer {t}"),
         400, False),
    ]


CASES = cases()


@pytest.mark.parametrize("what, build, status, closes", CASES, ids=[c[0] for c in CASES])
def test_attack(served, what, build, status, closes):
    host, token, key, big = served
    started = time.monotonic()
    answers, closed = exchange(host, build(token, key))
    took = time.monotonic() - started
    assert answers, f"{what}: no answer"
    assert answers[0][0] == status, (what, answers[0][:2])
    # Never a second answer from bytes that came after a refused body or head.
    if closes:
        assert len(answers) == 1 and closed, (what, [a[0] for a in answers], closed)
    assert took < 3, f"{what}: answered after {took:.1f} s"
    got_status, headers, body = answers[0]
    size = len(big)
    if what == "1000 ranges of the whole image":
        assert body == big
    if what in ("overlapping ranges merge", "range past the end is clipped"):
        assert headers["content-range"] == f"bytes 0-{size - 1}/{size}" and body == big
    if what == "unsatisfiable range":
        assert headers["content-range"] == f"bytes */{size}"
    if what.startswith("invalid range") or what.startswith("unknown range"):
        assert body == big
    if what == "PUT on an image":
        assert headers["allow"] == "GET, HEAD"
    if what == "OPTIONS on the API":
        assert headers["allow"] == "GET, HEAD"
    # The host still answers, and the smuggled DELETE never happened.
    assert host.request("GET", "/healthz")[::2] == (200, b"ok\n")
    assert host.request("GET", f"/{key}.png")[0] == 200
    lines = [json.loads(line) for line in host.access_log.read_text().splitlines()]
    assert not [line for line in lines if line["method"] == "DELETE"]


def test_served_images_carry_nosniff_and_a_restrictive_csp(served):
    host, token, key, big = served
    status, headers, body = host.request("GET", f"/{key}.png")
    assert status == 200 and body == big
    assert headers["x-content-type-options"] == "nosniff"
    assert "default-src 'none'" in headers["content-security-policy"]
    assert "sandbox" in headers["content-security-policy"]


@pytest.mark.parametrize("what, png, width, height, status, text", [
    ("IHDR of 100,000 x 100,000", png_with(100000, 100000, b"\0" * 1000), 100000, 100000, 413,
     "The image has more than the 268435456 pixels this host accepts."),
    ("IDAT inflating far past its IHDR", png_with(100, 100, b"\0" * (64 * 1024 * 1024)), 100, 100, 400,
     "The PNG image is damaged or incomplete."),
    ("IDAT inflating to less than its IHDR", png_with(100, 100, b"\0" * 3000), 100, 100, 400,
     "The PNG image is damaged or incomplete."),
])
def test_png_bombs_are_refused_at_upload(served, what, png, width, height, status, text):
    host, token, key, big = served
    got, _, body = host.upload(token, png, width, height)
    assert (got, body.decode()) == (status, text), what
    assert len(host.stored()[0]) == 1


def test_the_pixel_limit_is_a_setting(make_host):
    host = make_host({"VOREL_HOST_MAX_IMAGE_PIXELS": "1000"})
    token = host.token("alice")
    host.start()
    assert host.upload(token, make_png(40, 30), 40, 30)[0] == 413
    assert host.upload(token, make_png(30, 30), 30, 30)[0] == 200


def test_the_cursor_is_the_callers_own_and_means_nothing_to_others(make_host):
    host = make_host({"VOREL_HOST_PAGE_SIZE": "1"})
    alice, bob = host.token("alice"), host.token("bob")
    host.start()
    keys = [json.loads(host.upload(alice, PNG, 40, 30)[2])["key"] for _ in range(2)]
    host.upload(bob, PNG, 40, 30)
    page = json.loads(host.request("GET", "/v1/images", headers={"authorization": f"Bearer {alice}"})[2])
    assert page["cursor"] in keys  # one of alice's own keys, not a count of the host's images
    status, _, body = host.request("GET", f"/v1/images?cursor={page['cursor']}",
                                   headers={"authorization": f"Bearer {bob}"})
    assert (status, body) == (400, b"The cursor is not one this host gave out.")


def test_tls_offers_only_forward_secret_aead_suites(make_host, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    host = make_host({"VOREL_HOST_TLS_CERT": str(cert), "VOREL_HOST_TLS_KEY": str(key)})
    host.proc = subprocess.Popen([BIN, "serve"], env=host.env, stderr=subprocess.PIPE, text=True)
    host._stderr = host.proc.stderr
    port = int(host.proc.stderr.readline().split("https://127.0.0.1:")[1].split(",")[0])

    def handshake(ciphers):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with ctx.wrap_socket(raw) as s:
                return s.cipher()[0]
    for weak in ["AES128-SHA", "AES256-SHA256", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256"]:
        with pytest.raises((ssl.SSLError, ConnectionResetError)):
            handshake(weak)
    assert handshake("ECDHE-RSA-AES128-GCM-SHA256") == "ECDHE-RSA-AES128-GCM-SHA256"
    # A TLS connection that sends nothing is closed at the handshake deadline.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        started = time.monotonic()
        assert s.recv(10) == b""
        assert time.monotonic() - started < 8


def test_a_slow_head_meets_an_overall_deadline(served):
    """One byte every 0.3 s used to restart the read timeout forever."""
    host, *_ = served  # request_head_seconds = 2
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    started = time.monotonic()
    closed = False
    for byte in b"GET /healthz HTTP/1.1\r\nx-slow: " + b"a" * 40:
        try:
            s.sendall(bytes([byte]))
            s.settimeout(0.3)
            if s.recv(100) == b"":
                closed = True
                break
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
    s.close()
    assert closed and time.monotonic() - started < 4


def test_per_client_connection_cap(make_host):
    host = make_host({"VOREL_HOST_MAX_CONNECTIONS_PER_CLIENT": "8"})
    host.start()
    held = [socket.create_connection(("127.0.0.1", host.port), source_address=("127.0.0.7", 0)) for _ in range(8)]
    extra = socket.create_connection(("127.0.0.1", host.port), source_address=("127.0.0.7", 0), timeout=5)
    try:
        extra.sendall(head("GET", "/healthz"))
        assert extra.recv(100) == b""  # closed unanswered
    except ConnectionResetError:
        pass
    # Other clients are not affected.
    assert host.request("GET", "/healthz")[0] == 200
    for s in held:
        s.close()
    time.sleep(0.3)
    answers, _ = exchange(host, head("GET", "/healthz", "connection: close"), source="127.0.0.7")
    assert answers[0][0] == 200


def test_sigterm_with_a_slow_client_ends_within_the_drain_limit(make_host):
    host = make_host({"VOREL_HOST_DRAIN_SECONDS": "2"})
    token = host.token("alice")
    host.start()
    body = make_png(100, 100, compress=False)
    slow_body = socket.create_connection(("127.0.0.1", host.port))
    slow_body.sendall(upload_head(token, len(body)) + body[:100])
    slow_head = socket.create_connection(("127.0.0.1", host.port))
    slow_head.sendall(b"GET /healthz HTTP/1.1\r\n")
    time.sleep(0.3)
    started = time.monotonic()
    host.proc.send_signal(15)
    for _ in range(20):  # the slow client keeps trickling
        try:
            slow_body.sendall(b"x")
        except OSError:
            break
        if host.proc.poll() is not None:
            break
        time.sleep(0.2)
    assert host.proc.wait(timeout=10) == 0
    assert time.monotonic() - started < 3.5
    slow_body.close()
    slow_head.close()


# --- exhaustion under a memory cap ---------------------------------------------

def capped():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


def test_exhaustion_under_a_256_mib_address_space_cap(make_host):
    host = make_host({"VOREL_HOST_THREADS": "8", "MALLOC_ARENA_MAX": "1"})
    token = host.token("alice")
    import subprocess as sp
    host._stderr = open(host.stderr_path, "a")
    host.proc = sp.Popen([BIN, "serve"], env=host.env, stdout=sp.DEVNULL, stderr=host._stderr, preexec_fn=capped)
    deadline = time.time() + 20
    while "listening on" not in host.stderr() and time.time() < deadline:
        assert host.proc.poll() is None, host.stderr()
        time.sleep(0.05)
    host.port = int(host.stderr().split("http://127.0.0.1:")[1].split(",")[0])
    key = json.loads(host.upload(token, PNG, 40, 30)[2])["key"]
    mib = 1024 * 1024
    gz = zlib.compress(b"\0" * (300 * mib))

    def chunked_flood(path, total):
        s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        try:
            s.sendall(head("POST", path, f"authorization: Bearer {token}", "content-type: image/png",
                           "x-image-width: 40", "x-image-height: 30", "transfer-encoding: chunked"))
            piece = b"100000\r\n" + b"x" * mib + b"\r\n"
            for _ in range(total // mib):
                s.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            s.close()

    attacks = [
        ("80 MiB chunked to /healthz", lambda: chunked_flood("/healthz", 80 * mib)),
        ("80 MiB chunked upload", lambda: chunked_flood("/v1/upload", 80 * mib)),
        ("60 MB of headers", lambda: exchange(host, b"GET /healthz HTTP/1.1\r\nhost: x\r\n" +
                                              b"x-a: b\r\n" * (60 * mib // 8))),
        ("2700 ranges", lambda: exchange(host, head("GET", f"/{key}.png", "range: bytes=" + ",".join(["0-"] * 2700)))),
        ("300 MB gzip body", lambda: exchange(host, upload_head(token, len(gz), extra=["content-encoding: gzip"]) + gz)),
        ("PNG inflating to 300 MB (IHDR: 240 MB)",
         lambda: host.upload(token, png_with(10000, 8000, b"\0" * (300 * mib)), 10000, 8000)),
    ]
    for what, attack in attacks:
        try:
            attack()
        except OSError:
            pass
        assert host.proc.poll() is None, f"died after: {what}"
        assert host.request("GET", "/healthz")[::2] == (200, b"ok\n"), what
    status, _, body = host.upload(token, PNG, 40, 30)
    assert status == 200


# --- thousands of slow connections ---------------------------------------------

def test_healthz_answers_within_100_ms_while_1000_slow_connections_are_held(make_host):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    host = make_host({"VOREL_HOST_REQUEST_HEAD_SECONDS": "30", "VOREL_HOST_KEEPALIVE_SECONDS": "30"})
    token = host.token("alice")
    host.start()
    held = []
    try:
        for i in range(1000):
            # 50 per source address, under the per-client cap.
            s = socket.create_connection(("127.0.0.1", host.port), source_address=(f"127.0.1.{1 + i // 50}", 0),
                                         timeout=5)
            kind = i % 3
            if kind == 0:  # slow head
                s.sendall(b"GET /healthz HTTP/1.1\r\nhost: x\r\nx-slow: a")
            elif kind == 1:  # slow body, bogus token
                s.sendall(upload_head("bogus", 1000000) + b"\x89PNG")
            held.append((kind, s))  # kind 2: idle
        latencies = []
        for round_ in range(10):
            for kind, s in held:
                if kind != 2:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
            started = time.monotonic()
            assert host.request("GET", "/healthz")[::2] == (200, b"ok\n")
            latencies.append(time.monotonic() - started)
            time.sleep(0.2)
        rss_kb = int(next(line.split()[1] for line in open(f"/proc/{host.proc.pid}/status") if line.startswith("VmRSS")))
        print(f"healthz latencies (ms) {[round(x * 1000, 1) for x in latencies]}, host RSS {rss_kb} KB")
        assert max(latencies) < 0.1, latencies
        # Held cheaply: a few KB each.
        assert rss_kb < 64 * 1024
        assert host.proc.poll() is None
    finally:
        for _, s in held:
            s.close()


# --- storage trouble is named -----------------------------------------------------

def test_a_full_disk_is_507_and_healthz_says_why_until_there_is_room(make_host, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(small)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (needs root)")
    try:
        host = make_host({"VOREL_HOST_ACCESS_LOG": str(tmp_path / "access.log")}, name="small/data")
        token = host.token("alice")
        host.start()
        auth = {"authorization": f"Bearer {token}"}
        assert host.request("GET", "/healthz")[::2] == (200, b"ok\n")
        body = make_png(300, 300, b"\x09\x08\x07", compress=False)  # 270 KB
        keys, answer = [], None
        for _ in range(40):
            status, _, text = host.upload(token, body, 300, 300)
            if status != 200:
                answer = (status, text)
                break
            keys.append(json.loads(text)["key"])
        assert answer == (507, b"The host has no room left to store the image."), answer
        status, _, text = host.request("GET", "/healthz")
        assert status == 503 and b"full" in text, text
        assert host.leftovers() == []
        for key in keys[:6]:
            assert host.request("DELETE", f"/v1/images/{key}", headers=auth)[0] == 204
        assert host.request("GET", "/healthz")[::2] == (200, b"ok\n")
        assert host.upload(token, body, 300, 300)[0] == 200
        host.stop()
    finally:
        subprocess.run(["umount", "-l", str(small)], capture_output=True)


def test_an_idle_keep_alive_connection_is_closed_after_the_idle_limit(make_host):
    host = make_host({"VOREL_HOST_KEEPALIVE_SECONDS": "1"})
    host.start()
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    # Timed from before the request: the host's idle clock starts after its answer, so the
    # connection may not end sooner than the limit from here, however long the answer took.
    started = time.monotonic()
    s.sendall(head("GET", "/healthz"))
    answers, closed = read_answers(s, timeout=0.5)
    assert answers[0][0] == 200 and not closed
    s.settimeout(10)
    assert s.recv(100) == b""
    assert 0.95 < time.monotonic() - started < 2.5
    s.close()


def test_expect_100_continue_is_answered_before_the_body(served):
    host, token, key, big = served
    body = make_png(40, 30)
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    s.sendall(upload_head(token, len(body), extra=["expect: 100-continue"]))
    assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    s.sendall(body)
    answers, _ = read_answers(s)
    assert answers[0][0] == 200
    s.close()


def test_a_body_or_an_answer_slower_than_the_minimum_rate_is_cut(make_host):
    """Not a timeout that restarts with each byte: after the grace, the body
    must have come at min_transfer_rate on average."""
    host = make_host({"VOREL_HOST_TRANSFER_GRACE_SECONDS": "1", "VOREL_HOST_MIN_TRANSFER_RATE": "1000"}, name="rate")
    token = host.token("alice")
    host.start()
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    s.sendall(upload_head(token, 100000))
    started, closed = time.monotonic(), False
    while time.monotonic() - started < 8:
        try:
            s.sendall(b"x" * 100)  # 500 bytes/s
            s.settimeout(0.2)
            if s.recv(100) == b"":
                closed = True
                break
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
    assert closed and time.monotonic() - started < 4
    s.close()
    # An answer the client does not read is cut the same way: what the
    # kernel buffers counts as sent, the rest must go at the rate.
    fast = make_host({"VOREL_HOST_TRANSFER_GRACE_SECONDS": "1", "VOREL_HOST_MIN_TRANSFER_RATE": "2000000"},
                     name="fast")
    token = fast.token("alice")
    fast.start()
    big = make_png(2000, 2000, compress=False)
    key = json.loads(fast.upload(token, big, 2000, 2000)[2])["key"]
    r = socket.socket()
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    r.connect(("127.0.0.1", fast.port))
    r.sendall(head("GET", f"/{key}.png"))
    time.sleep(7)
    r.settimeout(5)
    got = 0
    try:
        while True:
            piece = r.recv(1 << 20)
            if not piece:
                break
            got += len(piece)
    except (ConnectionResetError, socket.timeout):
        pass
    r.close()
    assert got < len(big) * 0.8, (got, len(big))
    assert fast.request("GET", "/healthz")[0] == 200
