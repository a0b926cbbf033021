"""Several vorel-host processes on one PostgreSQL and one S3 bucket (real
servers, see services.py): they share users, uploads and deletions, and one of
them dying mid-upload leaves the records and objects consistent."""
import hashlib
import http.client
import json
import os
import pathlib
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import make_png
from test_media import MEDIA
from test_crash import check_consistent, kill_during_uploads, listed_keys


@pytest.fixture
def storage():
    return "scale-out"


def start_together(*hosts):
    """Both at once on an empty database: the schema is made under a lock, not raced."""
    errors = []

    def start(h):
        try:
            h.start()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=start, args=(h,)) for h in hosts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_two_hosts_see_each_others_uploads_deletions_and_tokens(make_host):
    a, b = make_host(name="a"), make_host(name="b")
    start_together(a, b)
    token = a.token("alice")
    auth = {"authorization": f"Bearer {token}"}

    png = make_png(64, 48)
    first = json.loads(a.upload(token, png, 64, 48)[2])["key"]
    second = json.loads(b.upload(token, make_png(65, 48), 65, 48)[2])["key"]
    for host in (a, b):
        assert [i["key"] for i in json.loads(host.request("GET", "/v1/images", headers=auth)[2])["items"]] == [
            second, first]
    status, headers, body = b.request("GET", f"/{first}.png")
    assert (status, body, headers["content-type"]) == (200, png, "image/png")
    assert a.request("GET", f"/{first}.png")[1]["etag"] == headers["etag"]

    assert b.request("DELETE", f"/v1/images/{first}", headers=auth)[0] == 204
    assert a.request("GET", f"/{first}.png")[::2] == (404, b"Not found.")
    assert a.request("DELETE", f"/v1/images/{first}", headers=auth)[::2] == (404, b"No image has this key.")
    assert [i["key"] for i in json.loads(a.request("GET", "/v1/images", headers=auth)[2])["items"]] == [second]

    b.cli("token", "revoke", "alice")
    for host in (a, b):
        assert host.upload(token, png, 64, 48)[0] == 401
    records, stored = a.stored()
    assert set(records) == set(stored) == {second}


def _hot_answers(host) -> int:
    body = host.request("GET", "/metrics")[2].decode()
    return int(re.search(r"^vorel_host_hot_images_served_total (\d+)$", body, re.M).group(1))


