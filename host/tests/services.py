"""Real PostgreSQL and Ceph RADOS gateway (S3) servers for the tests, each in a
temporary folder, stopped from try/finally and atexit whatever happened. The
daemons run in the foreground as children that the kernel kills when this
process dies, so that even a SIGKILLed test run (a ctest timeout) leaves none.

    with services.running() as s:
        s.postgres.conninfo(), s.s3.endpoint, s.s3.create_bucket(name) ...
"""
import atexit
import contextlib
import ctypes
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
import uuid
import xml.etree.ElementTree as ET

PG_BIN = next(iter(sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"), reverse=True)), None)
# PostgreSQL refuses to run as root; anyone else runs it as themselves.
AS_ROOT = os.geteuid() == 0
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if AS_ROOT else []
S3_ACCESS_KEY = "VORELTESTACCESSKEY01"
S3_SECRET_KEY = "vorel-test-secret-key-0123456789abcdefghij"


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def daemon(cmd, log: pathlib.Path, **kw) -> subprocess.Popen:
    """A server in the foreground, killed by the kernel if this process dies."""
    with open(log, "ab") as out:
        return subprocess.Popen([str(c) for c in cmd], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                preexec_fn=_die_with_parent, **kw)


def stop_daemon(proc: subprocess.Popen, sig=signal.SIGKILL):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, timeout=60, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({r.returncode}): {r.stderr or r.stdout}")
    return r.stdout


def wait_for(what, check, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise TimeoutError(f"{what} did not come up in {timeout} s")


class Postgres:
    def __init__(self, root: pathlib.Path):
        # Under /tmp itself: the unprivileged server user cannot enter pytest's 0700 folders.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vorel-pg-"))
        if AS_ROOT:
            os.chown(self.dir, 65534, 65534)
        self.data = self.dir / "data"
        self.port = free_port()
        self.proc = None

    def start(self):
        run(NOBODY + [PG_BIN / "initdb", "-D", self.data, "-U", "vorel", "--auth=trust", "-E", "UTF8",
                      "--no-sync", "--no-instructions"], timeout=120)
        # fsync off: the tests kill vorel-host, never this server. It refuses
        # to run as root; the parent-death signal is set after the switch of
        # user, which would clear it.
        self.proc = daemon([PG_BIN / "postgres", "-D", self.data, "-p", self.port, "-k", self.dir,
                            "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
                            "-c", "full_page_writes=off", "-c", "max_connections=200"],
                           self.dir / "log", **(dict(user=65534, group=65534, extra_groups=[]) if AS_ROOT else {}))

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"postgres exited: {(self.dir / 'log').read_text()[-2000:]}")
            return subprocess.run([PG_BIN / "pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.port)],
                                  timeout=10).returncode == 0
        wait_for("postgres", ready, 60)

    def stop(self):
        # SIGQUIT: immediate shutdown, the data is thrown away anyway.
        stop_daemon(self.proc, signal.SIGQUIT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def conninfo(self, dbname="postgres") -> str:
        return f"host=127.0.0.1 port={self.port} user=vorel dbname={dbname}"

    def sql(self, query: str, dbname="postgres") -> list:
        out = run([PG_BIN / "psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                   "-d", self.conninfo(dbname), "-c", query])
        return [line.split("\t") for line in out.splitlines() if line]


class Ceph:
    """A one-node cluster: one mon, one memstore osd, one radosgw. No mgr, no auth."""

    def __init__(self, root: pathlib.Path):
        self.dir = root / "ceph"
        self.conf = self.dir / "ceph.conf"
        self.rgw_port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.rgw_port}"
        self.access_key, self.secret_key = S3_ACCESS_KEY, S3_SECRET_KEY
        self.procs = []

    def ceph(self, *args, timeout=60):
        return run(["ceph", "-c", self.conf, "--connect-timeout", "30", *args], timeout=timeout)

    def start(self):
        d = self.dir
        for sub in ("run", "log", "mon/ceph-a", "osd/ceph-0", "rgw"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        fsid = str(uuid.uuid4())
        mon = f"v2:127.0.0.1:{free_port()}"
        # No auth and msgr2 only; pool size 1 on one osd; paxos interval 0.1
        # (the default makes the start take ~16 s); data-avail warnings off
        # (this disk is often under 30 % free). radosgw hangs at start
        # without "ms mon client mode = crc" when auth is none.
        self.conf.write_text(f"""[global]
fsid = {fsid}
mon host = {mon}
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms bind msgr1 = false
ms bind msgr2 = true
osd objectstore = memstore
memstore device bytes = 1073741824
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
paxos propose interval = 0.1
mon data avail warn = 1
mon data avail crit = 0
run dir = {d}/run
pid file = {d}/run/$name.pid
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
mon data = {d}/mon/$cluster-$id
osd data = {d}/osd/$cluster-$id
[client.rgw.vorel]
rgw frontends = beast endpoint=127.0.0.1:{self.rgw_port}
rgw data = {d}/rgw
ms mon client mode = crc
""")
        run(["monmaptool", "--create", "--fsid", fsid, "--addv", "a", f"[{mon}]", d / "monmap"])
        run(["ceph-mon", "-c", self.conf, "--mkfs", "-i", "a", "--monmap", d / "monmap"])
        self.procs.append(daemon(["ceph-mon", "-f", "-c", self.conf, "-i", "a"], d / "log" / "mon.out"))
        osd_uuid = str(uuid.uuid4())
        osd_id = self.ceph("osd", "new", osd_uuid).strip()
        run(["ceph-osd", "-c", self.conf, "-i", osd_id, "--mkfs", "--osd-uuid", osd_uuid], timeout=120)
        self.procs.append(daemon(["ceph-osd", "-f", "-c", self.conf, "-i", osd_id], d / "log" / "osd.out"))
        run(["radosgw-admin", "-c", self.conf, "user", "create", "--uid=vorel", "--display-name=vorel",
             f"--access-key={self.access_key}", f"--secret={self.secret_key}"], timeout=120)
        self.procs.append(daemon(["radosgw", "-f", "-c", self.conf, "-n", "client.rgw.vorel"], d / "log" / "rgw.out"))

        def ready():
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[0]} exited with {p.returncode}; logs in {d / 'log'}")
            return urllib.request.urlopen(self.endpoint, timeout=2).status == 200
        wait_for("radosgw", ready, 60)

    def stop(self):
        # Throwaway data: no clean shutdown needed.
        for p in reversed(self.procs):
            stop_daemon(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def s3(self, method, path, *extra, check=True) -> tuple:
        """One signed request through curl; answers (status, body)."""
        r = subprocess.run(["curl", "-sS", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                            "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{self.access_key}:{self.secret_key}",
                            "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", *extra, self.endpoint + path],
                           capture_output=True, timeout=60)
        body, _, status = r.stdout.rpartition(b"\n")
        if check and (r.returncode != 0 or not status.startswith(b"2")):
            raise RuntimeError(f"S3 {method} {path}: {status.decode()} {body[:300]!r} {r.stderr!r}")
        return int(status or 0), body

    def create_bucket(self, name: str):
        self.s3("PUT", f"/{name}")

    def objects(self, bucket: str) -> dict:
        """Every object's name and its bytes."""
        return {name: self.s3("GET", f"/{bucket}/{name}")[1] for name in self.names(bucket)}

    def names(self, bucket: str) -> list:
        names, token = [], None
        ns = {"s3": "http://s3.amazonaws.com/doc/2006-03-01/"}
        while True:
            query = "?list-type=2" + (f"&continuation-token={urllib.parse.quote(token, safe='')}" if token else "")
            root = ET.fromstring(self.s3("GET", f"/{bucket}{query}")[1])
            names += [c.find("s3:Key", ns).text for c in root.findall("s3:Contents", ns)]
            token = root.findtext("s3:NextContinuationToken", None, ns)
            if root.findtext("s3:IsTruncated", "false", ns) != "true" or not token:
                return names


class Services:
    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="vorel-services-"))
        self.postgres = Postgres(self.root)
        self.s3 = Ceph(self.root)
        self.timings = {}
        self._stopped = False

    def start(self):
        for name, service in (("postgres", self.postgres), ("ceph", self.s3)):
            t = time.monotonic()
            service.start()
            self.timings[f"{name} start"] = round(time.monotonic() - t, 2)

    def new_place(self) -> dict:
        """A fresh schema and bucket, as vorel-host settings (names without VOREL_HOST_)."""
        name = fresh_names()
        # A schema of its own is as good as a database here, and much quicker to make.
        self.postgres.sql(f"CREATE SCHEMA {name}")
        self.s3.create_bucket(name)
        return {"storage": "scale-out", "postgres": self.postgres.conninfo() + f" options='-csearch_path={name}'",
                "s3_endpoint": self.s3.endpoint, "s3_bucket": name, "s3_access_key": self.s3.access_key,
                "s3_secret_key": self.s3.secret_key}

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        t = time.monotonic()
        for service in (self.s3, self.postgres):
            with contextlib.suppress(Exception):
                service.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        self.timings["stop"] = round(time.monotonic() - t, 2)


def _exit_on_sigterm(signum, frame):
    # The default action would skip every finally and atexit.
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def running():
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _exit_on_sigterm)
    services = Services()
    atexit.register(services.stop)
    try:
        services.start()
        yield services
    finally:
        services.stop()


_counter = 0


def fresh_names(prefix="t") -> str:
    """A schema and bucket name no other test of this process used."""
    global _counter
    _counter += 1
    return f"{prefix}{os.getpid()}x{_counter}"


if __name__ == "__main__":
    with running() as s:
        print(s.timings)
        print(s.postgres.sql("SELECT version()"))
        s.s3.create_bucket("probe")
        s.s3.s3("PUT", "/probe/a.txt", "--data-binary", "hello")
        print(s.s3.objects("probe"))
    print(s.timings)
