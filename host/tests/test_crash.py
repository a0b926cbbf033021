"""SIGKILL in the middle of uploads: what a reader can see afterwards is only
whole images with their records, before and after the next start, on both
storages."""
import hashlib
import http.client
import json
import signal
import threading
import time

import pytest

from conftest import STORAGES, make_png

pytestmark = pytest.mark.parametrize("storage", STORAGES)


def uploads_until_killed(host, token, bodies, stop, done):
    def worker(n):
        i = 0
        while not stop.is_set():
            body = bodies[(n + i) % len(bodies)]
            try:
                if host.upload(token, body, 500, 500)[0] == 200:
                    done.append(n)
            except (OSError, http.client.HTTPException):
                pass  # the connection the kill cut
            i += 1
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    return threads


def kill_during_uploads(host, token, bodies, wait):
    stop, done = threading.Event(), []
    threads = uploads_until_killed(host, token, bodies, stop, done)
    # Some uploads finish first, so that there are records to check.
    deadline = time.time() + 30
    while len(done) < 2 and time.time() < deadline:
        time.sleep(0.02)
    time.sleep(wait)
    host.proc.send_signal(signal.SIGKILL)
    host.proc.wait()
    stop.set()
    for t in threads:
        t.join()


def check_consistent(records, stored, digests):
    """Every record has its whole image; nothing stored is a partial body."""
    for key, (size, sha) in records.items():
        assert key in stored, f"record {key} without its image"
        assert len(stored[key]) == size and hashlib.sha256(stored[key]).hexdigest() == sha
    for key, data in stored.items():
        assert hashlib.sha256(data).hexdigest() in digests, f"half image {key}"


def listed_keys(host, token):
    listed, cursor = [], None
    while True:
        path = "/v1/images" + (f"?cursor={cursor}" if cursor else "")
        page = json.loads(host.request("GET", path, headers={"authorization": f"Bearer {token}"})[2])
        listed += [i["key"] for i in page["items"]]
        cursor = page["cursor"]
        if cursor is None:
            return listed


def test_sigkill_mid_upload_leaves_no_record_without_data_and_no_half_file(make_host, storage):
    host = make_host()
    token = host.token("alice")
    # ~750 KB each, stored uncompressed: writing them takes long enough to be caught in the act.
    bodies = [make_png(500, 500, bytes([n, 255 - n, 7]), compress=False) for n in range(4)]
    digests = {hashlib.sha256(b).hexdigest() for b in bodies}
    for round_ in range(3):
        host.start()
        kill_during_uploads(host, token, bodies, 0.1 + 0.2 * round_)
        host.stop()

        records, stored = host.stored()
        assert records, "no upload completed before the kill"
        check_consistent(records, stored, digests)

        if storage == "scale-out":
            # Objects whose record never came are the sweep's, once old enough.
            assert host.cli("sweep").stdout.strip() == "0"  # all younger than the default grace
            host.env["VOREL_HOST_SWEEP_GRACE_SECONDS"] = "0"
            host.cli("sweep")
            del host.env["VOREL_HOST_SWEEP_GRACE_SECONDS"]
        # The embedded storage sweeps when it starts.
        host.start()
        records, stored = host.stored()
        assert set(stored) == set(records)
        assert host.leftovers() == []
        assert sorted(listed_keys(host, token)) == sorted(records)
        for key in list(records)[:5]:
            status, _, body = host.request("GET", f"/{key}.png")
            assert status == 200 and hashlib.sha256(body).hexdigest() == records[key][1]
        host.stop()


def test_a_spool_file_a_crash_left_named_is_removed_at_start(make_host, storage):
    if storage != "scale-out":
        pytest.skip("only the scale-out storage spools upload bodies in files")
    # Where the file system has no unnamed files, a spool file has a name for an
    # instant; one a crash caught in that instant must not stay for ever.
    host = make_host()
    host.data_dir.mkdir(parents=True, exist_ok=True)
    (host.data_dir / "upload-Ab12Cd").write_bytes(b"half a body")
    (host.data_dir / "upload-notes.txt").write_bytes(b"not ours")
    host.start()
    host.token("alice")
    assert sorted(p.name for p in host.data_dir.iterdir() if p.name.startswith("upload-")) == ["upload-notes.txt"]


def test_every_acknowledged_upload_is_there_after_sigkill(make_host, storage):
    """Uploads are committed in groups (one WAL fsync for several): none is
    acknowledged before its own record is durable."""
    host = make_host()
    token = host.token("alice")
    host.start()
    bodies = [make_png(300, 300, bytes([n, 1, 2]), compress=False) for n in range(4)]
    acknowledged, stop = [], threading.Event()

    def worker(n):
        while not stop.is_set():
            try:
                status, _, body = host.upload(token, bodies[n % 4], 300, 300)
            except (OSError, http.client.HTTPException):
                return
            if status == 200:
                acknowledged.append(json.loads(body)["key"])
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    deadline = time.time() + 30
    while len(acknowledged) < 20 and time.time() < deadline:
        time.sleep(0.02)
    host.proc.send_signal(signal.SIGKILL)
    host.proc.wait()
    stop.set()
    for t in threads:
        t.join()
    records, stored = host.stored()
    assert len(acknowledged) >= 20 and set(acknowledged) <= set(records)
    check_consistent(records, stored, {hashlib.sha256(b).hexdigest() for b in bodies})