def _serves_from_memory(host, path, within=5.0) -> bool:
    """GETs `path` until the host answers it without asking storage (it first
    has to be listening for deletions)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        before = _hot_answers(host)
        assert host.request("GET", path)[0] == 200
        if _hot_answers(host) > before:
            return True
        time.sleep(0.05)
    return False


def _seconds_until_gone(host, path, within=1.0):
    started = time.monotonic()
    while time.monotonic() - started < within:
        if host.request("GET", path)[0] == 404:
            return time.monotonic() - started
        time.sleep(0.01)
    return None


def _cut_deletion_watches(place):
    # Ends every host's listening session at once, as a PostgreSQL restart or a
    # dropped connection would; what is deleted before they listen again is
    # never announced to them.
    cut = place.services.postgres.sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'vorel-host deletions'")
    assert cut, "no host was listening for deletions"


@pytest.mark.parametrize("how", ["by the other host", "by hand in the database", "while the hosts were not listening"])
def test_an_image_deleted_anywhere_stops_being_served_from_every_memory_at_once(make_host, how):
    a, b = make_host(name="a"), make_host(name="b")
    start_together(a, b)
    token = a.token("alice")
    auth = {"authorization": f"Bearer {token}"}
    key = json.loads(a.upload(token, make_png(64, 48), 64, 48)[2])["key"]
    path = f"/{key}.png"
    assert _serves_from_memory(a, path) and _serves_from_memory(b, path)

    if how == "by hand in the database":
        a.place.services.postgres.sql(f"DELETE FROM {a.place.schema}.images WHERE key = '{key}'")
    else:
        if how == "while the hosts were not listening":
            _cut_deletion_watches(a.place)
        assert b.request("DELETE", f"/v1/images/{key}", headers=auth)[0] == 204
    for host in (a, b):
        assert _seconds_until_gone(host, path) is not None, (host.data_dir.name, how)
    # Still gone once the hosts listen again, and fresh images are held again.
    other = json.loads(a.upload(token, make_png(65, 48), 65, 48)[2])["key"]
    for host in (a, b):
        assert _serves_from_memory(host, f"/{other}.png")
        assert host.request("GET", path)[0] == 404


def test_a_hot_image_is_held_in_memory_when_the_spool_disk_is_full(make_host, tmp_path):
    small = tmp_path / "small"
    small.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(small)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here (needs root)")
    try:
        writer = make_host(name="writer")
        reader = make_host({"VOREL_HOST_ACCESS_LOG": str(tmp_path / "reader-access.log")}, name="small/data")
        start_together(writer, reader)
        token = writer.token("alice")
        body = make_png(300, 300, b"\x09\x08\x07", compress=False)  # 270 KB: more than the reader's disk
        key = json.loads(writer.upload(token, body, 300, 300)[2])["key"]
        assert reader.request("GET", f"/{key}.png")[::2] == (200, body)
        assert _serves_from_memory(reader, f"/{key}.png")
        assert reader.request("GET", f"/{key}.png")[::2] == (200, body)
        reader.stop()
    finally:
        subprocess.run(["umount", "-l", str(small)], capture_output=True)


def test_one_host_killed_mid_upload_leaves_the_store_consistent(make_host):
    a, b = make_host(name="a"), make_host(name="b")
    token = a.token("alice")
    start_together(a, b)
    bodies = [make_png(500, 500, bytes([n, 7, 255 - n]), compress=False) for n in range(3)]
    digests = {hashlib.sha256(x).hexdigest() for x in bodies}

    # B keeps taking uploads while A is killed in the middle of its own.
    stop, b_keys, b_failures = threading.Event(), [], []

    def upload_to_b():
        while not stop.is_set():
            status, _, body = b.upload(token, bodies[0], 500, 500)
            if status == 200:
                b_keys.append(json.loads(body)["key"])
            else:
                b_failures.append((status, body))
    b_thread = threading.Thread(target=upload_to_b)
    b_thread.start()
    try:
        kill_during_uploads(a, token, bodies, 0.3)
        time.sleep(0.3)
    finally:
        stop.set()
        b_thread.join()
    assert b_keys and not b_failures and b.proc.poll() is None

    records, stored = b.stored()
    check_consistent(records, stored, digests)
    assert set(b_keys) <= set(records)
    assert sorted(listed_keys(b, token)) == sorted(records)
    for key in list(records)[:4]:
        status, _, body = b.request("GET", f"/{key}.png")
        assert status == 200 and hashlib.sha256(body).hexdigest() == records[key][1]

    b.env["VOREL_HOST_SWEEP_GRACE_SECONDS"] = "0"
    b.cli("sweep")
    records, stored = b.stored()
    assert set(stored) == set(records)


def test_the_sweep_removes_only_old_images_without_a_record(make_host):
    host = make_host()
    token = host.token("alice")
    host.start()
    kept = json.loads(host.upload(token, make_png(20, 10), 20, 10)[2])["key"]
    webm = (MEDIA / "clip.webm").read_bytes()
    kept_video = json.loads(host.upload(token, webm, 64, 48, "video/webm")[2])["key"]
    host.stop()
    s3, bucket = host.place.services.s3, host.place.bucket
    orphan, orphan_video = "AAAAAAAAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBBBBBBBB"
    s3.s3("PUT", f"/{bucket}/images/{orphan}.png", "--data-binary", "orphan")
    s3.s3("PUT", f"/{bucket}/images/{orphan_video}.webm", "--data-binary", "orphan")
    s3.s3("PUT", f"/{bucket}/notes/readme.txt", "--data-binary", "not ours")
    s3.s3("PUT", f"/{bucket}/images/not-a-key.png", "--data-binary", "not ours either")

    assert host.cli("sweep").stdout == "0\n"
    host.env["VOREL_HOST_SWEEP_GRACE_SECONDS"] = "0"
    assert host.cli("sweep").stdout == "2\n"
    del host.env["VOREL_HOST_SWEEP_GRACE_SECONDS"]
    assert set(s3.names(bucket)) == {f"images/{kept}.png", f"images/{kept_video}.webm", "notes/readme.txt",
                                     "images/not-a-key.png"}
    # A serving instance sweeps at start and then every sweep_interval_seconds.
    host.env.update({"VOREL_HOST_SWEEP_GRACE_SECONDS": "0", "VOREL_HOST_SWEEP_INTERVAL_SECONDS": "1"})
    host.start()
    s3.s3("PUT", f"/{bucket}/images/{orphan}.png", "--data-binary", "orphan")
    deadline = time.time() + 10
    while f"images/{orphan}.png" in s3.names(bucket) and time.time() < deadline:
        time.sleep(0.1)
    assert f"images/{orphan}.png" not in s3.names(bucket)
    assert host.request("GET", f"/{kept}.png")[0] == 200
    assert host.request("GET", f"/{kept_video}.webm")[::2] == (200, webm)


@pytest.mark.parametrize("what, settings, message", [
    ("wrong S3 secret", {"VOREL_HOST_S3_SECRET_KEY": "not-the-secret-key-0123456789"},
     "object storage: bucket {bucket}: HTTP 403"),
    ("no such bucket", {"VOREL_HOST_S3_BUCKET": "no-such-bucket"}, "object storage: bucket no-such-bucket: HTTP 404"),
    ("S3 store down", {"VOREL_HOST_S3_ENDPOINT": "http://127.0.0.1:1"}, "object storage: HEAD http://127.0.0.1:1: "),
    ("PostgreSQL down", {"VOREL_HOST_POSTGRES": "host=127.0.0.1 port=1 user=vorel connect_timeout=5"},
     'database: connection to server at "127.0.0.1", port 1 failed'),
])
def test_unreachable_or_refusing_stores_are_named_without_the_secret(make_host, what, settings, message):
    host = make_host(settings)
    for args in (["token", "list"], ["serve"]):
        r = host.cli(*args, check=False)
        assert r.returncode == 1 and message.format(bucket=host.place.bucket) in r.stderr, (what, r.stderr)
        assert host.env["VOREL_HOST_S3_SECRET_KEY"] not in r.stderr + r.stdout


# --- issue 27: stores that hang, large images -------------------------------------

def _postgres_pids(pg):
    """The postmaster and every backend (each connection has its own process)."""
    pids = [pg.proc.pid]
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pg.proc.pid:  # the parent's pid
            pids.append(int(stat.parent.name))
    return pids


def _signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def _recovers(host, path, headers=None, within=15):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if host.request("GET", path, headers=headers)[0] == 200:
            return True
        time.sleep(0.2)
    return False


def test_a_paused_store_answers_503_within_the_timeout_and_recovers_without_restart(make_host):
    host = make_host({"VOREL_HOST_STORE_TIMEOUT_SECONDS": "2"})
    token = host.token("alice")
    host.start()
    auth = {"authorization": f"Bearer {token}"}
    png = make_png(64, 48)
    key = json.loads(host.upload(token, png, 64, 48)[2])["key"]
    services = host.place.services

    pids = _postgres_pids(services.postgres)
    _signal_all(pids, signal.SIGSTOP)
    try:
        for path, headers in [("/v1/images", auth), (f"/{key}.png", None), ("/healthz", None)]:
            started = time.monotonic()
            status, answer_headers, body = host.request("GET", path, headers=headers)
            took = time.monotonic() - started
            assert status == 503 and took < 3.5, (path, status, took)
            if path == "/healthz":
                assert b"records (PostgreSQL)" in body, body
    finally:
        _signal_all(pids, signal.SIGCONT)
    assert _recovers(host, "/v1/images", auth) and _recovers(host, "/healthz")

    # An image not served yet (so not in the cache) while radosgw is paused.
    other = json.loads(host.upload(token, make_png(65, 48), 65, 48)[2])["key"]
    rgw = services.s3.procs[-1].pid
    os.kill(rgw, signal.SIGSTOP)
    try:
        for path in [f"/{other}.png", "/healthz"]:
            started = time.monotonic()
            status, _, body = host.request("GET", path)
            took = time.monotonic() - started
            assert status == 503 and took < 3.5, (path, status, took)
            if path == "/healthz":
                assert b"images (S3)" in body, body
        # Records still answer: the API that needs only them works.
        assert host.request("GET", "/v1/images", headers=auth)[0] == 200
    finally:
        os.kill(rgw, signal.SIGCONT)
    assert _recovers(host, f"/{other}.png") and _recovers(host, "/healthz")
    assert host.request("GET", f"/{other}.png")[2] == make_png(65, 48)


def test_a_20_mb_image_streams_to_32_connections_in_under_100_mb(make_host):
    host = make_host()
    token = host.token("alice")
    host.start()
    big = make_png(2500, 2500, b"\x03\x02\x01\x07", compress=False)
    assert len(big) > 18_000_000
    key = json.loads(host.upload(token, big, 2500, 2500)[2])["key"]
    want = hashlib.sha256(big).hexdigest()
    peak, errors, done = [0], [], threading.Event()

    def sample():
        while not done.is_set():
            with open(f"/proc/{host.proc.pid}/status") as f:
                rss = int(next(line.split()[1] for line in f if line.startswith("VmRSS")))
            peak[0] = max(peak[0], rss)
            time.sleep(0.02)

    def fetch():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=60)
            conn.request("GET", f"/{key}.png")
            r = conn.getresponse()
            digest = hashlib.sha256()
            while True:
                piece = r.read(1 << 16)
                if not piece:
                    break
                digest.update(piece)
            conn.close()
            if r.status != 200 or digest.hexdigest() != want:
                errors.append(r.status)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    sampler = threading.Thread(target=sample)
    sampler.start()
    readers = [threading.Thread(target=fetch) for _ in range(32)]
    started = time.monotonic()
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    done.set()
    sampler.join()
    print(f"32 x {len(big)} bytes in {time.monotonic() - started:.1f} s, host peak RSS {peak[0]} KB")
    assert not errors
    assert peak[0] < 100 * 1024
