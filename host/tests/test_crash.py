"""SIGKILL in the middle of uploads: what a reader can see afterwards is only
whole images with their records, before and after the next start."""
import hashlib
import json
import signal
import sqlite3
import threading
import time

from conftest import make_png


def uploads_until_killed(host, token, bodies, stop):
    def worker(n):
        i = 0
        while not stop.is_set():
            body = bodies[(n + i) % len(bodies)]
            try:
                host.upload(token, body, 500, 500)
            except OSError:
                pass
            i += 1
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    return threads


def stored_state(data_dir):
    db = sqlite3.connect(f"file:{data_dir / 'vorel-host.sqlite3'}?mode=ro", uri=True)
    try:
        records = {key: (size, sha) for key, size, sha in db.execute("SELECT key, size, sha256 FROM images")}
    finally:
        db.close()
    files = {p.stem: p for p in (data_dir / "images").rglob("*") if p.is_file()}
    return records, files


def test_sigkill_mid_upload_leaves_no_record_without_data_and_no_half_file(make_host):
    host = make_host()
    token = host.token("alice")
    # ~750 KB each, stored uncompressed: writing them takes long enough to be caught in the act.
    bodies = [make_png(500, 500, bytes([n, 255 - n, 7]), compress=False) for n in range(4)]
    digests = {hashlib.sha256(b).hexdigest() for b in bodies}
    for round_ in range(3):
        host.start()
        stop = threading.Event()
        threads = uploads_until_killed(host, token, bodies, stop)
        time.sleep(0.6 + 0.2 * round_)
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait()
        stop.set()
        for t in threads:
            t.join()
        host.stop()

        records, files = stored_state(host.data_dir)
        assert records, "no upload completed before the kill"
        # Every record has its whole file.
        for key, (size, sha) in records.items():
            assert key in files, f"record {key} without its file"
            data = files[key].read_bytes()
            assert len(data) == size and hashlib.sha256(data).hexdigest() == sha
        # Nothing under images/ is a partial body.
        for key, path in files.items():
            assert hashlib.sha256(path.read_bytes()).hexdigest() in digests, f"half file {path}"

        # The next start sweeps what had no record yet, and serves every record.
        host.start()
        records, files = stored_state(host.data_dir)
        assert set(files) == set(records)
        assert not list((host.data_dir / "incoming").iterdir())
        listed = []
        cursor = None
        while True:
            path = "/v1/images" + (f"?cursor={cursor}" if cursor else "")
            page = json.loads(host.request("GET", path, headers={"authorization": f"Bearer {token}"})[2])
            listed += [i["key"] for i in page["items"]]
            cursor = page["cursor"]
            if cursor is None:
                break
        assert sorted(listed) == sorted(records)
        for key in list(records)[:5]:
            status, _, body = host.request("GET", f"/{key}.png")
            assert status == 200 and hashlib.sha256(body).hexdigest() == records[key][1]
        host.stop()
