"""vorel-host's own Debian package, as an administrator's system receives it."""
import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = os.environ.get("VOREL_HOST_BUILD_DIR", "")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    assert BUILD, "set VOREL_HOST_BUILD_DIR to the build tree"
    out = tmp_path_factory.mktemp("deb")
    r = run("bash", str(SOURCE / "packaging/host/build_deb.sh"), BUILD, str(out))
    assert r.returncode == 0, r.stderr
    return pathlib.Path(r.stdout.strip())


def field(deb, name):
    return run("dpkg-deb", "--field", str(deb), name).stdout.strip()


def test_the_package_holds_the_host_and_nothing_of_the_desktop_program(deb):
    assert field(deb, "Package") == "vorel-host"
    listed = sorted(line.split()[-1] for line in run("dpkg-deb", "-c", str(deb)).stdout.splitlines()
                    if not line.startswith("d"))
    assert listed == ["./etc/vorel-host/vorel-host.conf", "./usr/bin/vorel-host",
                      "./usr/lib/systemd/system/vorel-host.service", "./usr/share/doc/vorel-host/copyright"]
    depends = field(deb, "Depends")
    for lib in ["zlib1g", "libsqlite3-0", "libssl3", "libdeflate0", "adduser"]:
        assert lib in depends
    for toolkit in ["gtk", "webkit", "libsecret", "libx11"]:
        assert toolkit not in depends.lower()


def test_the_package_installs_and_its_binary_runs(deb, tmp_path):
    # Dependencies apt can satisfy on this system, without touching it.
    r = run("apt-get", "install", "--simulate", "-q", str(deb))
    assert r.returncode == 0 and "Inst vorel-host" in r.stdout, r.stdout + r.stderr
    root = tmp_path / "root"
    assert run("dpkg-deb", "-x", str(deb), str(root)).returncode == 0
    assert run("dpkg-deb", "-e", str(deb), str(root / "DEBIAN")).returncode == 0
    assert (root / "DEBIAN/conffiles").read_text().split() == ["/etc/vorel-host/vorel-host.conf"]
    # The shipped configuration is one the binary accepts.
    data = tmp_path / "data"
    r = run(str(root / "usr/bin/vorel-host"), "token", "list", "--config", str(root / "etc/vorel-host/vorel-host.conf"),
            env={"VOREL_HOST_DATA_DIR": str(data)})
    assert r.returncode == 0 and r.stdout.startswith("NAME"), r.stderr
    unit = (root / "usr/lib/systemd/system/vorel-host.service").read_text()
    assert "ExecStart=/usr/bin/vorel-host serve --config /etc/vorel-host/vorel-host.conf" in unit
    assert "StateDirectory=vorel-host" in unit and "User=vorel-host" in unit
    if shutil.which("systemd-analyze"):
        # The same unit, pointed at the unpacked binary.
        local = tmp_path / "vorel-host.service"
        local.write_text(unit.replace("/usr/bin/vorel-host", str(root / "usr/bin/vorel-host")))
        r = run("systemd-analyze", "verify", str(local))
        assert "vorel-host.service:" not in r.stderr, r.stderr
